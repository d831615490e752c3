#pragma once
// Cancelling blocking work from outside. A CancelFlag is raised by the work's asker (a dialog
// that closes, a macro run told to stop) and, for every flag, by quit. A thread doing such work
// makes the flag its current one (CancelScope); the blocking calls below it (an HTTP request,
// a read from a service socket, a wait for a service client's lock or for the keyring) look at
// the calling thread's current flag and end early once it is raised, as if their time-out had
// come. On a thread without a current flag they behave as they always did.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace ostrel {

class CancelFlag {
 public:
  CancelFlag() : _raised(std::make_shared<std::atomic<bool>>(false)) {}
  void raise() const { _raised->store(true); }
  // True once raised, or once quit has begun.
  bool raised() const;

 private:
  std::shared_ptr<std::atomic<bool>> _raised;
};

// The calling thread's current flag, or null.
const CancelFlag* _current_cancel_flag();
// True when the calling thread has a current flag and it is raised.
bool _current_work_cancelled();

// Makes `flag` the calling thread's current flag for the scope's lifetime.
class CancelScope {
 public:
  explicit CancelScope(CancelFlag flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelFlag _flag;
  const CancelFlag* _previous;
};

// How often a cancellable wait looks at its flag.
inline constexpr std::chrono::milliseconds CANCEL_POLL{20};

// Locks `m` (a timed mutex); gives up, returning false, once the calling thread's work is
// cancelled while it waits.
template <class TimedMutex>
bool _lock_unless_cancelled(TimedMutex& m) {
  if (!_current_cancel_flag()) {
    m.lock();
    return true;
  }
  while (!m.try_lock_for(CANCEL_POLL)) {
    if (_current_work_cancelled()) return false;
  }
  return true;
}

// cv.wait_for(lock, timeout, pred), cut short once the calling thread's work is cancelled.
// Returns pred().
template <class Rep, class Period, class Pred>
bool _wait_unless_cancelled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            std::chrono::duration<Rep, Period> timeout, Pred pred) {
  if (!_current_cancel_flag()) return cv.wait_for(lock, timeout, pred);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  while (!pred()) {
    if (_current_work_cancelled()) return false;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const Clock::time_point slice = now + std::chrono::duration_cast<Clock::duration>(CANCEL_POLL);
    cv.wait_until(lock, slice < deadline ? slice : deadline);
  }
  return true;
}

}  // namespace ostrel
