#pragma once
// A latest-value worker: per key (a slider index, or a target) at most one job waits, a newer
// job replaces an unsent one, and one thread per key runs whatever is newest once the previous
// call is done. A thread ends after an idle wait with nothing to do, so still sliders cost nothing.
// The worker owns its threads: an ended one is joined by the next submit, the rest at
// shutdown.
#include "core/log.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

template <class Job, class Key = int>
class _CoalescingWorker {
 public:
  // A derived worker must shut down in its own destructor if its jobs may still run then.
  virtual ~_CoalescingWorker() { shutdown(); }

  // Queues `job` for `idx` and returns at once.
  void _enqueue(const Key& idx, Job job) {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> lock(_lock);
      if (_stopping) return;
      ended.swap(_ended);
      _pending[idx] = std::move(job);
      auto& ev = _events[idx];
      if (!ev) ev = std::make_shared<Event>();
      ev->set = true;
      ev->cv.notify_all();
      if (!_threads.count(idx)) {
        ++_live;
        // The new thread waits for this lock before it looks at anything.
        _threads[idx] = std::thread([this, idx] { _loop(idx); });
      }
    }
    for (auto& t : ended) t.join();
  }

  // Quit: drops waiting jobs, wakes every thread and waits (up to `wait_ms`) for those in a
  // call to finish it; then joins every thread. False when a call outlasted `wait_ms` (it
  // was still waited for: each is bounded by its own time-out). Later submits are ignored.
  bool shutdown(int wait_ms = 6000) {
    std::vector<std::thread> all;
    bool in_time = false;
    {
      std::unique_lock<std::mutex> lock(_lock);
      _stopping = true;
      _pending.clear();
      for (auto& e : _events) e.second->cv.notify_all();
      in_time = _done.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return _live == 0; });
      all.swap(_ended);
      for (auto& t : _threads) all.push_back(std::move(t.second));
      _threads.clear();
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
    return in_time;
  }

  // How long an index's thread waits for work before it ends (seconds).
  void set_idle_timeout(double s) {
    std::lock_guard<std::mutex> lock(_lock);
    _idle_s = s;
  }

  // Threads alive now (for tests and diagnostics).
  int live_threads() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _live;
  }
  // No job waits and none runs.
  bool idle() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _pending.empty() && _running == 0;
  }
  bool has_thread(const Key& idx) const {
    std::lock_guard<std::mutex> lock(_lock);
    return _threads.count(idx) != 0;
  }

 protected:
  virtual void _run_job(const Job& job) = 0;

 private:
  struct Event {
    bool set = false;
    std::condition_variable cv;
  };

  void _loop(Key idx) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(_lock);
        std::shared_ptr<Event> ev = _events[idx];
        const auto idle = std::chrono::duration<double>(_idle_s);
        ev->cv.wait_for(lock, idle, [&] { return ev->set || _stopping; });
        // The test and the removal happen under one lock, so a submit either set the event
        // before it (this thread goes on) or finds no thread and starts a new one.
        if (!ev->set || _stopping) {
          _leave(idx);
          return;
        }
        ev->set = false;
        auto it = _pending.find(idx);
        if (it == _pending.end()) continue;
        job = std::move(it->second);
        _pending.erase(it);
        ++_running;
      }
      run_contained([&] { _run_job(job); }, QStringLiteral("latest-value job"));
      std::lock_guard<std::mutex> lock(_lock);
      --_running;
    }
  }

  // Called with the lock held by a thread on its way out: after this it touches nothing.
  void _leave(const Key& idx) {
    auto it = _threads.find(idx);
    if (it != _threads.end()) {  // shutdown may have taken the handle already
      _ended.push_back(std::move(it->second));
      _threads.erase(it);
    }
    _events.erase(idx);
    --_live;
    _done.notify_all();
  }

  mutable std::mutex _lock;
  std::map<Key, Job> _pending;
  std::map<Key, std::shared_ptr<Event>> _events;
  std::map<Key, std::thread> _threads;  // the running thread of each key
  std::vector<std::thread> _ended;      // threads that left, still to be joined
  std::condition_variable _done;
  int _live = 0;
  int _running = 0;  // jobs taken and not yet finished
  bool _stopping = false;
  double _idle_s = 2.0;
};

}  // namespace ostrel
