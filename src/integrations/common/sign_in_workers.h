#pragma once
// The sign-in workers of one service that are still alive. A sign-in outlives the dialog that
// started it (it deletes itself when its flow ends), so quit asks this list to cancel and wait
// for them before the application goes away.
#include <QDeadlineTimer>
#include <QSet>
#include <QThread>

#include <mutex>

namespace ostrel {

template <class Worker>
class SignInWorkers {
 public:
  // From the worker's constructor and destructor.
  void add(Worker* w) {
    std::lock_guard<std::mutex> l(_m);
    _workers.insert(w);
  }
  void remove(Worker* w) {
    std::lock_guard<std::mutex> l(_m);
    _workers.remove(w);
  }

  // Cancels every sign-in (Worker::cancel) and waits up to `wait_ms` in all for their
  // threads. The list stays locked meanwhile, so none is deleted under the wait.
  bool stop_all(int wait_ms) {
    std::lock_guard<std::mutex> l(_m);
    for (Worker* w : _workers) w->cancel();
    QDeadlineTimer deadline(wait_ms);
    bool ok = true;
    for (Worker* w : _workers) ok = w->wait(deadline) && ok;
    return ok;
  }

 private:
  std::mutex _m;
  QSet<Worker*> _workers;
};

}  // namespace ostrel
