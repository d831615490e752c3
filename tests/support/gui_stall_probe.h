#pragma once
// Measures how long the GUI thread stops answering: a timer on that thread ticks every few
// milliseconds and records how late each tick ran. A test holds the window's thread to a
// coarse bound while something outside hangs; the benchmarks report the figures.
//
// The time the thread stood ready while the machine gave it no processor is not counted: that
// is the machine's load, not the program holding its thread (on a quiet machine it is nil; on
// one running three times as many busy threads as it has cores it reaches seconds).
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace ostrel::test {

// The coarse bound of tests that hold the window's thread while something outside hangs: the
// faults it catches held the thread for a whole time-out (seconds), while a heavily loaded
// machine alone can hold it for a few hundred milliseconds. The benchmark has the figures.
inline constexpr qint64 kStallBoundMs = 1000;

class GuiStallProbe : public QObject {
 public:
  explicit GuiStallProbe(int interval_ms = 5, QObject* parent = nullptr) : QObject(parent), _interval(interval_ms) {
    _timer.setTimerType(Qt::PreciseTimer);
    _timer.setInterval(interval_ms);
    QObject::connect(&_timer, &QTimer::timeout, this, [this] { _tick(); });
  }

  // Starts (or restarts) measuring from now; the GUI thread must run the event loop.
  void start() {
    _late_ms.clear();
    _clock.start();
    _last = 0;
    _last_ready_ns = ready_ns();
    _timer.start();
  }
  void stop() { _timer.stop(); }

  // The longest time the GUI thread did not answer, beyond the tick interval (ms).
  qint64 longest_ms() const { return _late_ms.empty() ? 0 : *std::max_element(_late_ms.begin(), _late_ms.end()); }
  // Ticks seen since start(): zero means the event loop never ran.
  int ticks() const { return static_cast<int>(_late_ms.size()); }
  // The q-quantile (0..1) of the lateness of the ticks (ms).
  qint64 quantile_ms(double q) const {
    if (_late_ms.empty()) return 0;
    std::vector<qint64> v = _late_ms;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
  }

 private:
  // How long the calling thread has waited, ready to run, for a processor (ns); 0 where the
  // kernel does not tell.
  static qint64 ready_ns() {
    FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
    if (!f) return 0;
    unsigned long long on_cpu = 0, waiting = 0;
    const int n = std::fscanf(f, "%llu %llu", &on_cpu, &waiting);
    std::fclose(f);
    return n == 2 ? static_cast<qint64>(waiting) : 0;
  }

  void _tick() {
    const qint64 now = _clock.elapsed();
    const qint64 ready = ready_ns();
    const qint64 starved_ms = std::max<qint64>(0, ready - _last_ready_ns) / 1000000;
    _late_ms.push_back(std::max<qint64>(0, now - _last - _interval - starved_ms));
    _last = now;
    _last_ready_ns = ready;
  }

  int _interval;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _last = 0;
  qint64 _last_ready_ns = 0;
  std::vector<qint64> _late_ms;
};

}  // namespace ostrel::test
