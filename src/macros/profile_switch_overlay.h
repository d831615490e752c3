#pragma once
// A short notice that the active profile has been switched; it hides itself after a while.
#include "macros/floating_overlay.h"

class QLabel;

namespace ostrel {

class ProfileSwitchOverlay : public _FloatingOverlay {
  Q_OBJECT

 public:
  explicit ProfileSwitchOverlay(OverlayTimerFactory timers = {});

  // Shows "Switched to <name>" for `duration_ms`; a second call restarts the full duration.
  void show_switch(const QString& name, int duration_ms = 2000);

  QString text() const;

 private:
  QLabel* _label = nullptr;
  OverlayTimer* _hide_timer = nullptr;
};

}  // namespace ostrel
