/*
 * Builds the recording bar and blinks its dot with a timer that is started and stopped together
 * with the display. The elapsed time is not measured here: it arrives through update_time,
 * independently of the blinking.
 */
#include "macros/recording_overlay.h"

#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <cstdio>

namespace ostrel {

RecordingOverlay::RecordingOverlay(OverlayTimerFactory timers) : _FloatingOverlay(RED, 420, std::move(timers)) {
  _dot = make_dot(this, QString());
  _label = make_title(this, QStringLiteral("Recording...  0.0s"), OVERLAY_TEXT);
  _hint = new QLabel(QStringLiteral("F9 to stop"), this);
  _hint->setFont(QFont(FONT(), 11));
  _hint->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(OVERLAY_HINT));
  _stop = make_stop_button();
  row()->addWidget(_dot);
  row()->addWidget(_label);
  row()->addStretch();
  row()->addWidget(_hint);
  row()->addWidget(_stop);
  _blink_timer = make_timer(false);
  connect(_blink_timer, &OverlayTimer::timeout, this, &RecordingOverlay::blink);
}

void RecordingOverlay::start_display() {
  // Each timeout flips the dot once, so a full bright and dark cycle takes about a second.
  _blink_timer->start(500);
  _FloatingOverlay::start_display();
}

void RecordingOverlay::stop_display() {
  _blink_timer->stop();
  _FloatingOverlay::stop_display();
}

void RecordingOverlay::update_time(double elapsed) {
  char buf[64];
  // An elapsed time of 12.34 is shown as 12.3s; the size limit cuts off an overlong number instead
  // of overrunning the buffer.
  std::snprintf(buf, sizeof buf, "%.1f", elapsed);
  _label->setText(QStringLiteral("Recording...  %1s").arg(QString::fromLatin1(buf)));
}

QString RecordingOverlay::text() const { return _label->text(); }
QString RecordingOverlay::hint() const { return _hint->text(); }

void RecordingOverlay::blink() {
  // The flag starts true, so the first blink turns the dot dark. Stopping does not reset it.
  _blink_on = !_blink_on;
  _dot_color = _blink_on ? RED : QStringLiteral("#661a17");
  color_dot(_dot, _dot_color);
}

}  // namespace ostrel
