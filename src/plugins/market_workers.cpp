/*
 * Keeps a process-wide, mutex-guarded set of workers, which each joins on construction and leaves
 * on destruction, so that quit can reach them all.
 */
#include "plugins/market_workers.h"

#include <QDeadlineTimer>
#include <QSet>

#include <mutex>

namespace ostrel {

namespace {

struct Alive {
  std::mutex m;
  QSet<MarketWorker*> workers;
};
Alive& alive() {
  static Alive a;
  return a;
}

}  // namespace

MarketWorker::MarketWorker(QObject* parent) : QThread(parent) {
  std::lock_guard<std::mutex> l(alive().m);
  alive().workers.insert(this);
}

MarketWorker::~MarketWorker() {
  {
    std::lock_guard<std::mutex> l(alive().m);
    alive().workers.remove(this);
  }
}

bool _stop_market_workers(int wait_ms) {
  std::lock_guard<std::mutex> l(alive().m);
  for (MarketWorker* w : alive().workers) w->cancel();
  // One deadline for all: if the first takes 2000 of 3000 ms, the rest share 1000.
  QDeadlineTimer deadline(wait_ms);
  bool ok = true;
  // wait() stands before ok, so a failure skips no later worker.
  for (MarketWorker* w : alive().workers) ok = w->wait(deadline) && ok;
  return ok;
}

int _market_worker_count() {
  std::lock_guard<std::mutex> l(alive().m);
  return alive().workers.size();
}

}  // namespace ostrel
