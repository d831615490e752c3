// The Discover page's tile grid: one tile per catalog id (not installed first, coming soon
// last), the columns a width holds, the two promotional cards woven in after every second
// row, and the tile's name giving way to its description under the pointer.
#include "core/json_truth.h"
#include "core/maker_api.h"
#include "macros/program_launcher.h"
#include "plugins/discover_hero.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_kit.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"
#include "ui/open_for_user.h"

#include <QDebug>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

using namespace discover;

void MarketplaceBrowser::_build_cards() {
  _tile_slices.cancel();
  for (Card& c : _cards) {
    if (!c.frame) continue;
    auto it = _dl_tiles.find(c.id);
    if (it != _dl_tiles.end() && it->second == c.frame) _dl_tiles.erase(it);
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
  // The cards hold what they show; each tile is built when the grid first places it.
  QSet<QString> ids;
  for (const auto& [entry, installed] : order) {
    const QString id = json_text(*entry, "id");
    if (ids.contains(id)) continue;  // one tile per id
    ids.insert(id);
    Card c;
    c.id = id;
    c.data = *entry;
    c.installed = installed;
    _cards.push_back(std::move(c));
  }
  _grid_cols = 0;
  _apply_filters();
  if (_plugins.empty()) _set_status(QStringLiteral("No plugins available yet."), S5_GREY);
}

QFrame* MarketplaceBrowser::_tile_frame(Card& c) {
  if (c.frame) return c.frame;
  // Owned by the grid's widget from the start (a tile the filters keep out of the grid is still
  // the page's to delete), and made there: moving a finished tile under it would style every
  // widget of the tile a second time.
  c.frame = _make_tile(c.data, c.installed, _grid);
  if (_installing.contains(c.id) && !_dl_tiles.count(c.id)) {
    show_overlay(c.frame, 78);
    _dl_tiles[c.id] = c.frame;
  }
  return c.frame;
}

int MarketplaceBrowser::_grid_columns_for(int width) { return std::clamp(width / 172, 2, 4); }

void MarketplaceBrowser::_relayout_grid(bool force, int width) {
  // The page's width on every road: the grid sits 36 px inside it, and measuring the grid on
  // one road and the page on the other would change the column count as the user types.
  int w = width;
  if (w <= 0) w = this->width() > 0 ? this->width() : (_grid->width() > 0 ? _grid->width() : 380);
  const int cols = _grid_columns_for(w);
  if (cols == _grid_cols && !force) return;
  _grid_cols = cols;

  _tile_slices.cancel();
  for (const Card& c : _cards) {
    if (c.frame) c.frame->hide();
  }
  for (const auto& p : _grid_promos) {
    if (!p) continue;
    p->hide();
    p->deleteLater();
  }
  _grid_promos.clear();
  _grid->reset(cols);

  // The shown tiles go into the grid row by row, a slice at a time.
  _place = Placement{};
  _place.cols = cols;
  for (size_t i = 0; i < _cards.size(); ++i) {
    if (_cards[i].show) _place.shown.push_back(i);
  }
  // The first slice now, in this turn: tiles already built are placed again before the page is
  // painted (a filter's keystroke shows no empty grid), and a new list shows its top at once.
  _tile_slices.start(
      [this] { return _place_next_tile(); },
      [this] {
        _grid->settle();
        qInfo().noquote() << QStringLiteral("[MARKET] %1 of %2 plugins shown").arg(_place.shown.size()).arg(_cards.size());
      },
      1);
}

bool MarketplaceBrowser::_place_next_tile() {
  if (_place.next >= _place.shown.size()) return false;
  const size_t i = _place.next++;
  QFrame* tile = _tile_frame(_cards[_place.shown[i]]);
  _grid->add_tile(tile);
  tile->show();
  if (++_place.col < _place.cols) return true;
  _place.col = 0;
  ++_place.tile_rows;
  if (_place.tile_rows % 2 == 0 && i + 1 < _place.shown.size() && _grid_promos.size() < 2) {
    QFrame* promo = _make_promo(int(_grid_promos.size()));
    promo->setParent(_grid);
    _grid->add_row(promo);
    promo->show();
    _grid_promos.push_back(promo);
  }
  return true;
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
  connect(btn, &QPushButton::clicked, this, [this, url] { _open_address_for_user(url, this); });
  lay->addWidget(btn, 0, Qt::AlignVCenter);
  return card;
}

QFrame* MarketplaceBrowser::_make_tile(const CatalogEntry& entry, bool installed, QWidget* parent) {
  const QString id = json_text(entry, "id");
  const bool soon = truthy(entry, "coming_soon");
  auto* tile = new QFrame(parent);
  tile->hide();
  QVBoxLayout* lay = discover_frame(tile, QStringLiteral("mbTile"), QStringLiteral("tile"), id, 14);
  tile->setMinimumHeight(118);
  tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  auto* hero = new _DiscoverHero(14, _catalog_picture_of(entry), true, soon);
  lay->addWidget(hero);
  auto* hl = new QVBoxLayout(hero);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->setSpacing(0);

  if (soon) {
    // The tile is drawn at 82 %, so a light page behind it shows through: #8a8a92 read 4.4:1
    // there, this grey reads 5.4:1 over a white page.
    QLabel* soon_label = label(QStringLiteral("COMING SOON"), mono_font(10, true), QStringLiteral("#a0a0a8"));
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
    // An installed tile is drawn at 60 %, which dims it: its words start lighter than the
    // usual dim tones, which read only 3.7:1 once the tile lets the page through; these read
    // 5.2:1 and 5.9:1 there.
    sl->addLayout(publisher_row(entry, installed ? QStringLiteral("#d4d4da") : S5_WHITE, 10));
    // A tile narrower than its name ends the name in "…" and keeps it whole on hover.
    const QString whole = json_text(entry, "name").trimmed();
    auto* name = new ElidedLabel;
    name->set_full_text(whole, _trunc(whole, 16));
    name->setFont(disp_font(12, QFont::Bold));
    name->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                            .arg(installed ? QStringLiteral("#e4e4e8") : QStringLiteral("#ffffff")));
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
    auto* fx = new OpacityEffect(tile);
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

void MarketplaceBrowser::_tile_hover(QFrame* tile, bool enter) {
  if (tile->property(kCovered).toBool()) return;  // its words wait under the download overlay
  auto* name = tile->findChild<ElidedLabel*>(QStringLiteral("mbName"));
  QLabel* desc = tile->findChild<QLabel*>(QStringLiteral("mbDesc"));
  if (!name || !desc) return;
  if (enter) {
    // The name gives way to the description: a shortened name stays whole in the tile's tip.
    if (!tile->property("mbTip").isValid()) tile->setProperty("mbTip", tile->toolTip());
    const QString base = tile->property("mbTip").toString();
    const bool cut = name->text() != name->full_text();
    tile->setToolTip(cut ? (base.isEmpty() ? name->full_text() : name->full_text() + QLatin1Char('\n') + base) : base);
  }
  name->setVisible(!enter);
  desc->setVisible(enter);
}

}  // namespace ostrel
