#pragma once
// The global keyboard and mouse listeners beneath the macro recorder, one implementation per
// platform (macro_recorder_linux.cpp, macro_recorder_win.cpp, macro_recorder_mac.cpp).
// Internal to the macros area.
#include "macros/recorder_keys.h"

#include <QString>
#include <memory>

namespace ostrel::recorder_platform {

// What the listeners report to. Called on the listener threads (and, for motion, possibly on
// the recorder thread); each call returns false when that listener must stop.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool key(bool press, const ListenerKey& key) = 0;
  virtual bool button(bool press, int x, int y, const QString& button) = 0;
  virtual bool motion(int dx, int dy) = 0;
};

class Listeners {
 public:
  virtual ~Listeners() = default;
  // Starts the keyboard listener, then the mouse listener, neither suppressing input. Throws
  // std::runtime_error with the reason when one cannot start, after stopping one that did.
  virtual void start(Sink& sink) = 0;
  // Sets up relative motion capture; false when the platform cannot.
  virtual bool start_motion(Sink& sink) = 0;
  // Takes and dispatches waiting motion messages (recorder thread).
  virtual void pump_motion() = 0;
  virtual void stop_motion() = 0;
  // Stops the keyboard listener and waits up to 2 s for it, then the same for the mouse
  // listener. Never throws.
  virtual void stop() = 0;
};

// The listeners of this platform, or nothing where it has no global listening facility.
std::unique_ptr<Listeners> make_listeners();

}  // namespace ostrel::recorder_platform
