#pragma once
// The bar shown while the macro builder test-runs a macro: the step being run of the total and
// a stop button.
#include "macros/floating_overlay.h"

class QLabel;
class QPushButton;

namespace ostrel {

class TestRunOverlay : public _FloatingOverlay {
  Q_OBJECT

 public:
  explicit TestRunOverlay(int total_steps = 0, OverlayTimerFactory timers = {});

  // Shows the 0-based `step_idx` as a 1-based step of the total; connected to step_started.
  void update_step(int step_idx);

  QString text() const;
  QPushButton* stop_button() const { return _stop; }

 private:
  int _total = 0;
  QLabel* _label = nullptr;
  QPushButton* _stop = nullptr;
};

}  // namespace ostrel
