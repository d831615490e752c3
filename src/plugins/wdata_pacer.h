#pragma once
// The custom-widget line pacer: plugins on any thread put lines into a queue of at most 512
// without ever waiting (a full queue gives up its oldest line), and one thread, "WDataPacer",
// writes them to the deck no closer than 35 ms apart on a monotonic clock: the deck's
// receive buffer is small, whatever the number of plugins. Lines queued while the link is
// down wait and go to the next reader.
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace ostrel {

class WDataPacer {
 public:
  // Writes one line; the pacer drops it when there is no reader to write to.
  using Writer = std::function<void(const QString& line)>;
  static constexpr size_t kCapacity = 512;
  static constexpr double kMinGap = 0.035;  // _WDATA_MIN_GAP, seconds

  explicit WDataPacer(Writer writer, double min_gap = kMinGap, size_t capacity = kCapacity);
  ~WDataPacer();  // stop()
  WDataPacer(const WDataPacer&) = delete;
  WDataPacer& operator=(const WDataPacer&) = delete;

  // Starts the thread once; any thread.
  void start();
  // Queues without waiting; the oldest waiting line makes room. False once stopped.
  bool put(const QString& line);
  // Ends the thread (lines still waiting are dropped) and joins it.
  void stop();

  size_t waiting() const;
  uint64_t dropped() const;  // lines pushed out by newer ones
  bool running() const;

 private:
  void loop();

  Writer _writer;
  const double _gap;
  const size_t _capacity;
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::deque<QString> _q;
  bool _stop = false;
  uint64_t _dropped = 0;
  std::unique_ptr<QThread> _thread;
};

}  // namespace ostrel
