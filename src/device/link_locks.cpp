/*
 * Holds what the link's threads coordinate through: a transfer lock with a timed wait, a counted
 * pause flag and a guarded string.
 */
#include "device/link_locks.h"

namespace ostrel {

bool TransferLock::acquire(double timeout_s) {
  const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(timeout_s < 0 ? 0 : timeout_s));
  std::unique_lock<std::mutex> lk(_mutex);
  // A time-out of zero still takes a free lock, as the condition is tested before waiting.
  if (!_cv.wait_for(lk, limit, [this] { return !_held.load(); })) return false;
  _held.store(true);
  return true;
}

void TransferLock::release() {
  {
    std::lock_guard<std::mutex> lk(_mutex);
    // Releasing a free lock changes nothing and wakes no one.
    if (!_held.exchange(false)) return;
  }
  _cv.notify_one();
}

void PauseFlag::set() {
  std::lock_guard<std::mutex> lk(_write_lock);
  _holders.fetch_add(1);
}

void PauseFlag::clear() {
  int cur = _holders.load();
  // Retries when another thread changed the count, and stops at zero.
  while (cur > 0 && !_holders.compare_exchange_weak(cur, cur - 1)) {
  }
}

QString GuardedText::get() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _value;
}

void GuardedText::set(const QString& value) {
  std::lock_guard<std::mutex> lk(_mutex);
  _value = value;
}

QString GuardedText::take() {
  std::lock_guard<std::mutex> lk(_mutex);
  QString v;
  v.swap(_value);
  return v;
}

}  // namespace ostrel
