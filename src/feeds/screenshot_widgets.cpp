/*
 * Lets the user drag out part of a frozen desktop picture, and shows a short-lived card that
 * offers to save a capture. The overlay tracks the drag in its own coordinates through the press,
 * move and release handlers, converts it with _scale, and leaves the result in selected_rect for
 * the caller to read after acceptance. It holds the keyboard from show to hide. The toast owns
 * itself: its timer and both buttons end in close(), which deletes it.
 */
#include "feeds/screenshot_widgets.h"

#include "core/log.h"
#include "ui/screen_fit.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace ostrel {

namespace {
// Smallest width and height, in overlay pixels, that count as a selection; a 3 x 200 drag is taken
// as a stray click and cancels.
constexpr int kMinDrag = 4;

// The area a drag covers: a drag of 3 px spans 3 px (QRect's two-point form would count 4).
QRect drag_rect(const QPoint& a, const QPoint& b) {
  // Taking the smaller coordinates lets the user drag in any direction: from (50, 40) to (20, 60)
  // gives x 20, y 40, size 30 x 20.
  return QRect(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()), std::abs(b.y() - a.y()));
}
}  // namespace

// ---- Region overlay ----

ScreenshotRegionOverlay::ScreenshotRegionOverlay(const QPixmap& picture, const QRect& desktop, QWidget* parent)
    : QDialog(parent), _picture(picture) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::CrossCursor);
  setMouseTracking(true);
  setGeometry(desktop);
  // It covers the whole desktop, panels included: the picture is of all of it.
  _place_freely(this);
}

// Once the base destructors run, this class's hideEvent can no longer be reached, so a grab still
// held is given back here.
ScreenshotRegionOverlay::~ScreenshotRegionOverlay() { _release(); }

QPointF ScreenshotRegionOverlay::_scale() const {
  // A 3840 px wide picture over a 1920 px wide overlay gives 2.0. The lower bound of 1 avoids
  // dividing by zero while the widget has no size.
  return {static_cast<double>(_picture.width()) / std::max(1, width()),
          static_cast<double>(_picture.height()) / std::max(1, height())};
}

void ScreenshotRegionOverlay::_release() {
  // Both hideEvent and the destructor come through here; the flag makes the second call do
  // nothing.
  if (!_grabbed) return;
  _grabbed = false;
  releaseKeyboard();
}

void ScreenshotRegionOverlay::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  activateWindow();
  raise();
  setFocus(Qt::OtherFocusReason);
  // The grab brings Esc here even if another widget has the focus. Other widgets of the program
  // get no keys while it lasts, so it has to end in _release.
  grabKeyboard();
  _grabbed = true;
}

void ScreenshotRegionOverlay::hideEvent(QHideEvent* e) {
  _release();
  QDialog::hideEvent(e);
}

void ScreenshotRegionOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.drawPixmap(rect(), _picture);
  // The whole picture is dimmed, then the selected part is drawn again at full brightness on top.
  p.fillRect(rect(), QColor(0, 0, 0, 120));
  if (_dragging) {
    const QRect sel = drag_rect(_origin, _current);
    const QPointF s = _scale();
    // The source stays in fractional picture pixels so that the bright part lines up with the
    // dimmed picture under it.
    const QRectF src(sel.x() * s.x(), sel.y() * s.y(), sel.width() * s.x(), sel.height() * s.y());
    p.drawPixmap(QRectF(sel), _picture, src);
    p.setPen(QPen(QColor(10, 132, 255), 2));
    p.setBrush(Qt::NoBrush);
    p.drawRect(sel);
    QFont f = p.font();
    f.setPointSize(11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(Qt::white);
    // Truncated the same way as in mouseReleaseEvent, so the label shows the size that will be
    // selected.
    const QString size = QStringLiteral("%1 × %2")
                             .arg(static_cast<int>(sel.width() * s.x()))
                             .arg(static_cast<int>(sel.height() * s.y()));
    // The label sits 8 px above the selection, but its baseline never goes higher than 12: a top
    // of 5 gives max(12, -3) = 12, which keeps the text visible.
    p.drawText(QPoint(sel.left(), std::max(12, sel.top() - 8)), size);
  } else {
    QFont f = p.font();
    f.setPointSize(15);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(235, 235, 240));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Drag to select an area   ·   Esc to cancel"));
  }
}

void ScreenshotRegionOverlay::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QDialog::mousePressEvent(e);
  _dragging = true;
  // Setting both points makes the first repaint show an empty selection instead of the end of an
  // earlier drag.
  _origin = _current = e->pos();
  update();
}

void ScreenshotRegionOverlay::mouseMoveEvent(QMouseEvent* e) {
  if (!_dragging) return;
  _current = e->pos();
  update();
}

void ScreenshotRegionOverlay::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_dragging) return QDialog::mouseReleaseEvent(e);
  _dragging = false;
  const QRect sel = drag_rect(_origin, e->pos());
  if (sel.width() < kMinDrag || sel.height() < kMinDrag) {
    reject();
    return;
  }
  const QPointF s = _scale();
  // At a scale of 1.5, a drag at (100, 50) of 30 x 20 becomes (150, 75) of 45 x 30. A drag may end
  // outside the widget, so this rectangle can reach past the picture; the caller clamps it. It is
  // set before accept() because the caller reads it once the dialog ends.
  selected_rect = QRect(static_cast<int>(sel.x() * s.x()), static_cast<int>(sel.y() * s.y()),
                        static_cast<int>(sel.width() * s.x()), static_cast<int>(sel.height() * s.y()));
  accept();
}

void ScreenshotRegionOverlay::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    reject();
    return;
  }
  QDialog::keyPressEvent(e);
}

// ---- Toast ----

ScreenshotToast::ScreenshotToast(const QPixmap& picture, const QString& subtitle, std::function<void()> on_save,
                                 QWidget* parent)
    : QWidget(parent), _on_save(std::move(on_save)) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
  // The toast appears without taking the focus from the window the user is working in.
  setAttribute(Qt::WA_ShowWithoutActivating);
  // The window itself is transparent, so the desktop shows behind the card's rounded corners.
  setAttribute(Qt::WA_TranslucentBackground);
  // Closing deletes the toast, so it must be created on the heap, and holders need a QPointer or
  // similar to notice that it has gone.
  setAttribute(Qt::WA_DeleteOnClose);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* card = new QWidget(this);
  card->setObjectName(QStringLiteral("toastCard"));
  card->setAttribute(Qt::WA_StyledBackground);
  card->setStyleSheet(QStringLiteral(
      "#toastCard { background: #1c1c1e; border: none; border-radius: 14px; }"
      "#toastCard QLabel { color: #f4f4f7; background: transparent; }"
      "#toastCard QPushButton { background: #0A84FF; color: white; font-weight: bold; border: none;"
      " border-radius: 8px; padding: 6px 14px; }"
      "#toastCard QPushButton#dismiss { background: #3a3a3c; }"));
  outer->addWidget(card);

  auto* row = new QHBoxLayout(card);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(12);
  auto* thumb = new QLabel(card);
  thumb->setFixedSize(96, 60);
  thumb->setAlignment(Qt::AlignCenter);
  thumb->setStyleSheet(QStringLiteral("border-radius: 6px;"));
  // The picture is fitted within the label without distortion: 1920 x 1080 becomes 96 x 54,
  // centred.
  thumb->setPixmap(picture.scaled(96, 60, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  row->addWidget(thumb);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  auto* title = new QLabel(QStringLiteral("Copied to clipboard"), card);
  QFont tf = title->font();
  tf.setPointSize(10);
  tf.setBold(true);
  title->setFont(tf);
  auto* sub = new QLabel(subtitle, card);
  sub->setObjectName(QStringLiteral("toastSubtitle"));
  QFont sf = sub->font();
  sf.setPointSize(9);
  sub->setFont(sf);
  sub->setStyleSheet(QStringLiteral("color: #a0a0ad;"));
  texts->addStretch();
  texts->addWidget(title);
  texts->addWidget(sub);
  texts->addStretch();
  row->addLayout(texts);

  auto* buttons = new QVBoxLayout;
  buttons->setSpacing(6);
  auto* save = new QPushButton(QStringLiteral("Save PNG"), card);
  auto* dismiss = new QPushButton(QStringLiteral("Dismiss"), card);
  // The style sheet's #dismiss rule matches this name and gives the button its grey background.
  dismiss->setObjectName(QStringLiteral("dismiss"));
  save->setCursor(Qt::PointingHandCursor);
  dismiss->setCursor(Qt::PointingHandCursor);
  buttons->addWidget(save);
  buttons->addWidget(dismiss);
  row->addLayout(buttons);

  connect(save, &QPushButton::clicked, this, &ScreenshotToast::_save);
  connect(dismiss, &QPushButton::clicked, this, &QWidget::close);
  _timer.setSingleShot(true);
  _timer.setInterval(kLifetimeMs);
  connect(&_timer, &QTimer::timeout, this, &QWidget::close);
  // The lifetime counts from construction, not from show().
  _timer.start();
  // The size must be settled before place(), which computes the corner from it.
  adjustSize();
  place();
}

void ScreenshotToast::place() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize s = sizeHint().expandedTo(size());
  // QRect::right() is left + width - 1, hence the + 1. For an area 1920 wide starting at 0 and a
  // toast 300 wide, x is 1919 + 1 - 24 - 300 = 1596.
  move(area.right() + 1 - 24 - s.width(), area.bottom() + 1 - 24 - s.height());
}

void ScreenshotToast::_save() {
  // With the timer stopped, the close() at the end of this method is what ends the toast, not a
  // timeout during the save.
  _timer.stop();
  // The callback returns nothing, so the toast closes after a failed save too; the feed reports
  // the failure on its status line.
  if (_on_save) run_contained([this] { _on_save(); }, QStringLiteral("screenshot save"));
  close();
}

}  // namespace ostrel
