/*
 * Keeps a simulated time and a log of the requested sleeps under one mutex, so threads can share a
 * clock whose sleeps return at once.
 */
#pragma once
// A clock that only moves when slept on or advanced: governor arithmetic without waiting.
#include "device/link_clock.h"

#include <mutex>
#include <vector>

namespace ostrel::test {

class FakeLinkClock : public LinkClock {
 public:
  double now() const override {
    std::lock_guard<std::mutex> lk(_m);
    return _t;
  }
  void sleep(double s) override {
    std::lock_guard<std::mutex> lk(_m);
    // Zero and negative waits are logged too, though they do not move the time.
    _sleeps.push_back(s);
    if (s > 0) _t += s;
  }
  void advance(double s) {
    std::lock_guard<std::mutex> lk(_m);
    _t += s;
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> lk(_m);
    return _sleeps;
  }
  void clear_sleeps() {
    std::lock_guard<std::mutex> lk(_m);
    _sleeps.clear();
  }
  double slept() const {
    double sum = 0;
    // sleeps() hands out a copy made under the lock, so summing needs no lock.
    for (double s : sleeps()) sum += s;
    return sum;
  }

 private:
  mutable std::mutex _m;
  double _t = 1000.0;
  std::vector<double> _sleeps;
};

}  // namespace ostrel::test
