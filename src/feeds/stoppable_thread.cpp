/*
 * Stops looping worker threads without blocking the caller: stop() clears the running flag, raises
 * the cancel flag and wakes a pause, while retired workers that still run are held until they end.
 */
#include "feeds/stoppable_thread.h"

#include <algorithm>
#include <chrono>

namespace ostrel {

void StoppableThread::stop() {
  {
    // The flag changes under the mutex that pause() holds while testing it; otherwise the wake-up
    // could fall between that test and the wait, and the pause would last its full time.
    std::lock_guard<std::mutex> lock(_m);
    _running.store(false);
  }
  _cancel.raise();
  _wake.notify_all();
}

void StoppableThread::run() {
  CancelScope scope(_cancel);
  loop();
}

bool StoppableThread::pause(double seconds) {
  std::unique_lock<std::mutex> lock(_m);
  _wake.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !_running.load(); });
  return _running.load();
}

void StoppedThreads::retire(std::unique_ptr<StoppableThread> worker, QObject* receiver) {
  // Workers that ended since the last retire go now; past their end, wait() returns at once.
  _workers.erase(std::remove_if(_workers.begin(), _workers.end(),
                                [](const auto& w) {
                                  if (!w->isFinished()) return false;
                                  w->wait();
                                  return true;
                                }),
                 _workers.end());
  if (!worker) return;
  QObject::disconnect(worker.get(), nullptr, receiver, nullptr);
  worker->stop();
  // A worker that has ended or never started is destroyed on return.
  if (worker->isFinished() || !worker->isRunning()) return;
  _workers.push_back(std::move(worker));
}

void StoppedThreads::join_all() {
  for (auto& w : _workers) w->wait();
  _workers.clear();
}

}  // namespace ostrel
