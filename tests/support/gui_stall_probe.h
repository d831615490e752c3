#pragma once
// Measures how long the GUI thread stops answering: a timer on that thread ticks every few
// milliseconds and records how late each tick ran. A test holds the window's thread to a
// coarse bound while something outside hangs; the benchmarks report the figures.
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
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
  void _tick() {
    const qint64 now = _clock.elapsed();
    _late_ms.push_back(std::max<qint64>(0, now - _last - _interval));
    _last = now;
  }

  int _interval;
  QTimer _timer;
  QElapsedTimer _clock;
  qint64 _last = 0;
  std::vector<qint64> _late_ms;
};

}  // namespace ostrel::test
