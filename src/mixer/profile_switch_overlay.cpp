/*
 * Draws a small frameless bar above other windows that tells the user which profile is now in use.
 * show_switch sets the text, places the bar and starts the timer whose timeout hides it;
 * paintEvent supplies the rounded background, since the window itself is translucent.
 */
#include "mixer/profile_switch_overlay.h"

#include "ui/palette.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace ostrel {

ProfileSwitchOverlay::ProfileSwitchOverlay(QWidget* parent)
    : QWidget(parent, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The bar appears without taking the activation from the application in use.
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFixedSize(380, 54);
  auto* lay = new QHBoxLayout(this);
  lay->setContentsMargins(18, 0, 18, 0);
  _label = new QLabel(this);
  _label->setAlignment(Qt::AlignCenter);
  QFont f(FONT(), 12);
  f.setWeight(QFont::DemiBold);
  _label->setFont(f);
  _label->setStyleSheet(QStringLiteral("color: #ffffff; background: transparent;"));
  lay->addWidget(_label);
  _hide_timer.setSingleShot(true);
  connect(&_hide_timer, &QTimer::timeout, this, &QWidget::hide);
}

void ProfileSwitchOverlay::show_switch(const QString& name, int duration_ms) {
  _label->setText(QStringLiteral("Switched to ") + name);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    // Centred, 18 px below the top edge: on a screen 1920 wide at x 0, (1920 - 380) / 2 gives x
    // 770.
    move(g.x() + (g.width() - width()) / 2, g.y() + 18);
  }
  show();
  raise();
  // A negative duration counts as 0, so the bar hides as soon as the event loop runs again.
  _hide_timer.start(std::max(0, duration_ms));
}

void ProfileSwitchOverlay::paintEvent(QPaintEvent* event) {
  (void)event;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath path;
  // One pixel of inset leaves room for the 1.5 px outline, which would otherwise be cut at the
  // window's edge.
  path.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 14, 14);
  p.fillPath(path, QColor(20, 20, 24, 235));
  p.setPen(QPen(QColor(ACCENT), 1.5));
  p.drawPath(path);
}

}  // namespace ostrel
