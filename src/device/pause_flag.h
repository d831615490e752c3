#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ostrel {

// While set, the read loop stays off the port and command writes are dropped. Every holder
// (a transfer owner, the reader's own screen-capture receive) sets and clears it for itself;
// the link stays paused until the last holder has cleared, so one holder finishing never
// hands the port back while another still owns it. Setting waits for a command write that
// already passed its pause test, so no such write can land inside a holder's bytes.
class PauseFlag {
 public:
  // `on_set` runs on the setter's thread after each set (the reader wakes from its wait on the
  // port, so it waits for the clear instead).
  explicit PauseFlag(std::mutex& write_lock, std::function<void()> on_set = {})
      : _write_lock(write_lock), _on_set(std::move(on_set)) {}
  void set();
  void clear();  // a clear without a matching set does nothing
  bool is_set() const { return _holders.load() > 0; }
  explicit operator bool() const { return is_set(); }
  int holders() const { return _holders.load(); }
  // Blocks while the flag is set, until the last holder clears or `give_up` answers true;
  // give_up is asked again after each wake_waiters().
  void wait_cleared(const std::function<bool()>& give_up);
  void wake_waiters();

 private:
  std::mutex& _write_lock;
  std::function<void()> _on_set;
  std::atomic<int> _holders{0};
  std::mutex _wait_mutex;
  std::condition_variable _cleared;
};

}  // namespace ostrel
