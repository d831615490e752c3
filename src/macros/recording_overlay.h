#pragma once
// The bar shown while the macro recorder runs: a blinking dot, the time recorded so far, the
// F9 hint and a stop button.
#include "macros/floating_overlay.h"

class QLabel;
class QPushButton;

namespace ostrel {

class RecordingOverlay : public _FloatingOverlay {
  Q_OBJECT

 public:
  explicit RecordingOverlay(OverlayTimerFactory timers = {});

  void start_display() override;
  void stop_display() override;
  // Shows the seconds recorded so far with one decimal; connected to the recorder's tick.
  void update_time(double elapsed);

  QString text() const;
  QString hint() const;
  // The dot's colour, "" before the first blink.
  QString dot_color() const { return _dot_color; }
  QPushButton* stop_button() const { return _stop; }

 private:
  void blink();

  QWidget* _dot = nullptr;
  QLabel* _label = nullptr;
  QLabel* _hint = nullptr;
  QPushButton* _stop = nullptr;
  OverlayTimer* _blink_timer = nullptr;
  bool _blink_on = true;
  QString _dot_color;
};

}  // namespace ostrel
