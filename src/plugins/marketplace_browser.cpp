#include "plugins/marketplace_browser.h"

#include "core/json_truth.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "macros/program_launcher.h"
#include "plugins/package_installer.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"

#include <QDebug>
#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>

namespace ostrel {

namespace {

const char* const kKind = "mb_kind";  // "card" or "tile"
const char* const kId = "mb_id";
const char* const kBasePos = "mb_base_pos";

// Text of a member when it counts as true, else the fallback.
QString truthy_text(const Json& e, const char* key, const QString& def = QString()) {
  const Json* v = json_member(e, key);
  return v && json_truthy(*v) ? json_to_qstring(*v) : def;
}

bool truthy(const Json& e, const char* key) {
  const Json* v = json_member(e, key);
  return v && json_truthy(*v);
}

QFont disp_font(double points, int weight = QFont::Normal) {
  QFont f(S5_DISP());
  f.setPointSizeF(points);
  f.setWeight(weight);
  return f;
}

QFont mono_font(double points, bool bold) {
  QFont f(S5_MONO());
  f.setPointSizeF(points);
  f.setBold(bold);
  return f;
}

QString release_badge_qss() {
  return QStringLiteral(
      "QLabel { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #fbfbfd, stop:0.45 #d2d3d9, "
      "stop:0.55 #c6c7ce, stop:1 #eef0f4); color: #141319; padding: 4px 9px; border-radius: 9px; "
      "border: 1px solid rgba(255,255,255,0.65); }");
}

QLabel* label(const QString& text, const QFont& font, const QString& color, QWidget* parent = nullptr) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return l;
}

// Publisher, then a green check.
QHBoxLayout* publisher_row(const CatalogEntry& entry, const QString& color, int check_px) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(5);
  QLabel* who = label(truthy_text(entry, "author", QStringLiteral("Ostrel")), disp_font(8, QFont::DemiBold), color);
  who->setObjectName(QStringLiteral("mbPublisher"));
  // A long text must not widen its grid column: every column keeps the same width.
  who->setMinimumWidth(1);
  row->addWidget(who);
  auto* check = new QLabel;
  check->setStyleSheet(QStringLiteral("background: transparent;"));
  check->setPixmap(_fa(QStringLiteral("fa5s.check-circle"), S5_GREEN).pixmap(check_px, check_px));
  check->setFixedSize(check_px, check_px);
  row->addWidget(check);
  row->addStretch();
  return row;
}

// The download overlay over a card or tile: "Downloading…" above a thin bar.
QFrame* make_overlay(QFrame* owner, const QString& bg, int radius, int margin, int spacing, double text_points) {
  auto* ov = new QFrame(owner);
  ov->setObjectName(QStringLiteral("mbOverlay"));
  ov->setStyleSheet(QStringLiteral("QFrame#mbOverlay { background: %1; border-radius: %2px; }").arg(bg).arg(radius));
  auto* lay = new QVBoxLayout(ov);
  lay->setContentsMargins(margin, margin, margin, margin);
  lay->setSpacing(spacing);
  lay->addStretch();
  QLabel* text = label(QStringLiteral("Downloading…"), disp_font(text_points, QFont::DemiBold), QStringLiteral("#f2f2f3"));
  text->setObjectName(QStringLiteral("mbDlText"));
  text->setProperty("mb_pt", text_points);
  text->setAlignment(Qt::AlignCenter);
  text->setMinimumWidth(1);
  lay->addWidget(text);
  auto* bar = new QProgressBar;
  bar->setObjectName(QStringLiteral("mbBar"));
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(6);
  bar->setStyleSheet(QStringLiteral(
      "QProgressBar { background: rgba(255,255,255,0.10); border: none; border-radius: 3px; }"
      "QProgressBar::chunk { background: #FFFFFF; border-radius: 3px; }"));
  lay->addWidget(bar);
  lay->addStretch();
  ov->hide();
  return ov;
}

// A card or tile: its kind and entry id for the page's event filter, a faint ground that
// brightens under the pointer, and a bare vertical layout.
QVBoxLayout* discover_frame(QFrame* f, const QString& object_name, const QString& kind, const QString& id, int radius) {
  f->setObjectName(object_name);
  f->setProperty(kKind, kind);
  f->setProperty(kId, id);
  f->setAttribute(Qt::WA_Hover);
  f->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(255,255,255,0.05); border-radius: %2px; }"
                                  "QFrame#%1:hover { background: rgba(255,255,255,0.10); }")
                       .arg(object_name)
                       .arg(radius));
  auto* lay = new QVBoxLayout(f);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(0);
  return lay;
}

QFrame* overlay_of(QWidget* frame) {
  return frame ? frame->findChild<QFrame*>(QStringLiteral("mbOverlay"), Qt::FindDirectChildrenOnly) : nullptr;
}

QProgressBar* bar_of(QWidget* frame) {
  QFrame* ov = overlay_of(frame);
  return ov ? ov->findChild<QProgressBar*>(QStringLiteral("mbBar")) : nullptr;
}

// Animates the bar to `to`, replacing the animation it ran before.
void animate_bar(QProgressBar* bar, int to, int ms) {
  if (!bar) return;
  delete bar->findChild<QPropertyAnimation*>(QStringLiteral("mbBarAnim"), Qt::FindDirectChildrenOnly);
  auto* a = new QPropertyAnimation(bar, "value", bar);
  a->setObjectName(QStringLiteral("mbBarAnim"));
  a->setDuration(ms);
  a->setStartValue(bar->value());
  a->setEndValue(to);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

void stop_bar(QProgressBar* bar) {
  if (bar) delete bar->findChild<QPropertyAnimation*>(QStringLiteral("mbBarAnim"), Qt::FindDirectChildrenOnly);
}

// Shows the overlay over its owner, fully opaque, bar at `value`.
void show_overlay(QWidget* frame, int value) {
  QFrame* ov = overlay_of(frame);
  if (!ov) return;
  ov->setGraphicsEffect(nullptr);
  ov->setGeometry(frame->rect());
  // Narrow tiles in a wide interface font: the text steps down until it fits.
  if (auto* text = ov->findChild<QLabel*>(QStringLiteral("mbDlText"))) {
    QFont f = text->font();
    f.setPointSizeF(text->property("mb_pt").toDouble());
    const QMargins m = ov->layout()->contentsMargins();
    const int room = frame->width() - m.left() - m.right();
    while (f.pointSizeF() > 7 && QFontMetrics(f).horizontalAdvance(text->text()) > room) {
      f.setPointSizeF(f.pointSizeF() - 0.5);
    }
    text->setFont(f);
  }
  ov->show();
  ov->raise();
  if (QProgressBar* bar = bar_of(frame)) {
    stop_bar(bar);
    bar->setValue(value);
  }
}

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

QString _trunc(const QString& text, int n) {
  const QString t = text.trimmed();
  if (t.size() <= n) return t;
  QString cut = t.left(std::max(0, n - 1));
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + QStringLiteral("…");
}

// ---- _DiscoverHero ---------------------------------------------------------------------------

_DiscoverHero::_DiscoverHero(int radius, const QString& picture_path, bool all_corners, bool coming_soon,
                             QWidget* parent)
    : QWidget(parent), _radius(radius), _all_corners(all_corners), _coming_soon(coming_soon) {
  setAttribute(Qt::WA_StyledBackground, false);
  if (!coming_soon && !picture_path.isEmpty()) {
    // Read off the window's thread; the tile takes the picture if it is still there.
    run_off_gui<QImage>(
        this, [picture_path] { return _read_catalog_picture(picture_path); },
        [this](QImage img) {
          if (img.isNull()) return;
          _pix = QPixmap::fromImage(img);
          update();
        });
  }
}

void _DiscoverHero::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF r = rect();
  QPainterPath clip;
  if (_all_corners) {
    clip.addRoundedRect(r, _radius, _radius);
  } else {
    const double k = std::min<double>(_radius, std::min(r.width(), r.height()) / 2);
    clip.moveTo(r.left(), r.bottom());
    clip.lineTo(r.left(), r.top() + k);
    clip.quadTo(r.left(), r.top(), r.left() + k, r.top());
    clip.lineTo(r.right() - k, r.top());
    clip.quadTo(r.right(), r.top(), r.right(), r.top() + k);
    clip.lineTo(r.right(), r.bottom());
    clip.closeSubpath();
  }
  p.setClipPath(clip);
  if (_coming_soon) {
    p.fillPath(clip, QColor(13, 13, 15));
    return;
  }
  if (!_pix.isNull()) {
    const QPixmap scaled = _pix.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = (scaled.width() - width()) / 2;
    const int y = (scaled.height() - height()) / 2;
    p.drawPixmap(0, 0, scaled, x, y, width(), height());
    QLinearGradient shade(r.topLeft(), r.bottomLeft());
    shade.setColorAt(0, QColor(8, 10, 14, 40));
    shade.setColorAt(0.55, QColor(8, 10, 14, 10));
    shade.setColorAt(1, QColor(8, 10, 14, 150));
    p.fillPath(clip, shade);
    return;
  }
  p.fillPath(clip, QColor(11, 12, 16));
  const QPixmap logo = _ostrel_hero_pix();
  if (logo.isNull() || logo.width() <= 0) return;
  QSize target(int(width() * 0.6), int(width() * 0.6 * logo.height() / logo.width()));
  if (target.height() > height() * 0.6) target = QSize(int(height() * 0.6 * logo.width() / logo.height()), int(height() * 0.6));
  const QPixmap s = logo.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  p.drawPixmap((width() - s.width()) / 2, (height() - s.height()) / 2, s);
}

// ---- _GrabScroll -----------------------------------------------------------------------------

_GrabScroll::_GrabScroll(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"
                               "QScrollArea > QWidget > QWidget { background: transparent; }"));
}

void _GrabScroll::_drag_press(int global_x) {
  _dragging = true;
  _moved = false;
  _press_x = global_x;
  _press_value = horizontalScrollBar()->value();
}

void _GrabScroll::_drag_move(int global_x) {
  if (!_dragging) return;
  const int travel = global_x - _press_x;
  horizontalScrollBar()->setValue(_press_value - travel);
  if (std::abs(travel) > 3 && !_moved) {
    _moved = true;
    viewport()->setCursor(Qt::ClosedHandCursor);
  }
}

void _GrabScroll::_drag_release() {
  _dragging = false;
  viewport()->unsetCursor();
}

void _GrabScroll::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _drag_press(event->globalPos().x());
    event->accept();
    return;
  }
  QScrollArea::mousePressEvent(event);
}

void _GrabScroll::mouseMoveEvent(QMouseEvent* event) {
  if (_dragging) {
    _drag_move(event->globalPos().x());
    event->accept();
    return;
  }
  QScrollArea::mouseMoveEvent(event);
}

void _GrabScroll::mouseReleaseEvent(QMouseEvent* event) {
  if (_dragging && event->button() == Qt::LeftButton) {
    _drag_release();
    event->accept();
    return;
  }
  QScrollArea::mouseReleaseEvent(event);
}

void _GrabScroll::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- MarketplaceBrowser ----------------------------------------------------------------------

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
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: rgba(255,255,255,0.80); }"
                                    "QPushButton:hover { color: #ffffff; }"
                                    "QPushButton:disabled { color: rgba(255,255,255,0.16); }"));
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
  _status->setAlignment(Qt::AlignCenter);
  _status->setWordWrap(true);
  _status->setFont(disp_font(12));
  lay->addWidget(_status);
  _grid_host = new QWidget;
  _grid = new QGridLayout(_grid_host);
  _grid->setContentsMargins(0, 0, 0, 0);
  _grid->setHorizontalSpacing(14);
  _grid->setVerticalSpacing(14);
  lay->addWidget(_grid_host);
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

namespace {
QSet<QString> plugins_folder_names() {
  const QStringList names =
      QDir(PLUGINS_DIR()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  return QSet<QString>(names.begin(), names.end());
}
}  // namespace

const MarketplaceBrowser::Card* MarketplaceBrowser::_card(const QString& id) const {
  for (const Card& c : _cards) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

void MarketplaceBrowser::_on_loaded(CatalogList entries) {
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
    if (_os_compatible(e)) kept.push_back(std::move(e));
  }
  _plugins = std::move(kept);
  _status->hide();
  _build_category_pills();
  _build_featured();
  _build_cards();
}

void MarketplaceBrowser::_on_fetch_error(const QString& text) { _set_status(text, S5_RED); }

void MarketplaceBrowser::_build_category_pills() {
  for (QPushButton* p : _pills) p->deleteLater();
  _pills.clear();
  QStringList cats;
  for (const CatalogEntry& e : _plugins) {
    const QString c = json_text(e, "category");
    if (!c.isEmpty() && !cats.contains(c)) cats << c;
  }
  std::sort(cats.begin(), cats.end());
  cats.prepend(QStringLiteral("All"));
  int at = 0;
  for (const QString& c : cats) {
    auto* pill = new QPushButton(c);
    pill->setCheckable(true);
    pill->setFixedHeight(28);
    pill->setFont(disp_font(10));
    pill->setIconSize(QSize(10, 10));
    pill->setCursor(Qt::PointingHandCursor);
    pill->setFocusPolicy(Qt::NoFocus);
    pill->setProperty("mb_cat", c);
    style_pill(pill, c == QLatin1String("All"));
    connect(pill, &QPushButton::clicked, this, [this, c] { _select_category(c); });
    _pill_row->insertWidget(at++, pill);
    _pills.push_back(pill);
  }
  // A new list shows every category again, so the marked pill and the filter agree.
  _active_cat = QStringLiteral("All");
}

void MarketplaceBrowser::_select_category(const QString& cat) {
  _active_cat = cat;
  for (QPushButton* p : _pills) style_pill(p, p->property("mb_cat").toString() == cat);
  _apply_filters();
}

void MarketplaceBrowser::_build_featured() {
  for (const auto& c : _featured_cards) {
    if (!c) continue;
    const QString id = c->property(kId).toString();
    auto it = _dl_tiles.find(id);
    if (it != _dl_tiles.end() && it->second == c) _dl_tiles.erase(it);
    _car_row->removeWidget(c);
    c->hide();
    c->deleteLater();
  }
  _featured_cards.clear();
  while (QLayoutItem* item = _car_row->takeAt(0)) delete item;  // the old stretch

  const QSet<QString> present = plugins_folder_names();
  std::vector<const CatalogEntry*> chosen;
  for (const CatalogEntry& e : _plugins) {
    if (!_is_installed(e, present) && truthy(e, "featured")) chosen.push_back(&e);
  }
  if (chosen.empty()) {
    for (const CatalogEntry& e : _plugins) {
      if (chosen.size() >= 6) break;
      if (!_is_installed(e, present)) chosen.push_back(&e);
    }
  }
  for (const CatalogEntry* e : chosen) {
    QFrame* card = _make_featured_card(*e);
    _car_row->addWidget(card, 0, Qt::AlignTop);
    _featured_cards.push_back(card);
    const QString id = json_text(*e, "id");
    // An install still running keeps its overlay on the rebuilt card.
    if (_installing.contains(id) && !_dl_tiles.count(id)) {
      show_overlay(card, 78);
      _dl_tiles[id] = card;
    }
  }
  _car_row->addStretch(1);
  _carousel_box->setVisible(!chosen.empty());
  _carousel->horizontalScrollBar()->setValue(0);
  _update_arrows();
}

void MarketplaceBrowser::_build_cards() {
  for (Card& c : _cards) {
    if (!c.frame) continue;
    auto it = _dl_tiles.find(c.id);
    if (it != _dl_tiles.end() && it->second == c.frame) _dl_tiles.erase(it);
    _grid->removeWidget(c.frame);
    c.frame->hide();
    c.frame->deleteLater();
  }
  _cards.clear();

  const QSet<QString> present = plugins_folder_names();
  std::vector<std::pair<const CatalogEntry*, bool>> order;
  for (const CatalogEntry& e : _plugins) order.emplace_back(&e, _is_installed(e, present));
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const auto key = [](const auto& x) { return std::make_pair(truthy(*x.first, "coming_soon"), x.second); };
    return key(a) < key(b);
  });
  for (const auto& [entry, installed] : order) {
    const QString id = json_text(*entry, "id");
    if (_card(id)) continue;  // one tile per id
    Card c;
    c.id = id;
    c.data = *entry;
    c.installed = installed;
    c.frame = _make_tile(*entry, installed);
    // Owned by the grid's widget from the start: a tile the filters keep out of the grid is
    // still the page's to delete.
    c.frame->setParent(_grid_host);
    c.frame->hide();
    if (_installing.contains(id) && !_dl_tiles.count(id)) {
      show_overlay(c.frame, 78);
      _dl_tiles[id] = c.frame;
    }
    _cards.push_back(std::move(c));
  }
  _grid_cols = 0;
  _apply_filters();
  if (_plugins.empty()) _set_status(QStringLiteral("No plugins available yet."), S5_GREY);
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

int MarketplaceBrowser::_grid_columns_for(int width) { return std::clamp(width / 172, 2, 4); }

void MarketplaceBrowser::_relayout_grid(bool force, int width) {
  // The page's width on every road: the grid sits 36 px inside it, and measuring the grid on
  // one road and the page on the other would change the column count as the user types.
  int w = width;
  if (w <= 0) w = this->width() > 0 ? this->width() : (_grid_host->width() > 0 ? _grid_host->width() : 380);
  const int cols = _grid_columns_for(w);
  if (cols == _grid_cols && !force) return;
  const int old_cols = _grid_cols;
  _grid_cols = cols;

  for (const Card& c : _cards) {
    if (c.frame) _grid->removeWidget(c.frame);
  }
  for (const auto& p : _grid_promos) {
    if (!p) continue;
    _grid->removeWidget(p);
    p->hide();
    p->deleteLater();
  }
  _grid_promos.clear();

  std::vector<QFrame*> shown;
  for (const Card& c : _cards) {
    if (!c.frame) continue;
    if (c.show) shown.push_back(c.frame);
    else c.frame->hide();
  }
  int row = 0, col = 0, tile_rows = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    _grid->addWidget(shown[i], row, col);
    shown[i]->show();
    if (++col < cols) continue;
    col = 0;
    ++row;
    ++tile_rows;
    if (tile_rows % 2 == 0 && i + 1 < shown.size() && _grid_promos.size() < 2) {
      QFrame* promo = _make_promo(int(_grid_promos.size()));
      _grid->addWidget(promo, row, 0, 1, cols);
      _grid_promos.push_back(promo);
      ++row;
    }
  }
  for (int c = 0; c < std::max({old_cols, cols, _grid->columnCount()}); ++c) {
    _grid->setColumnStretch(c, c < cols ? 1 : 0);
    // A short last row (or fewer tiles than columns) keeps the tiles their column's width.
    _grid->setColumnMinimumWidth(c, 0);
  }
}

QString MarketplaceBrowser::_promo_url(int index) {
  return maker_base_url() + (index == 0 ? QStringLiteral("/developer") : QStringLiteral("/labs"));
}

QFrame* MarketplaceBrowser::_make_promo(int index) {
  static const struct {
    const char* title;
    const char* text;
    const char* button;
  } kPromos[2] = {
      {"Build plugins for Ostrel", "Publish macros, slider modes & device widgets to the marketplace.",
       "Become a Developer  →"},
      {"Build your own widget", "Design custom device widgets with our free online tools.", "Have an idea?  ↖"},
  };
  const auto& p = kPromos[index == 0 ? 0 : 1];
  auto* card = new QFrame;
  card->setObjectName(QStringLiteral("mbPromo"));
  card->setProperty("mb_promo", index);
  card->setStyleSheet(QStringLiteral("QFrame#mbPromo { background: rgba(255,255,255,0.10); border-radius: 14px; }"));
  auto* lay = new QHBoxLayout(card);
  lay->setContentsMargins(18, 14, 16, 14);
  lay->setSpacing(14);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  texts->addWidget(label(QString::fromUtf8(p.title), disp_font(13, QFont::Bold), S5_WHITE));
  QLabel* body = label(QString::fromUtf8(p.text), disp_font(9), S5_GREY);
  body->setWordWrap(true);
  texts->addWidget(body);
  lay->addLayout(texts, 1);
  auto* btn = new QPushButton(QString::fromUtf8(p.button));
  btn->setObjectName(QStringLiteral("mbPromoBtn"));
  btn->setFont(disp_font(10, QFont::DemiBold));
  btn->setFixedHeight(36);
  btn->setCursor(Qt::PointingHandCursor);
  btn->setFocusPolicy(Qt::NoFocus);
  btn->setStyleSheet(QStringLiteral("QPushButton { background: #ffffff; color: #111114; border: none; border-radius: 9px; "
                                    "padding: 0px 16px; }"
                                    "QPushButton:hover { background: #e9e9ec; }"));
  const QString url = _promo_url(index);
  connect(btn, &QPushButton::clicked, this, [url] {
    try {
      _open_in_browser(url);
    } catch (const std::exception& e) {
      qWarning().noquote() << "Could not open the web browser:" << e.what();
    }
  });
  lay->addWidget(btn, 0, Qt::AlignVCenter);
  return card;
}

QFrame* MarketplaceBrowser::_make_featured_card(const CatalogEntry& entry) {
  const QString id = json_text(entry, "id");
  auto* card = new QFrame;
  QVBoxLayout* lay = discover_frame(card, QStringLiteral("mbFeatured"), QStringLiteral("card"), id, 18);
  card->setFixedWidth(196);
  card->setCursor(Qt::PointingHandCursor);

  auto* hero = new _DiscoverHero(17, json_text(entry, "image"), false, false);
  hero->setFixedHeight(150);
  auto* hero_lay = new QVBoxLayout(hero);
  hero_lay->setContentsMargins(12, 12, 12, 0);
  auto* badge_row = new QHBoxLayout;
  badge_row->addStretch();
  QLabel* badge = label(QStringLiteral("NEWEST RELEASE"), mono_font(7, true), QStringLiteral("#141319"));
  QFont bf = badge->font();
  bf.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  badge->setFont(bf);
  badge->setStyleSheet(release_badge_qss());
  badge_row->addWidget(badge);
  hero_lay->addLayout(badge_row);
  hero_lay->addStretch();
  lay->addWidget(hero);

  auto* body = new QFrame;
  body->setObjectName(QStringLiteral("mbFeatBody"));
  body->setStyleSheet(QStringLiteral("QFrame#mbFeatBody { background: rgba(255,255,255,0.10); "
                                     "border-top: 1px solid rgba(255,255,255,0.14); border-bottom-left-radius: 18px; "
                                     "border-bottom-right-radius: 18px; }"));
  auto* bl = new QVBoxLayout(body);
  bl->setContentsMargins(15, 13, 15, 15);
  bl->setSpacing(6);
  bl->addLayout(publisher_row(entry, S5_WHITE, 11));
  QLabel* name = label(_trunc(json_text(entry, "name"), 18), disp_font(15, QFont::Bold), QStringLiteral("#ffffff"));
  name->setObjectName(QStringLiteral("mbName"));
  bl->addWidget(name);
  QLabel* desc = label(_trunc(json_text(entry, "description"), 82), disp_font(9), S5_GREY);
  desc->setObjectName(QStringLiteral("mbDesc"));
  desc->setWordWrap(true);
  bl->addWidget(desc);
  lay->addWidget(body);

  make_overlay(card, QStringLiteral("rgba(8, 10, 14, 0.82)"), 18, 22, 12, 14);
  card->installEventFilter(this);
  return card;
}

QFrame* MarketplaceBrowser::_make_tile(const CatalogEntry& entry, bool installed) {
  const QString id = json_text(entry, "id");
  const bool soon = truthy(entry, "coming_soon");
  auto* tile = new QFrame;
  QVBoxLayout* lay = discover_frame(tile, QStringLiteral("mbTile"), QStringLiteral("tile"), id, 14);
  tile->setMinimumHeight(118);
  tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* hero = new _DiscoverHero(14, json_text(entry, "image"), true, soon);
  lay->addWidget(hero);
  auto* hl = new QVBoxLayout(hero);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->setSpacing(0);

  if (soon) {
    QLabel* soon_label = label(QStringLiteral("COMING SOON"), mono_font(10, true), QStringLiteral("#8a8a92"));
    QFont f = soon_label->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    soon_label->setFont(f);
    soon_label->setAlignment(Qt::AlignCenter);
    hl->addWidget(soon_label, 1);
  } else {
    auto* top = new QHBoxLayout;
    top->setContentsMargins(10, 9, 10, 0);
    top->setSpacing(6);
    if (truthy(entry, "is_v2")) {
      QLabel* v2 = label(QStringLiteral("V2"), mono_font(8, true), QStringLiteral("#0A0C10"));
      QFont f = v2->font();
      f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
      v2->setFont(f);
      v2->setObjectName(QStringLiteral("mbV2"));
      v2->setStyleSheet(QStringLiteral("QLabel { color: #0A0C10; background: #BF5AF2; border-radius: 7px; padding: 2px 7px; }"));
      top->addWidget(v2);
    }
    if (truthy(entry, "linux_ok")) {
      auto* lx = new QLabel;
      lx->setObjectName(QStringLiteral("mbLinux"));
      lx->setPixmap(_fa(QStringLiteral("fa5b.linux"), QStringLiteral("#FFFFFF")).pixmap(13, 13));
      lx->setToolTip(QStringLiteral("Linux validated"));
      lx->setStyleSheet(QStringLiteral("QLabel { background: #1F6F3D; border-radius: 7px; padding: 3px 6px; }"));
      top->addWidget(lx);
    }
    top->addStretch();
    const QStringList& feat = _BUNDLED_FEATURED();
    const bool new_update = !installed && feat.mid(0, 2).contains(id);
    if (installed || new_update) {
      QLabel* state = label(installed ? QStringLiteral("INSTALLED") : QStringLiteral("NEW UPDATE"), mono_font(6, true),
                            QStringLiteral("#ffffff"));
      state->setObjectName(QStringLiteral("mbState"));
      if (installed) {
        QFont f = state->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
        state->setFont(f);
        state->setStyleSheet(QStringLiteral("QLabel { color: #ffffff; background: #0f0f12; padding: 3px 8px; border-radius: 8px; }"));
      } else {
        state->setStyleSheet(release_badge_qss() +
                             QStringLiteral("QLabel { padding: 3px 8px; border-radius: 8px; }"));
      }
      top->addWidget(state);
    }
    hl->addLayout(top);
    hl->addStretch(1);

    auto* strip = new QFrame;
    strip->setObjectName(QStringLiteral("mbStrip"));
    strip->setStyleSheet(QStringLiteral("QFrame#mbStrip { background: rgba(12, 14, 18, 0.58); "
                                        "border-bottom-left-radius: 14px; border-bottom-right-radius: 14px; }"));
    auto* sl = new QVBoxLayout(strip);
    sl->setContentsMargins(12, 8, 12, 10);
    sl->setSpacing(2);
    sl->addLayout(publisher_row(entry, installed ? S5_DIM : S5_WHITE, 10));
    QLabel* name = label(_trunc(json_text(entry, "name"), 16), disp_font(12, QFont::Bold),
                         installed ? S5_GREY : QStringLiteral("#ffffff"));
    name->setObjectName(QStringLiteral("mbName"));
    name->setMinimumWidth(1);
    sl->addWidget(name);
    QLabel* desc = label(_trunc(json_text(entry, "description"), 58), disp_font(9), QStringLiteral("#c8c8ce"));
    desc->setObjectName(QStringLiteral("mbDesc"));
    desc->setWordWrap(true);
    desc->setMinimumWidth(1);
    desc->hide();
    sl->addWidget(desc);
    hl->addWidget(strip);
  }

  if (installed || soon) {
    auto* fx = new QGraphicsOpacityEffect(tile);
    fx->setOpacity(installed ? 0.60 : 0.82);
    tile->setGraphicsEffect(fx);
    if (installed) tile->setToolTip(QStringLiteral("Installed"));
  } else {
    tile->setCursor(Qt::PointingHandCursor);
  }
  make_overlay(tile, QStringLiteral("rgba(8, 10, 14, 0.80)"), 14, 18, 10, 12);
  tile->installEventFilter(this);
  return tile;
}

void MarketplaceBrowser::_tile_install(const QString& id) {
  const Card* c = _card(id);
  if (!c || !c->frame || c->installed || truthy(c->data, "coming_soon")) return;
  _install_plugin(c->data, c->frame);
}

void MarketplaceBrowser::_featured_install(const QString& id) {
  if (_carousel->moved()) return;
  const QSet<QString> present = plugins_folder_names();
  for (const CatalogEntry& e : _plugins) {
    if (json_text(e, "id") != id) continue;
    if (_is_installed(e, present)) return;
    for (const auto& card : _featured_cards) {
      if (card && card->property(kId).toString() == id) {
        _install_plugin(e, card);
        return;
      }
    }
    return;
  }
}

void MarketplaceBrowser::_install_plugin(const CatalogEntry& entry, QFrame* frame) {
  const QString id = json_text(entry, "id");
  if (frame) {
    show_overlay(frame, 0);
    animate_bar(bar_of(frame), 78, 2400);
    _dl_tiles[id] = frame;
  }
  if (_installing.contains(id)) return;
  _installing.insert(id);
  const QString name = truthy_text(entry, "name", QStringLiteral("plugin"));
  _set_status(QStringLiteral("Installing %1…").arg(name), S5_GREY);
  _note_host(name, true);
  auto* w = new _PluginInstallWorker(entry);
  connect(w, &_PluginInstallWorker::finished, this, [this, id, name](const QString&) { _install_done(id, name); });
  connect(w, &_PluginInstallWorker::error, this,
          [this, id, name](const QString& reason) { _install_failed(id, name, reason); });
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  connect(w, &QObject::destroyed, this, [this, w] {
    _workers.erase(std::remove_if(_workers.begin(), _workers.end(),
                                  [w](const QPointer<_PluginInstallWorker>& p) { return !p || p.data() == w; }),
                   _workers.end());
  });
  _workers.emplace_back(w);
  w->start();
}

void MarketplaceBrowser::_note_host(const QString& name, bool on) {
  if (!_host_settings) return;
  try {
    _host_settings->_s5_note_installing(name, on);
  } catch (const std::exception& e) {
    qDebug().noquote() << "[MARKET] host install notice failed:" << e.what();
  }
}

void MarketplaceBrowser::_install_done(const QString& id, const QString& name) {
  _installing.remove(id);
  _status->hide();
  _note_host(name, false);
  QPointer<QFrame> frame;
  if (auto it = _dl_tiles.find(id); it != _dl_tiles.end()) {
    frame = it->second;
    _dl_tiles.erase(it);
  }
  QFrame* ov = overlay_of(frame);
  if (!ov) {
    _rebuild_all();
    return;
  }
  animate_bar(bar_of(frame), 100, 560);
  auto* fx = new QGraphicsOpacityEffect(ov);
  fx->setOpacity(1.0);
  ov->setGraphicsEffect(fx);
  auto* fade = new QPropertyAnimation(fx, "opacity", ov);
  fade->setDuration(560);
  fade->setStartValue(1.0);
  fade->setEndValue(0.0);
  // The rebuild deletes the tile that owns this animation: it runs after the animation's
  // own signal has returned.
  connect(fade, &QPropertyAnimation::finished, this, [this] { QTimer::singleShot(0, this, [this] { _rebuild_all(); }); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void MarketplaceBrowser::_install_failed(const QString& id, const QString& name, const QString& reason) {
  _installing.remove(id);
  _note_host(name, false);
  if (auto it = _dl_tiles.find(id); it != _dl_tiles.end()) {
    QPointer<QFrame> frame = it->second;
    _dl_tiles.erase(it);
    if (QFrame* ov = overlay_of(frame)) ov->hide();
    if (QProgressBar* bar = bar_of(frame)) {
      stop_bar(bar);
      bar->setValue(0);
    }
  }
  _set_status(QStringLiteral("Couldn't install %1 — %2").arg(name, reason), S5_RED);
}

void MarketplaceBrowser::_rebuild_all() {
  _build_featured();
  _build_cards();
}

void MarketplaceBrowser::_update_arrows() {
  QScrollBar* sb = _carousel->horizontalScrollBar();
  const bool can = sb->maximum() > sb->minimum();
  _car_prev->setVisible(can);
  _car_next->setVisible(can);
  _car_prev->setEnabled(sb->value() > sb->minimum());
  _car_next->setEnabled(sb->value() < sb->maximum());
  if (can) {
    _car_prev->raise();
    _car_next->raise();
  }
}

void MarketplaceBrowser::_place_arrows() {
  const int h = _carousel->height();
  _car_prev->move(0, (h - 64) / 2);
  _car_next->move(_carousel->width() - 26, (h - 64) / 2);
  _car_prev->raise();
  _car_next->raise();
}

void MarketplaceBrowser::_scroll_carousel(int direction) {
  QScrollBar* sb = _carousel->horizontalScrollBar();
  const int to = std::clamp(sb->value() + direction * _CAR_STEP, sb->minimum(), sb->maximum());
  delete sb->findChild<QPropertyAnimation*>(QStringLiteral("mbCarAnim"), Qt::FindDirectChildrenOnly);
  auto* a = new QPropertyAnimation(sb, "value", sb);
  a->setObjectName(QStringLiteral("mbCarAnim"));
  a->setDuration(240);
  a->setStartValue(sb->value());
  a->setEndValue(to);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

void MarketplaceBrowser::_card_hover(QFrame* card, bool enter) {
  if (!card->property(kBasePos).isValid()) card->setProperty(kBasePos, card->pos());
  const QPoint base = card->property(kBasePos).toPoint();
  delete card->findChild<QPropertyAnimation*>(QStringLiteral("mbLift"), Qt::FindDirectChildrenOnly);
  auto* a = new QPropertyAnimation(card, "pos", card);
  a->setObjectName(QStringLiteral("mbLift"));
  a->setDuration(150);
  a->setStartValue(card->pos());
  a->setEndValue(enter ? base - QPoint(0, 7) : base);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

void MarketplaceBrowser::_tile_hover(QFrame* tile, bool enter) {
  QLabel* name = tile->findChild<QLabel*>(QStringLiteral("mbName"));
  QLabel* desc = tile->findChild<QLabel*>(QStringLiteral("mbDesc"));
  if (!name || !desc) return;
  name->setVisible(!enter);
  desc->setVisible(enter);
}

bool MarketplaceBrowser::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _carousel || watched == _carousel_box) {
    if (event->type() == QEvent::Resize) {
      if (watched == _carousel_box) _carousel->setGeometry(_carousel_box->rect());
      _place_arrows();
    }
    return QWidget::eventFilter(watched, event);
  }
  auto* frame = qobject_cast<QFrame*>(watched);
  if (!frame) return QWidget::eventFilter(watched, event);
  const QString kind = frame->property(kKind).toString();
  const QString id = frame->property(kId).toString();
  if (kind.isEmpty()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Resize:
      if (kind == QLatin1String("tile")) {
        const int want = std::max(118, frame->width());
        if (frame->height() != want) frame->setFixedHeight(want);
      }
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
  ++_intro_serial;
}

void MarketplaceBrowser::_play_intro(int tries_left) {
  if (!isVisible() || _intro_played) return;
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
    if (tries_left <= 0) return;
    const int serial = _intro_serial;
    QTimer::singleShot(120, this, [this, serial, tries_left] {
      if (serial == _intro_serial) _play_intro(tries_left - 1);
    });
    return;
  }
  _intro_played = true;
  _float_in_widgets(widgets, 460, 60, 20);
  QTimer::singleShot(460 + 60 * widgets.size() + 300, this, [this] {
    _car_row->invalidate();
    _car_row->activate();
    _grid->invalidate();
    _grid->activate();
  });
}

}  // namespace ostrel
