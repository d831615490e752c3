#pragma once
// The background threads of one owner. Each job runs on a thread of its own; a thread that
// has ended is joined when the next job starts, and join_all() (quit, or the destructor)
// waits for the rest, so no thread outlives its owner and none is ever detached.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  ~OwnedThreads() { join_all(); }
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;

  // Joins the threads that have ended, then runs `body` on a new thread. Any thread but one
  // of these.
  void start(std::function<void()> body);
  // Waits for every thread. The owner first tells its jobs to end.
  void join_all();
  // Threads not yet joined, and those of them still running.
  int count() const;
  int running() const;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  mutable std::mutex _m;
  std::vector<Job> _jobs;
};

}  // namespace ostrel
