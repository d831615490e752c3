#pragma once
// The token-bucket write governor of one device link. Command lines and transfer chunks
// draw from the same bucket so the device's input buffer never overflows.
#include "device/link_clock.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel {

class WriteGovernor {
 public:
  static constexpr int kRate = 56000;    // bytes per second
  static constexpr int kBurst = 6144;    // bucket size in bytes
  static constexpr double kMaxWait = 0.5;
  static constexpr double kSilenceAfter = 1.5;
  static constexpr double kSilencePenalty = 0.040;

  explicit WriteGovernor(std::shared_ptr<LinkClock> clock = steady_link_clock());

  // Blocks as long as the bucket requires before `nbytes` are written.
  void pace(int nbytes);
  // The read loop calls this whenever bytes arrive: the silence rule looks at it.
  void note_rx();

  // State, for the reader's fields and for tests.
  double tokens() const;
  double last() const;
  double last_rx() const { return _last_rx.load(); }
  int rate() const { return _rate; }
  int burst() const { return _burst; }
  LinkClock& clock() const { return *_clock; }

 private:
  std::shared_ptr<LinkClock> _clock;
  const int _rate = kRate;
  const int _burst = kBurst;
  mutable std::mutex _mutex;  // guards the bucket; never held while sleeping
  double _tokens = kBurst;
  double _last;
  std::atomic<double> _last_rx;
};

}  // namespace ostrel
