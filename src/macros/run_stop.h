#pragma once
// The stop a macro run gets when the application quits (or the builder that test-runs it
// closes). Unlike the builder's stop request, which lets the running step and its delay
// finish, it also cuts short every wait of the step in progress (delays, key holds, typing
// intervals, timeline gaps, and through its cancel flag a web request or a service exchange),
// so that a run in a long step ends at once and its owner can join it.
#include "core/cancel_flag.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace ostrel {

class RunStop {
 public:
  void stop();
  bool stopped() const;
  // Sleeps `ms` milliseconds or until stop(); true when stopped.
  bool sleep_ms(double ms);
  // Raised by stop().
  const CancelFlag& cancel_flag() const { return _cancel; }

 private:
  CancelFlag _cancel;
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _stopped = false;
};

// The stop of the run on the calling thread; null outside a macro run.
RunStop* _current_run_stop();
// True when the calling thread belongs to a run that has been stopped.
bool _run_stopped();

// Makes `stop` (not null) the calling thread's run stop, and its flag the thread's cancel flag,
// for its lifetime.
class RunStopScope {
 public:
  explicit RunStopScope(RunStop* stop);
  ~RunStopScope();
  RunStopScope(const RunStopScope&) = delete;
  RunStopScope& operator=(const RunStopScope&) = delete;

 private:
  RunStop* _previous;
  CancelScope _cancel;
};

}  // namespace ostrel
