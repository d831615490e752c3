// The Discover page's featured carousel: the cards it shows (entries marked featured and not
// installed, else the first six not installed), its arrows and scrolling, the lift of a card
// under the pointer, and the scroll area dragged sideways.
#include "plugins/marketplace_carousel.h"

#include "core/json_truth.h"
#include "plugins/discover_hero.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_kit.h"
#include "ui/elided_label.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"

#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

namespace ostrel {

using namespace discover;

namespace {

// A featured card's description grey, on the card's body at its lightest: the body's white
// over the card's hover fill, over the panel's glass where the background shines brightest
// (the settings view stays dark glass in both themes). S5_GREY falls short there.
QString featured_desc_ink() {
  // Alpha 26 of 255 is about 0.10, the same white as the mbFeatBody background in
  // _make_featured_card. If that alpha changes, change this one too, or the ink is matched to a
  // ground the text no longer sits on.
  const QColor white10(255, 255, 255, 26);
  return _legible_on(QColor(S5_GREY), _laid_over(white10, _laid_over(white10, _dark_glass_ceiling()))).name();
}

}  // namespace

// ---- _GrabScroll -----------------------------------------------------------------------------

_GrabScroll::_GrabScroll(QWidget* parent) : QScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setWidgetResizable(true);
  setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"
                               "QScrollArea > QWidget > QWidget { background: transparent; }"));
}

// Takes global coordinates, so a press forwarded from a card and one on the area itself share one
// scale, even while the content slides under the pointer.
void _GrabScroll::_drag_press(int global_x) {
  _dragging = true;
  _moved = false;
  _press_x = global_x;
  _press_value = horizontalScrollBar()->value();
}

// The value is worked out from the press, not from the previous move. Pressed at x 500 with the
// bar at 100, a pointer at 440 gives travel -60 and value 160. Overshooting an end adds no error:
// at 700 the bar asks for -100 and stops at its minimum, and back at 550 it reads 50 again.
void _GrabScroll::_drag_move(int global_x) {
  if (!_dragging) return;
  const int travel = global_x - _press_x;
  horizontalScrollBar()->setValue(_press_value - travel);
  // Latches for the rest of the drag: 3 px leaves the flag off, 4 px sets it, and returning to the
  // start does not clear it.
  if (std::abs(travel) > 3 && !_moved) {
    _moved = true;
    viewport()->setCursor(Qt::ClosedHandCursor);
  }
}

// _moved is left as it is, so moved() can still be asked after the release; the next press resets
// it.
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

// An ignored wheel event goes on to the parent widget, whereas the base class would scroll this
// area with it.
void _GrabScroll::wheelEvent(QWheelEvent* event) { event->ignore(); }

// ---- MarketplaceBrowser: the carousel --------------------------------------------------------

void MarketplaceBrowser::_build_featured() {
  // Comes before the row is emptied, so that slices of an earlier build cannot add their cards to
  // the new one.
  _featured_slices.cancel();
  for (const auto& c : _featured_cards) {
    if (!c) continue;
    const QString id = c->property(kId).toString();
    auto it = _dl_tiles.find(id);
    // The entry goes only if it points at this card, since a grid tile of the same id may hold it
    // instead. Left behind, the key would make the count(id) test below refuse the rebuilt card
    // its overlay.
    if (it != _dl_tiles.end() && it->second == c) _dl_tiles.erase(it);
    _car_row->removeWidget(c);
    c->hide();
    c->deleteLater();
  }
  _featured_cards.clear();
  while (QLayoutItem* item = _car_row->takeAt(0)) delete item;  // the old stretch

  const QSet<QString> present = plugins_folder_names();
  // Shared because the slice callback can run after this method has returned; its captured copy
  // keeps the list alive.
  auto chosen = std::make_shared<std::vector<CatalogEntry>>();
  for (const CatalogEntry& e : _plugins) {
    if (!_is_installed(e, present) && truthy(e, "featured")) chosen->push_back(e);
  }
  // The limit of six applies to this fallback alone; entries marked featured are all shown.
  if (chosen->empty()) {
    for (const CatalogEntry& e : _plugins) {
      if (chosen->size() >= 6) break;
      if (!_is_installed(e, present)) chosen->push_back(e);
    }
  }
  // The stretch goes in first and the cards are inserted at index k, so it is pushed along and
  // stays behind the last card.
  _car_row->addStretch(1);
  _carousel_box->setVisible(!chosen->empty());
  _carousel->horizontalScrollBar()->setValue(0);
  // A slice at a time, the cards the carousel shows first at once.
  _featured_slices.start(
      static_cast<int>(chosen->size()),
      [this, chosen](int k) {
        const CatalogEntry& e = (*chosen)[size_t(k)];
        QFrame* card = _make_featured_card(e);
        _car_row->insertWidget(k, card, 0, Qt::AlignTop);
        _featured_cards.push_back(card);
        // _dl_tiles holds one frame per id, so a card whose id is already registered there gets no
        // overlay of its own.
        const QString id = json_text(e, "id");
        // An install still running keeps its overlay on the rebuilt card.
        if (_installing.contains(id) && !_dl_tiles.count(id)) {
          show_overlay(card, 78);
          _dl_tiles[id] = card;
        }
      },
      [this] { _update_arrows(); });
  // The scroll range grows as cards arrive, so this call covers the row as it stands now and the
  // finishing callback repeats it for the full row.
  _update_arrows();
}

// The card has no parent until _build_featured inserts it into the row, so a caller that does not
// place it has to delete it.
QFrame* MarketplaceBrowser::_make_featured_card(const CatalogEntry& entry) {
  const QString id = json_text(entry, "id");
  auto* card = new QFrame;
  QVBoxLayout* lay = discover_frame(card, QStringLiteral("mbFeatured"), QStringLiteral("card"), id, 18);
  card->setFixedWidth(196);
  card->setCursor(Qt::PointingHandCursor);

  auto* hero = new _DiscoverHero(17, _catalog_picture_of(entry), false, false);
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
  // A name wider than the card ends in "…" and stays whole in its tooltip.
  const QString whole = json_text(entry, "name").trimmed();
  auto* name = new ElidedLabel;
  name->set_full_text(whole, _trunc(whole, 18));
  name->setFont(disp_font(15, QFont::Bold));
  name->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent;"));
  name->setObjectName(QStringLiteral("mbName"));
  bl->addWidget(name);
  // The card is of a fixed size: the description keeps to the lines its body holds, and a
  // longer one ends in "…" with the whole text as its tooltip.
  const QString whole_desc = _trunc(json_text(entry, "description"), 82);
  QLabel* desc = label(whole_desc, disp_font(9), featured_desc_ink());
  desc->setObjectName(QStringLiteral("mbDesc"));
  desc->setWordWrap(true);
  const QFontMetrics dfm(desc->font());
  // The fixed width is readable before any layout has run: 196 less the body's side margins of 15
  // each leaves 166 px for the text.
  const int room = card->maximumWidth() - 30;
  QString shown = whole_desc;
  // Drops at least one word a pass until three lines suffice. The search starts before the "…" of
  // the last pass: "alpha beta gamma…" becomes "alpha beta…", then "alpha…".
  while (dfm.boundingRect(QRect(0, 0, room, 100000), Qt::TextWordWrap, shown).height() > 3 * dfm.lineSpacing()) {
    const int cut = shown.lastIndexOf(QLatin1Char(' '), shown.size() - 3);
    // With no space left to cut at, the text stays as it is, even if it is still too tall.
    if (cut <= 0) break;
    shown = shown.left(cut).trimmed() + QStringLiteral("…");
  }
  if (shown != whole_desc) {
    desc->setText(shown);
    // Taken from the entry, because whole_desc may already have been cut by _trunc.
    desc->setToolTip(json_text(entry, "description").trimmed());
  }
  bl->addWidget(desc);
  lay->addWidget(body);

  make_overlay(card, QStringLiteral("rgba(8, 10, 14, 0.82)"), 18, 22, 12, 14);
  card->installEventFilter(this);
  return card;
}

// The arrows show only when the cards overflow the view. At either end the arrow pointing that way
// stays visible but disabled.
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

// The x positions come from the carousel's own width, so they hold while it sits at the left edge
// of the arrows' parent.
void MarketplaceBrowser::_place_arrows() {
  const int h = _carousel->height();
  _car_prev->move(0, (h - 64) / 2);
  _car_next->move(_carousel->width() - 26, (h - 64) / 2);
  _car_prev->raise();
  _car_next->raise();
}

void MarketplaceBrowser::_scroll_carousel(int direction) {
  QScrollBar* sb = _carousel->horizontalScrollBar();
  // With the bar at 300 and a maximum of 450, a step right asks for 510 and gets 450. A step taken
  // during an animation counts from where the bar is at that moment, not from the earlier target.
  const int to = std::clamp(sb->value() + direction * _CAR_STEP, sb->minimum(), sb->maximum());
  // Two running animations would both write the bar's value, so the earlier one goes first;
  // deleting null does nothing.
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
  // The resting position is stored at the first hover and reused. With a base y of 20 the lift
  // ends at 13; entering again at 16 on the way down still aims for 13, where a freshly read base
  // would give 9 and let the card creep upwards.
  if (!card->property(kBasePos).isValid()) card->setProperty(kBasePos, card->pos());
  const QPoint base = card->property(kBasePos).toPoint();
  delete card->findChild<QPropertyAnimation*>(QStringLiteral("mbLift"), Qt::FindDirectChildrenOnly);
  auto* a = new QPropertyAnimation(card, "pos", card);
  a->setObjectName(QStringLiteral("mbLift"));
  a->setDuration(150);
  // Starting from the current position lets a lift reversed halfway turn back without a jump.
  a->setStartValue(card->pos());
  a->setEndValue(enter ? base - QPoint(0, 7) : base);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace ostrel
