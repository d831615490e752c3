#pragma once
// A benchmark's goals: each figure is printed beside its goal, and the exit status says whether
// every goal was met. The machines these run on are shared and noisy, so a goal counts as
// missed only beyond its tolerance (kTolerance unless the goal states its own): a busy machine
// does not turn a met goal into a failure, a real regression still fails `make bench`.
#include <cmath>
#include <cstdio>
#include <string>

namespace ostrel::bench {

// How far beyond its goal a figure may land before the goal counts as missed (0.25: 25 %).
inline constexpr double kTolerance = 0.25;

class Goals {
 public:
  // Lower is better: met while figure <= goal * (1 + tolerance).
  bool at_most(const std::string& what, double figure, double goal, const char* unit,
               double tolerance = kTolerance) {
    const bool ok = std::isfinite(figure) && figure <= goal * (1.0 + tolerance);
    report(what, figure, "<", goal, unit, tolerance, ok);
    return ok;
  }
  // Higher is better: met while figure >= goal * (1 - tolerance).
  bool at_least(const std::string& what, double figure, double goal, const char* unit,
                double tolerance = kTolerance) {
    const bool ok = std::isfinite(figure) && figure >= goal * (1.0 - tolerance);
    report(what, figure, ">=", goal, unit, tolerance, ok);
    return ok;
  }
  // A measurement that could not be made (a peer that never started, a step that failed)
  // fails the run: a goal that was not measured is not met.
  void not_measured(const std::string& what) {
    ++_missed;
    std::printf("goal %s: NOT MEASURED\n", what.c_str());
    std::fflush(stdout);
  }
  int missed() const { return _missed; }
  // The summary line, and the status for main() to return.
  int finish() const {
    std::printf("goals: %d met, %d missed (tolerance %.0f %% unless stated)\n", _met, _missed, kTolerance * 100);
    std::fflush(stdout);
    return _missed == 0 ? 0 : 1;
  }

 private:
  void report(const std::string& what, double figure, const char* rel, double goal, const char* unit,
              double tolerance, bool ok) {
    ok ? ++_met : ++_missed;
    std::printf("goal %s: %.4g %s (goal %s %.4g %s, tolerance %.0f %%): %s\n", what.c_str(), figure, unit, rel, goal,
                unit, tolerance * 100, ok ? "met" : "MISSED");
    std::fflush(stdout);
  }
  int _met = 0;
  int _missed = 0;
};

}  // namespace ostrel::bench
