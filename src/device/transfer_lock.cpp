/*
 * A flag under a mutex and condition variable: acquire() waits for it to clear, and release()
 * clears it and wakes one waiter, or does nothing if it was not held.
 */
#include "device/transfer_lock.h"

#include "core/wait_limits.h"

namespace ostrel {

bool TransferLock::acquire(double timeout_s) {
  const auto limit = _wait_duration(timeout_s);
  std::unique_lock<std::mutex> lk(_mutex);
  if (!_cv.wait_for(lk, limit, [this] { return !_held.load(); })) return false;
  _held.store(true);
  return true;
}

void TransferLock::release() {
  {
    std::lock_guard<std::mutex> lk(_mutex);
    if (!_held.exchange(false)) return;
  }
  _cv.notify_one();
}

}  // namespace ostrel
