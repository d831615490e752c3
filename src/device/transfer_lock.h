#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel {

// The lock one port owner holds for a whole transfer. Waiting has a time limit, and anyone
// may ask whether it is held without blocking. Like a plain lock it may be released by a
// thread other than the one that took it.
class TransferLock {
 public:
  // True when obtained within `timeout_s` seconds.
  bool acquire(double timeout_s);
  void release();
  bool locked() const { return _held.load(); }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::atomic<bool> _held{false};
};

}  // namespace ostrel
