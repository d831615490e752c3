#pragma once
// The small thread-safe pieces of a device reader's state: the transfer lock, the pause
// flag and the browse mailbox's text fields.
#include <QString>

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

// A text field written on one thread and taken on another.
class GuardedText {
 public:
  QString get() const;
  void set(const QString& value);
  // Returns the value and leaves the field empty.
  QString take();
  GuardedText& operator=(const QString& value) {
    set(value);
    return *this;
  }

 private:
  mutable std::mutex _mutex;
  QString _value;
};

}  // namespace ostrel
