/*
 * Owns fetch threads from start to end: adopt starts one, reap frees those that have finished, and
 * abort_and_join interrupts and waits for the rest.
 */
#include "feeds/fetch_thread.h"

#include <algorithm>

namespace ostrel {

FetchThreads::~FetchThreads() { abort_and_join(); }

void FetchThreads::adopt(FetchThread* thread) {
  // Let go only through `finished`, which is queued behind what the thread reported.
  _threads.emplace_back(thread);
  // Connected before start, so that a fetch which ends at once is still reaped.
  connect(thread, &QThread::finished, this, &FetchThreads::reap, Qt::QueuedConnection);
  thread->start();
}

void FetchThreads::reap() {
  _threads.erase(std::remove_if(_threads.begin(), _threads.end(),
                                [](const std::unique_ptr<FetchThread>& t) { return t->isFinished(); }),
                 _threads.end());
}

void FetchThreads::abort_and_join() {
  // All are asked before the first wait, so they wind down side by side.
  for (auto& t : _threads) t->requestInterruption();
  for (auto& t : _threads) t->wait();
  _threads.clear();
}

int FetchThreads::running() const {
  return static_cast<int>(std::count_if(_threads.begin(), _threads.end(),
                                        [](const std::unique_ptr<FetchThread>& t) { return t->isRunning(); }));
}

}  // namespace ostrel
