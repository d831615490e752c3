/*
 * Paints a frameless, translucent rounded bar and builds the pieces that go in its row: dots,
 * titles and a stop button. Showing the bar places it first, and hiding it destroys nothing, so
 * one widget can be shown again. Its timers come from a factory fixed at construction, which lets
 * a bar run on a clock other than Qt's. The stop button only emits a signal; whoever connects to
 * it does the stopping.
 */
#include "macros/floating_overlay.h"

#include "ui/fa_icon.h"
#include "ui/palette.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace ostrel {

const QString OVERLAY_TEXT = QStringLiteral("#ffffff");
const QString OVERLAY_HINT = QStringLiteral("#98989e");

namespace {

class QtOverlayTimer : public OverlayTimer {
 public:
  QtOverlayTimer(bool single_shot, QObject* parent) : OverlayTimer(parent), _timer(this) {
    _timer.setSingleShot(single_shot);
    // Passes the inner timer's signal on, so users of the interface never need to know about the
    // QTimer.
    connect(&_timer, &QTimer::timeout, this, &OverlayTimer::timeout);
  }
  void start(int ms) override { _timer.start(ms); }
  void stop() override { _timer.stop(); }
  bool isActive() const override { return _timer.isActive(); }

 private:
  QTimer _timer;
};

}  // namespace

OverlayTimer* _qt_overlay_timer(bool single_shot, QObject* parent) { return new QtOverlayTimer(single_shot, parent); }

QPoint _overlay_position(const QRect& available, int width) {
  // On an available area of 1920 x 1040 at (0, 0) the centre is x = 959, so a 420 px bar starts at
  // 749, 18.
  return {available.center().x() - width / 2, available.top() + 18};
}

_FloatingOverlay::_FloatingOverlay(const QString& border_color, int width, OverlayTimerFactory timers)
    : QWidget(nullptr, Qt::WindowStaysOnTopHint | Qt::FramelessWindowHint | Qt::Tool),
      _border(border_color.isEmpty() ? RED : border_color),
      _timers(timers ? std::move(timers) : OverlayTimerFactory(_qt_overlay_timer)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(width, 54);
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(16, 8, 16, 8);
  _row->setSpacing(12);
}

OverlayTimer* _FloatingOverlay::make_timer(bool single_shot) { return _timers(single_shot, this); }

void _FloatingOverlay::start_display() {
  QScreen* screen = QGuiApplication::primaryScreen();
  // Worked out at every start, so a changed screen layout is picked up; without a primary screen
  // the bar shows wherever it last was.
  if (screen) move(_overlay_position(screen->availableGeometry(), width()));
  show();
}

void _FloatingOverlay::stop_display() { hide(); }

QRect _FloatingOverlay::screen_area() const {
  const QRect g = frameGeometry();
  const qreal ratio = devicePixelRatioF();
  // At a ratio of 1.5, a left edge of 749 becomes 1124 and a 420 x 54 bar becomes 630 x 81.
  return QRect(QPoint(qRound(g.left() * ratio), qRound(g.top() * ratio)), g.size() * ratio);
}

void _FloatingOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen{QColor(_border)};
  pen.setWidthF(1.5);
  p.setPen(pen);
  p.setBrush(QColor(30, 30, 32, 230));
  // Inset by half the pen so the outline is not cut at the edges.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 14, 14);
}

QWidget* _FloatingOverlay::make_dot(QWidget* parent, const QString& color) {
  auto* dot = new QLabel(parent);
  dot->setFixedSize(14, 14);
  color_dot(dot, color);
  return dot;
}

void _FloatingOverlay::color_dot(QWidget* dot, const QString& color) {
  // A radius of 7 is half the dot's side, which makes it round. An empty colour drops the fill,
  // yet the dot keeps its space, so blinking does not shift the row.
  dot->setStyleSheet(color.isEmpty() ? QStringLiteral("border-radius: 7px;")
                                     : QStringLiteral("background: %1; border-radius: 7px;").arg(color));
}

QLabel* _FloatingOverlay::make_title(QWidget* parent, const QString& text, const QString& color) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);  // a profile's name among others
  QFont f(FONT(), 13);
  f.setBold(true);
  label->setFont(f);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  return label;
}

QPushButton* _FloatingOverlay::make_stop_button() {
  // The bar owns the button, but the caller still has to add it to the row.
  auto* b = new QPushButton(this);
  b->setFixedSize(36, 36);
  b->setCursor(Qt::PointingHandCursor);
  b->setIcon(_fa(QStringLiteral("fa5s.stop"), OVERLAY_TEXT));
  b->setIconSize(QSize(16, 16));
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 8px; }"
                                  "QPushButton:hover { background: #e03e34; }")
                       .arg(RED));
  connect(b, &QPushButton::clicked, this, &_FloatingOverlay::stop_clicked);
  return b;
}

}  // namespace ostrel
