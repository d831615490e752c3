// The Discover page itself: its sections, the first-party list at once and the remote catalog
// when it arrives (entries merged with their first-party twins and kept when they run here),
// search and category pills, the pointer and size events of cards and tiles, and the intro.
#include "plugins/marketplace_browser.h"

#include "core/json_truth.h"
#include "core/log.h"
#include "plugins/marketplace_kit.h"
#include "plugins/package_installer.h"
#include "ui/elided_button.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"

#include <QDebug>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace ostrel {

using namespace discover;

namespace {

// A category pill is never wider than this: a longer category ends in "…".
constexpr int kPillMostWide = 280;

QPixmap dot_icon(const QString& colour) {
  QPixmap pm(10, 10);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(colour));
  p.drawEllipse(QRectF(1, 1, 8, 8));
  return pm;
}

QString pill_qss(bool active) {
  if (active) {
    return QStringLiteral(
               "QPushButton { background: rgba(255,255,255,0.08); color: %1; font-weight: 600; border: none; "
               "border-radius: 9px; padding: 5px 12px; }")
        .arg(S5_WHITE);
  }
  return QStringLiteral(
             "QPushButton { background: transparent; color: %1; border: none; border-radius: 9px; padding: 5px 12px; }"
             "QPushButton:hover { background: rgba(255,255,255,0.05); color: %2; }")
      .arg(S5_GREY, S5_WHITE);
}

void style_pill(QPushButton* pill, bool active) {
  pill->setChecked(active);
  pill->setStyleSheet(pill_qss(active));
  pill->setIcon(QIcon(dot_icon(active ? S5_ORANGE : S5_WIRE)));
}

}  // namespace

MarketplaceBrowser::MarketplaceBrowser(QSettings* settings, QWidget* parent, std::function<void()> on_manage)
    : QWidget(parent), _settings(settings), _on_manage(std::move(on_manage)) {
  setObjectName(QStringLiteral("marketplaceBrowser"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  _page_scroll = _make_scroll_area();
  _page_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _page_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(_page_scroll);

  auto* content = new QWidget;
  // The page grows at its foot while the grid fills: what is on screen stays as it was painted.
  content->setAttribute(Qt::WA_StaticContents);
  auto* lay = new QVBoxLayout(content);
  lay->setContentsMargins(18, 18, 18, 18);
  lay->setSpacing(0);

  // Heading.
  auto* heading = new QLabel;
  QFont hf(S5_DISP());
  hf.setPixelSize(26);
  hf.setWeight(QFont::ExtraBold);
  hf.setLetterSpacing(QFont::AbsoluteSpacing, -1);
  heading->setFont(hf);
  heading->setTextFormat(Qt::RichText);
  heading->setText(QStringLiteral("<span style=\"color:%1;\">Featured </span>"
                                  "<span style=\"color:%2; font-style:italic; font-weight:400;\">plugins.</span>")
                       .arg(S5_WHITE, S5_DIM));
  heading->setStyleSheet(QStringLiteral("background: transparent;"));
  lay->addWidget(heading);
  lay->addSpacing(18);

  // Carousel with its two arrows laid over it.
  _carousel_box = new QWidget;
  _carousel_box->setFixedHeight(296);
  _carousel = new _GrabScroll(_carousel_box);
  auto* car_inner = new QWidget;
  _car_row = new QHBoxLayout(car_inner);
  _car_row->setContentsMargins(18, 12, 0, 2);
  _car_row->setSpacing(14);
  _carousel->setWidget(car_inner);
  _carousel->installEventFilter(this);
  _carousel_box->installEventFilter(this);
  auto make_arrow = [this](const QString& glyph, int dir) {
    auto* b = new QPushButton(glyph, _carousel_box);
    b->setFixedSize(26, 64);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    QFont f(S5_DISP());
    f.setPointSizeF(24);
    b->setFont(f);
    // At the end of the row an arrow dims, still readable (3:1 for its size) on the panel's
    // glass where the background shines brightest; the faint white it had was 1.6:1 there.
    const QColor ceiling = _dark_glass_ceiling();
    const QColor faint = _laid_over(QColor(255, 255, 255, 41), ceiling);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: rgba(255,255,255,0.80); }"
                                    "QPushButton:hover { color: #ffffff; }"
                                    "QPushButton:disabled { color: %1; }")
                         .arg(_legible_on(faint, ceiling, 3.0).name()));
    connect(b, &QPushButton::clicked, this, [this, dir] { _scroll_carousel(dir); });
    b->hide();
    return b;
  };
  _car_prev = make_arrow(QStringLiteral("‹"), -1);
  _car_next = make_arrow(QStringLiteral("›"), 1);
  QScrollBar* hsb = _carousel->horizontalScrollBar();
  connect(hsb, &QScrollBar::valueChanged, this, [this] { _update_arrows(); });
  connect(hsb, &QScrollBar::rangeChanged, this, [this] { _update_arrows(); });
  lay->addWidget(_carousel_box);
  lay->addSpacing(16);

  // Search row.
  auto* search_row = new QHBoxLayout;
  search_row->setSpacing(12);
  auto* search_box = new QFrame;
  search_box->setObjectName(QStringLiteral("mbSearch"));
  // The faint rim keeps the box visible on a ground of its own colour (the settings body in
  // the light theme).
  search_box->setStyleSheet(QStringLiteral("QFrame#mbSearch { background: %1; border-radius: 16px; "
                                           "border: 1px solid rgba(255,255,255,0.08); }")
                                .arg(S5_CARD));
  auto* sb_lay = new QHBoxLayout(search_box);
  sb_lay->setContentsMargins(14, 0, 14, 0);
  sb_lay->setSpacing(8);
  sb_lay->addWidget(label(QStringLiteral("◎"), disp_font(11), S5_DIM));
  _search = new QLineEdit;
  _search->setPlaceholderText(QStringLiteral("Search all plugins…"));
  _search->setFont(disp_font(11));
  _search->setFixedHeight(38);
  _search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; color: %1; }").arg(S5_WHITE));
  sb_lay->addWidget(_search, 1);
  search_row->addWidget(search_box, 1);
  _stats = new QLabel;
  _stats->setTextFormat(Qt::RichText);
  _stats->setFont(disp_font(10));
  _stats->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_GREY));
  search_row->addWidget(_stats);
  lay->addLayout(search_row);
  connect(_search, &QLineEdit::textChanged, this, [this] { _apply_filters(); });
  lay->addSpacing(14);

  // Category pills.
  _pill_scroll = new QScrollArea;
  _pill_scroll->setFixedHeight(34);
  _pill_scroll->setFrameShape(QFrame::NoFrame);
  _pill_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _pill_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _pill_scroll->setWidgetResizable(true);
  _pill_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"
                                             "QScrollArea > QWidget > QWidget { background: transparent; }"));
  auto* pill_inner = new QWidget;
  _pill_row = new QHBoxLayout(pill_inner);
  _pill_row->setContentsMargins(0, 0, 0, 0);
  _pill_row->setSpacing(4);
  _pill_row->addStretch();
  _pill_scroll->setWidget(pill_inner);
  lay->addWidget(_pill_scroll);
  lay->addSpacing(16);

  // Status line, then the grid.
  _status = new QLabel;
  _status->setTextFormat(Qt::PlainText);
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);
  _status->setFont(disp_font(12));
  lay->addWidget(_status);
  _grid = new DiscoverGrid;
  lay->addWidget(_grid);
  lay->addStretch(1);

  _page_scroll->setWidget(content);

  // Loading: the first-party list at once, then the remote catalog when it arrives.
  _set_status(QStringLiteral("Loading plugins…"), S5_DIM);
  try {
    CatalogList local = _scan_bundled_catalog();
    if (!local.empty()) _on_loaded(std::move(local));
  } catch (const std::exception& e) {
    qDebug().noquote() << "[MARKET] local catalog scan failed:" << e.what();
  }
  auto* w = new _MarketplaceFetchWorker;
  _fetch_worker = w;
  connect(w, &_MarketplaceFetchWorker::finished, this, [this](const CatalogList& entries) { _on_loaded(entries); });
  connect(w, &_MarketplaceFetchWorker::error, this, [this](const QString& text) { _on_fetch_error(text); });
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  w->start();
}

MarketplaceBrowser::~MarketplaceBrowser() = default;

_MarketplaceFetchWorker* MarketplaceBrowser::fetch_worker() const { return _fetch_worker.data(); }

void MarketplaceBrowser::cleanup() {
  // Connections made with this page as context would end with it anyway; cutting them now
  // keeps a result that arrives while the host closes from rebuilding a page on its way out.
  if (_fetch_worker) disconnect(_fetch_worker.data(), nullptr, this, nullptr);
  for (const auto& w : _workers) {
    if (w) disconnect(w.data(), nullptr, this, nullptr);
  }
}

void MarketplaceBrowser::_set_status(const QString& text, const QString& color) {
  _status->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  _status->setText(text);
  _status->show();
}

bool MarketplaceBrowser::_is_installed(const CatalogEntry& entry, const QSet<QString>& present) const {
  const QString file = json_text(entry, "plugin_filename");
  return !file.isEmpty() && present.contains(file);
}

const MarketplaceBrowser::Card* MarketplaceBrowser::_card(const QString& id) const {
  for (const Card& c : _cards) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void MarketplaceBrowser::_on_loaded(CatalogList entries) {
  // What is still being built comes from the list this one replaces.
  _tile_slices.cancel();
  _featured_slices.cancel();
  _pill_slices.cancel();
  std::map<QString, CatalogEntry> local;
  try {
    for (CatalogEntry& e : _scan_bundled_catalog()) {
      const QString key = truthy_text(e, "plugin_filename", json_text(e, "id"));
      local.emplace(key, std::move(e));
    }
  } catch (const std::exception& e) {
    qDebug().noquote() << "[MARKET] local catalog scan failed:" << e.what();
  }
  CatalogList kept;
  for (CatalogEntry& e : entries) {
    if (!e.is_object()) continue;
    const QString key = truthy_text(e, "plugin_filename", json_text(e, "id"));
    auto twin = local.find(key);
    if (twin != local.end()) {
      const Json* p = json_member(e, "platforms");
      const Json* tp = json_member(twin->second, "platforms");
      if ((!p || !json_truthy(*p)) && tp) e["platforms"] = *tp;
      if (!e.contains("linux_ok") && twin->second.contains("linux_ok")) e["linux_ok"] = twin->second["linux_ok"];
    }
    if (static_cast<int>(kept.size()) >= CATALOG_MAX_ENTRIES) break;  // the first-party list too
    if (_os_compatible(e)) kept.push_back(std::move(e));
  }
  _plugins = std::move(kept);
  _status->hide();
  _build_category_pills();
  _build_featured();
  _build_cards();
}

void MarketplaceBrowser::_on_fetch_error(const QString& text) { _set_status(text, S5_RED_TEXT()); }

void MarketplaceBrowser::_build_category_pills() {
  _pill_slices.cancel();
  for (QPushButton* p : _pills) p->deleteLater();
  _pills.clear();
  QStringList cats;
  QSet<QString> seen;
  for (const CatalogEntry& e : _plugins) {
    const QString c = json_text(e, "category");
    if (c.isEmpty() || seen.contains(c)) continue;
    seen.insert(c);
    cats << c;
  }
  std::sort(cats.begin(), cats.end());
  cats.prepend(QStringLiteral("All"));
  // A new list shows every category again, so the marked pill and the filter agree.
  _active_cat = QStringLiteral("All");
  _pill_slices.start(
      cats.size(),
      [this, cats](int at) {
        const QString& c = cats[at];
        // A category is the catalog's word: shown as written ("Media & Entertainment"), and a
        // long one shortened with its whole text under the pointer rather than running the row
        // past its end.
        auto* pill = new ElidedButton;
        pill->setCheckable(true);
        pill->setFixedHeight(28);
        pill->setFont(disp_font(10));
        pill->setIconSize(QSize(10, 10));
        pill->setMaximumWidth(kPillMostWide);
        pill->setCursor(Qt::PointingHandCursor);
        pill->setFocusPolicy(Qt::NoFocus);
        pill->setProperty("mb_cat", c);
        style_pill(pill, c == _active_cat);
        pill->set_full_text(c);
        connect(pill, &QPushButton::clicked, this, [this, c] { _select_category(c); });
        _pill_row->insertWidget(at, pill);
        _pills.push_back(pill);
      });
}

void MarketplaceBrowser::_select_category(const QString& cat) {
  _active_cat = cat;
  for (QPushButton* p : _pills) style_pill(p, p->property("mb_cat").toString() == cat);
  _apply_filters();
}

void MarketplaceBrowser::_apply_filters() {
  const QString q = _search->text().trimmed().toLower();
  int installed_shown = 0;
  for (Card& c : _cards) {
    const bool cat_ok = _active_cat == QLatin1String("All") || json_text(c.data, "category") == _active_cat;
    const bool q_ok = q.isEmpty() || json_text(c.data, "name").toLower().contains(q) ||
                      json_text(c.data, "description").toLower().contains(q);
    c.show = cat_ok && q_ok;
    if (c.show && c.installed) ++installed_shown;
  }
  _stats->setText(QStringLiteral("<b style=\"color:%1;\">%2</b> plugins&nbsp;&nbsp;&nbsp;"
                                 "<b style=\"color:%3;\">%4</b> installed")
                      .arg(S5_WHITE)
                      .arg(_cards.size())
                      .arg(S5_GREEN)
                      .arg(installed_shown));
  _relayout_grid(true);
}

void MarketplaceBrowser::_rebuild_all() {
  _build_featured();
  _build_cards();
}

bool MarketplaceBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _carousel || watched == _carousel_box) {
    if (event->type() == QEvent::Resize) {
      if (watched == _carousel_box) _carousel->setGeometry(_carousel_box->rect());
      _place_arrows();
    }
    return QWidget::eventFilter(watched, event);
  }
  switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
      break;
    default:
      // The many other events of hundreds of tiles (moves, paints, polish) pass untouched.
      return QWidget::eventFilter(watched, event);
  }
  auto* frame = qobject_cast<QFrame*>(watched);
  if (!frame) return QWidget::eventFilter(watched, event);
  const QString kind = frame->property(kKind).toString();
  const QString id = frame->property(kId).toString();
  if (kind.isEmpty()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Resize:
      // A tile is as high as it is wide: the grid gives it that size.
      if (QFrame* ov = overlay_of(frame)) ov->setGeometry(frame->rect());
      break;
    case QEvent::Enter:
      if (kind == QLatin1String("card")) _card_hover(frame, true);
      else _tile_hover(frame, true);
      break;
    case QEvent::Leave:
      if (kind == QLatin1String("card")) _card_hover(frame, false);
      else _tile_hover(frame, false);
      break;
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(event);
      if (kind == QLatin1String("tile")) {
        _tile_install(id);
        return true;
      }
      // A card is part of the carousel: a left press may become a drag, so it installs on
      // release when the pointer stayed put; other buttons install at once.
      if (me->button() == Qt::LeftButton) {
        _carousel->_drag_press(me->globalPos().x());
      } else if (!_carousel->dragging()) {
        _featured_install(id);
      }
      return true;
    }
    case QEvent::MouseMove:
      if (kind == QLatin1String("card") && _carousel->dragging()) {
        _carousel->_drag_move(static_cast<QMouseEvent*>(event)->globalPos().x());
        return true;
      }
      break;
    case QEvent::MouseButtonRelease:
      if (kind == QLatin1String("card") && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton &&
          _carousel->dragging()) {
        _carousel->_drag_release();
        _featured_install(id);
        return true;
      }
      break;
    default:
      break;
  }
  return QWidget::eventFilter(watched, event);
}

void MarketplaceBrowser::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _relayout_grid(false, width());
}

void MarketplaceBrowser::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (_intro_played) return;
  const int serial = ++_intro_serial;
  QTimer::singleShot(40, this, [this, serial] {
    if (serial == _intro_serial) _play_intro(8);
  });
}

void MarketplaceBrowser::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  _intro_played = false;
  _intro_settled = false;
  ++_intro_serial;
}

void MarketplaceBrowser::_play_intro(int tries_left) {
  if (!isVisible() || _intro_played) return;
  // The first tiles of a list still being built are only a turn or two away: waited for, and
  // the wait counts as none of the tries.
  const bool first_tiles_coming =
      (_tile_slices.running() && _place.next < std::min<size_t>(8, _place.shown.size())) || _featured_slices.running();
  if (first_tiles_coming) {
    const int serial = _intro_serial;
    QTimer::singleShot(120, this, [this, serial, tries_left] {
      if (serial == _intro_serial) _play_intro(tries_left);
    });
    return;
  }
  QList<QWidget*> widgets;
  for (const auto& c : _featured_cards) {
    if (c) widgets << c.data();
  }
  int tiles = 0;
  for (const Card& c : _cards) {
    if (tiles >= 8) break;
    if (c.frame && c.show) {
      widgets << c.frame.data();
      ++tiles;
    }
  }
  if (widgets.isEmpty()) {
    if (tries_left <= 0) {
      _intro_settled = true;  // nothing came to float in: what comes later is laid out as it comes
      return;
    }
    const int serial = _intro_serial;
    QTimer::singleShot(120, this, [this, serial, tries_left] {
      if (serial == _intro_serial) _play_intro(tries_left - 1);
    });
    return;
  }
  _intro_played = true;
  _float_in_widgets(widgets, 460, 60, 20);
  const int serial = _intro_serial;
  QTimer::singleShot(460 + 60 * widgets.size() + 300, this, [this, serial] {
    _car_row->invalidate();
    _car_row->activate();
    _grid->place_all();
    if (serial == _intro_serial) _intro_settled = true;
  });
}

}  // namespace ostrel
