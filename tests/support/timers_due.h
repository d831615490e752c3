#pragma once
// A marker for "a timer the program started has had its turn", for the checks that something
// did NOT happen (no poll, no restart, no upload) and for what starts a set time after a
// cause: the timers of one thread fire in the order they fall due, so once timers of the same
// intervals, started afterwards and one after another, have fired, the program's chain (a
// single shot, then the timer it starts) has fired as well, however slow the machine. A pause
// would only hope so.
#include "support/test_env.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <initializer_list>
#include <vector>

namespace ostrel::test {

// Runs the event loop until single shots of `intervals_ms`, each started when the one before
// it fired, have all fired; false when they had not within the deadline.
inline bool timers_due_after(std::initializer_list<int> intervals_ms) {
  QObject context;  // takes the chain's timers with it if the wait gives up
  const std::vector<int> chain(intervals_ms);
  size_t next = 0;
  bool done = false;
  std::function<void()> step = [&] {
    if (next == chain.size()) {
      done = true;
      return;
    }
    // Twice the interval: a coarse timer of the dialog's may fall due up to 5 % late.
    QTimer::singleShot(2 * chain[next++], Qt::PreciseTimer, &context, step);
  };
  step();
  return wait_until([&] { return done; }, 10000);
}

}  // namespace ostrel::test
