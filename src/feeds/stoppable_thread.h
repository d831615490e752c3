#pragma once
// A feed's worker thread that loops until stopped, with pauses a stop cuts short, and the
// owner's keeping of stopped workers that are still inside a tool run or a request: a stop
// never waits for them on the window's thread; they stay owned until they end and are joined
// at quit, never destroyed while they run. A stop also gives up the worker's blocking calls
// under way (web requests, service waits, tool runs: core/cancel_flag.h), so a worker stopped
// inside one ends soon, not at that call's time-out.
#include "core/cancel_flag.h"

#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

class StoppableThread : public QThread {
  Q_OBJECT
 public:
  using QThread::QThread;
  // Ends the loop after the current pass; a pause, web request or service wait under way ends
  // at once. Any thread.
  void stop();
  bool running() const { return _running.load(); }

 protected:
  // The worker's loop, run on its thread with the stop's cancel flag current.
  virtual void loop() = 0;
  // Waits `seconds` unless stopped first; false once stopped.
  bool pause(double seconds);

 private:
  void run() final;

  CancelFlag _cancel;
  std::atomic<bool> _running{true};
  std::mutex _m;
  std::condition_variable _wake;
};

class StoppedThreads {
 public:
  ~StoppedThreads() { join_all(); }
  // Disconnects the worker's signals from `receiver` and stops it without waiting; one still
  // running is kept here (and let go at a later retire once it has ended).
  void retire(std::unique_ptr<StoppableThread> worker, QObject* receiver);
  void join_all();
  int count() const { return static_cast<int>(_workers.size()); }

 private:
  std::vector<std::unique_ptr<StoppableThread>> _workers;
};

}  // namespace ostrel
