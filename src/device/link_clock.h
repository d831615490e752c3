#pragma once
// Monotonic time and sleeping for the device link. The governor and the transfers read time
// through this so tests can drive them with a fake clock instead of waiting for real.
#include <memory>

namespace ostrel {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // Monotonic seconds; only differences matter.
  virtual double now() const = 0;
  virtual void sleep(double seconds) = 0;
};

// The real steady clock; sleeping blocks the calling thread.
class SteadyLinkClock : public LinkClock {
 public:
  double now() const override;
  void sleep(double seconds) override;
};

// The process-wide real clock.
std::shared_ptr<LinkClock> steady_link_clock();

}  // namespace ostrel
