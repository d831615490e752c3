/*
 * Plugin threads put lines into a bounded queue, and one thread takes them out and hands them to
 * the writer with a minimum gap between attempts. The mutex guards the queue, the stop flag and
 * the drop count, and the condition variable wakes the thread for a new line or a stop.
 */
#include "plugins/wdata_pacer.h"

#include "core/log.h"

#include <QThread>

#include <chrono>

namespace ostrel {

namespace {
using Clock = std::chrono::steady_clock;
}

WDataPacer::WDataPacer(Writer writer, double min_gap, size_t capacity)
    : _writer(std::move(writer)), _gap(min_gap), _capacity(capacity == 0 ? 1 : capacity) {}

WDataPacer::~WDataPacer() { stop(); }

void WDataPacer::start() {
  std::lock_guard<std::mutex> l(_m);
  // Since stop() never clears _stop, a stopped pacer cannot be started again.
  if (_thread || _stop) return;
  _thread.reset(QThread::create([this] { loop(); }));
  _thread->setObjectName(QStringLiteral("WDataPacer"));
  _thread->start();
}

bool WDataPacer::put(const QString& line) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (_stop) return false;
    if (_q.size() >= _capacity) {
      _q.pop_front();
      ++_dropped;
    }
    _q.push_back(line);
  }
  _cv.notify_one();
  return true;
}

void WDataPacer::stop() {
  {
    std::lock_guard<std::mutex> l(_m);
    _stop = true;
    _q.clear();
  }
  _cv.notify_all();
  // Joined outside the lock, because loop() must take _m again before it can see _stop and return.
  if (_thread) {
    _thread->wait();
    _thread.reset();
  }
}

size_t WDataPacer::waiting() const {
  std::lock_guard<std::mutex> l(_m);
  return _q.size();
}

uint64_t WDataPacer::dropped() const {
  std::lock_guard<std::mutex> l(_m);
  return _dropped;
}

bool WDataPacer::running() const {
  std::lock_guard<std::mutex> l(_m);
  return _thread && !_stop;
}

void WDataPacer::loop() {
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(_gap));
  Clock::time_point last{};
  bool first = true;
  std::unique_lock<std::mutex> l(_m);
  for (;;) {
    _cv.wait(l, [this] { return _stop || !_q.empty(); });
    if (_stop) return;
    // Once taken out, the line no longer counts as waiting and newer lines cannot push it out.
    QString line = std::move(_q.front());
    _q.pop_front();
    if (!first) {
      // A stop ends the wait at once; nothing else does.
      if (_cv.wait_until(l, last + gap, [this] { return _stop; })) return;
    }
    // The writer runs unlocked, so a slow write does not hold up put().
    l.unlock();
    last = Clock::now();  // the attempt's time: the spacing counts from one attempt to the next
    run_contained([&] { _writer(line); }, QStringLiteral("widget data write"));
    first = false;
    l.lock();
  }
}

}  // namespace ostrel
