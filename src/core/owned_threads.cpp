#include "core/owned_threads.h"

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
  for (Job& job : all) job.thread.join();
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
