/*
 * Draws one 110 by 110 tile and turns mouse, drag and menu events into signals. Setters and event
 * handlers only change fields and call update(); paintEvent later builds the whole picture from
 * those fields. An icon is read in the background, and its result returns through a callback that
 * stores the image and repaints. A left press is held open until it becomes either a click on
 * release or a drag, whose payload is the tile's slot number. The receiving tile checks that
 * number and asks for the swap, so the sending tile ignores the drag's result.
 */
#include "mixer/macro_button.h"

#include "core/off_gui.h"
#include "core/picture_decoder.h"
#include "mixer/lvgl_symbols.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
constexpr int kIconDecodeBox = 96;
}  // namespace

MacroButton::MacroButton(const QString& label, const QString& color, const QString& icon_name, QWidget* parent)
    : QWidget(parent), _label(label), _color(color), _icon_name(icon_name) {
  setFixedSize(110, 110);
  setCursor(Qt::PointingHandCursor);
  setAcceptDrops(true);
  setContextMenuPolicy(Qt::DefaultContextMenu);
  if (!_icon_name.isEmpty()) _load_icon();
}

void MacroButton::setLabel(const QString& text) {
  _label = text;
  update();
}

void MacroButton::setColor(const QString& color) {
  _color = color;
  update();
}

void MacroButton::set_page_dim(double dim) {
  if (_page_dim == dim) return;
  _page_dim = dim;
  update();
}

// Setting the same name again is not skipped: the image is dropped at once and the file is read
// anew.
void MacroButton::setIconName(const QString& name) {
  _icon_name = name;
  _load_icon();
  update();
}

void MacroButton::_load_icon() {
  _icon_image = QImage();
  _icon_pending = false;
  // This comes before the early return, because the result of an earlier file arriving after a
  // change to an empty name would still be painted as the icon.
  _icon_requests.drop_all();
  if (_icon_name.isEmpty() || _icon_name.startsWith(QLatin1String("SYM:"))) return;
  // The icon file is outside data on a disk of unknown speed: it is found and decoded off the
  // window's thread, and the tile shows without it until it comes. The tile draws it at 24 px:
  // decoded to at most four times that (a high-density screen), never at whatever size the
  // file claims.
  _icon_pending = true;
  // The worker gets its own copy of the name, since the GUI thread may change _icon_name while the
  // file is being read.
  const QString name = _icon_name;
  run_off_gui_latest<QImage>(
      this, &_icon_requests,
      [name] {
        const QString path = _resolve_icon_path(name);
        return path.isEmpty() ? QImage() : _decode_picture_file(path, QSize(kIconDecodeBox, kIconDecodeBox));
      },
      [this](QImage img) {
        // Pending ends on failure too. A null picture leaves _icon_image empty, and the tile keeps
        // showing its label or the plus sign.
        _icon_pending = false;
        if (!img.isNull() && img.width() > 0 && img.height() > 0) _icon_image = img;
        update();
      });
}

void MacroButton::setFlashLevel(double v) {
  _flash = v;
  update();
}

// The glow rises from the current level, not from zero, so a second flash during the first does
// not jump. At level 0.4 it climbs from 0.4 to 1.0 in 130 ms, then falls to 0 in 420 ms. The group
// deletes itself when stopped, and the QPointer _flash_anim then turns null, so the check above
// stays valid.
void MacroButton::flash() {
  if (_flash_anim) _flash_anim->stop();
  auto* group = new QSequentialAnimationGroup(this);
  auto* up = new QPropertyAnimation(this, "flashLevel", group);
  up->setDuration(130);
  up->setStartValue(_flash);
  up->setEndValue(1.0);
  up->setEasingCurve(QEasingCurve::OutCubic);
  auto* down = new QPropertyAnimation(this, "flashLevel", group);
  down->setDuration(420);
  down->setStartValue(1.0);
  down->setEndValue(0.0);
  down->setEasingCurve(QEasingCurve::InOutCubic);
  group->addAnimation(up);
  group->addAnimation(down);
  _flash_anim = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void MacroButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    _drag_start = event->pos();
    _pressed = true;
  }
}

void MacroButton::mouseMoveEvent(QMouseEvent* event) {
  // A tile without a slot has nothing to put in the payload, so it can be clicked but not dragged.
  if (!(event->buttons() & Qt::LeftButton) || !_drag_start || _global_idx < 0) return;
  // The distance is horizontal plus vertical travel. With a start distance of 10, moving 6 right
  // and 3 down gives 9 and stays a press; 6 and 4 gives 10 and starts the drag.
  if ((event->pos() - *_drag_start).manhattanLength() < QApplication::startDragDistance()) return;
  _start_drag(event->pos());
}

void MacroButton::_start_drag(const QPoint& hot_spot) {
  // The press is used up by the drag: no click may follow it.
  _pressed = false;
  _drag_start.reset();
  auto* mime = new QMimeData;
  mime->setData(QString::fromLatin1(MIME), QByteArray::number(_global_idx));
  auto* drag = new QDrag(this);
  drag->setMimeData(mime);
  drag->setPixmap(grab());
  drag->setHotSpot(hot_spot);
  // exec returns only when the drag has ended, so the press state has to be cleared before it.
  drag->exec(Qt::MoveAction);
}

void MacroButton::mouseReleaseEvent(QMouseEvent* event) {
  // Releasing outside the tile cancels the click. The result is worked out before the press state
  // is reset below.
  const bool click = event->button() == Qt::LeftButton && _pressed && rect().contains(event->pos());
  _pressed = false;
  _drag_start.reset();
  if (click) emit editRequested();
}

void MacroButton::enterEvent(QEvent* event) {
  (void)event;
  _hover = true;
  update();
}

void MacroButton::leaveEvent(QEvent* event) {
  (void)event;
  _hover = false;
  update();
}

void MacroButton::dragEnterEvent(QDragEnterEvent* event) {
  // Only the format is checked here; the content is checked on the drop.
  if (event->mimeData()->hasFormat(QString::fromLatin1(MIME))) event->acceptProposedAction();
  else event->ignore();
}

void MacroButton::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasFormat(QString::fromLatin1(MIME))) event->acceptProposedAction();
  else event->ignore();
}

void MacroButton::dropEvent(QDropEvent* event) {
  const QByteArray payload = event->mimeData()->data(QString::fromLatin1(MIME));
  bool ok = false;
  const int source = QString::fromLatin1(payload).toInt(&ok);
  // Only plain decimal digits name a slot.
  const bool digits = !payload.isEmpty() && std::all_of(payload.begin(), payload.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  // Both checks are needed: toInt accepts signs and surrounding spaces, as in "+3", which the
  // digit test rejects, while a number too large for int passes the digit test but clears ok.
  if (!ok || !digits) {
    event->ignore();
    return;
  }
  // Tile 3 dropped on tile 7 emits swapRequested(3, 7). A tile dropped on itself emits nothing,
  // yet the drop still counts as accepted.
  if (source != _global_idx && _global_idx >= 0) emit swapRequested(source, _global_idx);
  event->acceptProposedAction();
}

QMenu* MacroButton::_build_menu() {
  auto* menu = new QMenu(this);
  // popup returns while the menu is still open, so the menu must free itself on closing; a new one
  // is built each time.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setStyleSheet(QStringLiteral("QMenu { background: %1; color: %2; border: none; border-radius: 6px; }"
                                     "QMenu::item:selected { color: %3; background: transparent; }")
                          .arg(CARD, WHITE, ACCENT_TEXT));
  menu->addAction(QStringLiteral("Edit"), this, &MacroButton::editRequested);
  menu->addAction(QStringLiteral("Delete Macro"), this, &MacroButton::deleteRequested);
  return menu;
}

void MacroButton::contextMenuEvent(QContextMenuEvent* event) {
  _build_menu()->popup(event->globalPos());
}

void MacroButton::paintEvent(QPaintEvent* event) {
  (void)event;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.setOpacity(_page_dim);
  const bool light = _is_light_mode();
  // The inset of 1 gives a 108 by 108 shape and leaves room for the outer half of the 1.4 wide
  // flash outline.
  const QRectF shape = QRectF(rect()).adjusted(1, 1, -1, -1);
  QPainterPath path;
  path.addRoundedRect(shape, 12, 12);
  // The tile's own colour appears only in the flash; the resting background is a faint black or
  // white. An empty or unreadable colour falls back to ACCENT.
  QColor tile(_color.isEmpty() ? ACCENT : _color);
  if (!tile.isValid()) tile = QColor(ACCENT);
  const QColor base = light ? QColor(0, 0, 0) : QColor(255, 255, 255);

  QColor bg = base;
  bg.setAlpha(_hover ? (light ? 38 : 28) : (light ? 20 : 13));
  p.fillPath(path, bg);
  QColor text(WHITE);
  if (!_hover) text.setAlphaF(0.85);

  QLinearGradient gloss(shape.topLeft(),
                        QPointF(shape.left() + shape.width() * 0.6, shape.top() + shape.height() * 0.9));
  gloss.setColorAt(0, QColor(255, 255, 255, light ? 24 : 14));
  gloss.setColorAt(0.55, QColor(255, 255, 255, 0));
  gloss.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillPath(path, gloss);

  if (_flash > 0.001) {
    QColor fill = tile;
    // At level 0.5 the fill has opacity 0.15 and the outline 0.5. The clamp keeps alpha in range
    // whatever setFlashLevel was given.
    fill.setAlphaF(std::clamp(0.3 * _flash, 0.0, 1.0));
    p.fillPath(path, fill);
    QColor edge = tile;
    edge.setAlphaF(std::clamp(_flash, 0.0, 1.0));
    p.setPen(QPen(edge, 1.4));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
  }

  QPixmap icon;
  if (_icon_name.startsWith(QLatin1String("SYM:"))) {
    const QString fa = _LVGL_SYM_FA(_icon_name.mid(4));
    if (!fa.isEmpty()) {
      // The symbol is rendered in device pixels and drawn into 24 logical ones to stay sharp: a
      // ratio of 1.5 gives 36 px.
      const qreal dpr = window() && window()->windowHandle() ? window()->windowHandle()->devicePixelRatio() : devicePixelRatioF();
      const int px = std::max(1, static_cast<int>(std::lround(24 * dpr)));
      QColor opaque = text;
      opaque.setAlpha(255);
      icon = _fa(fa, opaque.name(QColor::HexRgb)).pixmap(px, px);
    }
  } else if (!_icon_image.isNull()) {
    icon = QPixmap::fromImage(_icon_image);
  }

  const QPointF c = shape.center();
  if (!icon.isNull()) {
    // With the centre at (55, 55) the icon covers y 31 to 55, and the label band below runs from
    // 61 to the shape's bottom edge at 109.
    const QRect target(static_cast<int>(c.x() - 12), static_cast<int>(c.y() - 24), 24, 24);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(target, icon);
    QFont f(FONT(), 10);
    f.setWeight(QFont::Medium);
    p.setFont(f);
    p.setPen(text);
    const QRectF band(shape.left(), c.y() + 6, shape.width(), shape.height() / 2 - 6);
    // A label wider than the tile loses its end, never both ends.
    p.drawText(band, Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
               p.fontMetrics().elidedText(_label, Qt::ElideRight, static_cast<int>(band.width()) - 8));
  } else if (_label.isEmpty()) {
    QFont f(FONT(), 26);
    f.setWeight(QFont::Light);
    p.setFont(f);
    // Faint, but as a large glyph it still reads at 3:1 on the tile (0.22 did not), and in
    // the light theme under the pointer over the background at its darkest (0.45 did not).
    QColor plus(WHITE);
    plus.setAlphaF(0.5);
    p.setPen(plus);
    p.drawText(shape, Qt::AlignCenter, QStringLiteral("+"));
  } else {
    // The label stands alone, larger and centred, when there is no icon, when a symbol is unknown,
    // or while the file is still loading.
    QFont f(FONT(), 13);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.setPen(text);
    p.drawText(shape, Qt::AlignCenter | Qt::TextSingleLine,
               p.fontMetrics().elidedText(_label, Qt::ElideRight, static_cast<int>(shape.width()) - 8));
  }
}

}  // namespace ostrel
