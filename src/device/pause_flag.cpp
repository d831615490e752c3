#include "device/pause_flag.h"

namespace ostrel {

void PauseFlag::set() {
  {
    std::lock_guard<std::mutex> lk(_write_lock);
    _holders.fetch_add(1);
  }
  if (_on_set) _on_set();
}

void PauseFlag::clear() {
  int cur = _holders.load();
  while (cur > 0 && !_holders.compare_exchange_weak(cur, cur - 1)) {
  }
  if (cur == 1) wake_waiters();
}

void PauseFlag::wait_cleared(const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lk(_wait_mutex);
  _cleared.wait(lk, [&] { return !is_set() || (give_up && give_up()); });
}

void PauseFlag::wake_waiters() {
  // Taken so a waiter between its test and its sleep cannot miss the wake.
  { std::lock_guard<std::mutex> lk(_wait_mutex); }
  _cleared.notify_all();
}

}  // namespace ostrel
