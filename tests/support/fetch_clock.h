#pragma once
// The clock of every memory of failed fetches that has none of its own (core/fetch_failures.h),
// stepped by the test for the object's life: a wait of ten minutes passes at once.
#include "core/fetch_failures.h"

#include <atomic>
#include <memory>

namespace ostrel::test {

class FetchClock {
 public:
  FetchClock() {
    auto now = _now;
    _set_fetch_failures_clock_for_tests([now] { return now->load(); });
  }
  ~FetchClock() { _set_fetch_failures_clock_for_tests({}); }
  FetchClock(const FetchClock&) = delete;
  FetchClock& operator=(const FetchClock&) = delete;
  void advance(qint64 ms) { *_now += ms; }

 private:
  std::shared_ptr<std::atomic<qint64>> _now = std::make_shared<std::atomic<qint64>>(1'000'000'000);
};

}  // namespace ostrel::test
