#include "device/pause_flag.h"

namespace ostrel {

void PauseFlag::set() {
  std::lock_guard<std::mutex> lk(_write_lock);
  _holders.fetch_add(1);
}

void PauseFlag::clear() {
  int cur = _holders.load();
  while (cur > 0 && !_holders.compare_exchange_weak(cur, cur - 1)) {
  }
}

}  // namespace ostrel
