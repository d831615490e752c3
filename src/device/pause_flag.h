#pragma once
#include <atomic>
#include <mutex>

namespace ostrel {

// While set, the read loop stays off the port and command writes are dropped. Every holder
// (a transfer owner, the reader's own screen-capture receive) sets and clears it for itself;
// the link stays paused until the last holder has cleared, so one holder finishing never
// hands the port back while another still owns it. Setting waits for a command write that
// already passed its pause test, so no such write can land inside a holder's bytes.
class PauseFlag {
 public:
  explicit PauseFlag(std::mutex& write_lock) : _write_lock(write_lock) {}
  void set();
  void clear();  // a clear without a matching set does nothing
  bool is_set() const { return _holders.load() > 0; }
  explicit operator bool() const { return is_set(); }
  int holders() const { return _holders.load(); }

 private:
  std::mutex& _write_lock;
  std::atomic<int> _holders{0};
};

}  // namespace ostrel
