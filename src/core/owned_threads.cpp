#include "core/owned_threads.h"

#include "core/quit_clock.h"
#include "core/wait_limits.h"

#include <chrono>

namespace ostrel {

void OwnedThreads::start(std::function<void()> body) {
  std::lock_guard<std::mutex> l(_m);
  for (auto it = _jobs.begin(); it != _jobs.end();) {
    if (it->ended->load()) {
      it->thread.join();  // past its body: returns at once
      it = _jobs.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  _jobs.push_back({std::thread([body = std::move(body), ended] {
                     body();
                     ended->store(true);
                   }),
                   ended});
}

void OwnedThreads::join_all() {
  std::vector<Job> all;
  {
    std::lock_guard<std::mutex> l(_m);
    all.swap(_jobs);
  }
  for (Job& job : all) {
    if (_quit_clock_running()) {
      // At quit, within what is left of quit's time: a job that is still inside a call nothing
      // can cut short runs on to the end of the process.
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(_quit_wait_ms(kMaxWaitMs));
      while (!job.ended->load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!job.ended->load()) {
        std::shared_ptr<std::atomic<bool>> ended = job.ended;
        _quit_leave_behind(QStringLiteral("a background job"), [ended] { return !ended->load(); });
        new std::thread(std::move(job.thread));  // never destroyed while it may run
        continue;
      }
    }
    job.thread.join();
  }
}

int OwnedThreads::count() const {
  std::lock_guard<std::mutex> l(_m);
  return static_cast<int>(_jobs.size());
}

int OwnedThreads::running() const {
  std::lock_guard<std::mutex> l(_m);
  int n = 0;
  for (const Job& job : _jobs) n += job.ended->load() ? 0 : 1;
  return n;
}

}  // namespace ostrel
