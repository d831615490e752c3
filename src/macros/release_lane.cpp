#include "macros/release_lane.h"

#include "core/log.h"
#include "macros/macro_service_steps.h"
#include "core/quit_clock.h"

#include <chrono>

namespace ostrel {

ReleaseLane::ReleaseLane(Release release) : _release(std::move(release)) {
  if (!_release) {
    _release = [](const Json& step) {
      if (auto svc = _macro_service_steps()) svc->release_step(step);
    };
  }
}

ReleaseLane::~ReleaseLane() { shutdown(0); }

bool ReleaseLane::push(std::vector<Json> steps) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (_closed) return false;
    _jobs.push_back(std::move(steps));
    ++_queued;
    if (!_thread.joinable()) {
      _ended = false;
      _thread = std::thread([this] {
        loop();
        std::lock_guard<std::mutex> done(_m);
        _ended = true;
        _cv.notify_all();
      });
    }
  }
  _cv.notify_all();
  return true;
}

uint64_t ReleaseLane::queued() const {
  std::lock_guard<std::mutex> l(_m);
  return _queued;
}

int ReleaseLane::pending() const {
  std::lock_guard<std::mutex> l(_m);
  return static_cast<int>(_queued - _done);
}

void ReleaseLane::wait_done(uint64_t upto, const std::function<bool()>& give_up) const {
  std::unique_lock<std::mutex> l(_m);
  ++_waiting;
  while (_done < upto && !_stopping) {
    if (give_up && give_up()) break;
    _cv.wait_for(l, CANCEL_POLL);
  }
  --_waiting;
}

int ReleaseLane::waiting_runs() const {
  std::lock_guard<std::mutex> l(_m);
  return _waiting;
}

void ReleaseLane::loop() {
  // Every exchange of a release ends early once the flag is raised (quit past its bound).
  CancelScope scope(_cancel);
  std::unique_lock<std::mutex> l(_m);
  for (;;) {
    _cv.wait(l, [this] { return _stopping || !_jobs.empty(); });
    if (_jobs.empty()) return;
    std::vector<Json> steps = std::move(_jobs.front());
    _jobs.pop_front();
    l.unlock();
    for (const Json& step : steps) run_contained([&] { _release(step); }, QStringLiteral("Discord release"));
    l.lock();
    ++_done;
    _cv.notify_all();
  }
}

bool ReleaseLane::shutdown(int wait_ms) {
  std::thread t;
  bool all = false;
  {
    std::unique_lock<std::mutex> l(_m);
    _closed = true;
    all = _cv.wait_for(l, std::chrono::milliseconds(std::max(0, wait_ms)), [this] { return _done >= _queued; });
    _stopping = true;
    // What did not run in time is dropped; the one in progress ends at its next wait.
    _done += _jobs.size();
    _jobs.clear();
    t = std::move(_thread);
  }
  _cancel.raise();
  _cv.notify_all();
  if (!t.joinable()) return all;
  if (_quit_clock_running()) {
    // A release that does not end at its cancel flag (within a poll) is not waited for past
    // quit's time; the thread then runs on to the end of the process.
    std::unique_lock<std::mutex> l(_m);
    if (!_cv.wait_for(l, std::chrono::milliseconds(_quit_wait_ms(1000)), [this] { return _ended; })) {
      l.unlock();
      _quit_leave_behind(QStringLiteral("a push-to-talk release"));
      new std::thread(std::move(t));  // never destroyed while it may run
      return false;
    }
  }
  t.join();
  return all;
}

}  // namespace ostrel
