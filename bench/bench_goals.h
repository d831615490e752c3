#pragma once
// A benchmark's goals: each figure is printed beside its goal, and the exit status says whether
// every goal was met. The machines these run on are shared and noisy, so a goal counts as
// missed only beyond its tolerance (kTolerance unless the goal states its own): a busy machine
// does not turn a met goal into a failure, a real regression still fails `make bench`.
// No goal rests on one sample. A figure of many samples is judged on its median (or a high
// percentile); a figure that one moment can decide (a maximum, such as the longest stall, or
// one run's own figure, such as a start or a quit) is judged on the best of up to kRuns runs
// (at_most_best_of): one preemption on a shared machine makes one run's maximum, a real
// regression shows in every run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include <unistd.h>

namespace ostrel::bench {

// How far beyond its goal a figure may land before the goal counts as missed (0.25: 25 %).
inline constexpr double kTolerance = 0.25;
// The most runs a figure of one moment is measured in before its goal counts as missed.
inline constexpr int kRuns = 3;

// One run's figure, and the goal it is held to in that run (a goal may depend on what the same
// run measured, such as the machine's own floor).
struct RunFigure {
  double figure = NAN;  // NaN: the run could not measure it
  double goal = NAN;
};

// A run that only a fresh process can make again (a start, a first opening that fills a cache):
// the benchmark runs itself once more in a child process, which measures and prints its figures
// as "FIGURE\t<name>\t<value>" lines, and the parent judges them.
inline bool is_child_run() { return std::getenv("OSTREL_BENCH_CHILD_RUN") != nullptr; }
inline void print_figure(const std::string& name, double value) {
  std::printf("FIGURE\t%s\t%.6g\n", name.c_str(), value);
  std::fflush(stdout);
}
// Runs this program once in a child (its output passed on) and returns the figures it printed;
// `ok` tells whether it ended with status 0.
inline std::map<std::string, double> figures_of_a_child_run(bool* ok) {
  std::map<std::string, double> out;
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  *ok = false;
  if (n <= 0) return out;
  self[n] = 0;
  const std::string command = "OSTREL_BENCH_CHILD_RUN=1 '" + std::string(self) + "'";
  FILE* child = popen(command.c_str(), "r");
  if (!child) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, child)) {
    std::string text(line);
    if (text.rfind("FIGURE\t", 0) != 0) {
      std::fputs(line, stdout);
      continue;
    }
    std::istringstream fields(text.substr(7));
    std::string name, value;
    if (std::getline(fields, name, '\t') && std::getline(fields, value)) out[name] = std::strtod(value.c_str(), nullptr);
  }
  std::fflush(stdout);
  *ok = pclose(child) == 0;
  return out;
}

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
  // Lower is better, for a figure of one moment: `run` measures it once; runs go on until one
  // meets its goal or `runs` were made, and the goal is judged on the best of them (the lowest
  // figure against its goal). Every run's figure is printed. The best run's figure, or NaN when
  // no run measured, goes to `best` when given.
  bool at_most_best_of(const std::string& what, const std::function<RunFigure()>& run, const char* unit,
                       int runs = kRuns, double tolerance = kTolerance, double* best = nullptr) {
    return best_of(what, run, unit, runs, tolerance, true, best);
  }
  // The same with one goal for every run.
  bool at_most_best_of(const std::string& what, const std::function<double()>& run, double goal, const char* unit,
                       int runs = kRuns, double tolerance = kTolerance) {
    return best_of(
        what, [&] { return RunFigure{run(), goal}; }, unit, runs, tolerance, true, nullptr);
  }
  // The same, when the first run was made already (`first`, its figure); `again` makes another.
  bool at_most_best_of(const std::string& what, double first, const std::function<double()>& again, double goal,
                       const char* unit, int runs = kRuns, double tolerance = kTolerance) {
    bool made = false;
    return at_most_best_of(
        what,
        [&] {
          if (made) return again();
          made = true;
          return first;
        },
        goal, unit, runs, tolerance);
  }
  // Higher is better, for a figure of one run (a throughput), judged likewise on the best run.
  bool at_least_best_of(const std::string& what, const std::function<double()>& run, double goal, const char* unit,
                        int runs = kRuns, double tolerance = kTolerance) {
    return best_of(
        what, [&] { return RunFigure{run(), goal}; }, unit, runs, tolerance, false, nullptr);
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
  bool best_of(const std::string& what, const std::function<RunFigure()>& run, const char* unit, int runs,
               double tolerance, bool lower_is_better, double* best) {
    auto meets = [&](const RunFigure& r) {
      return lower_is_better ? r.figure <= r.goal * (1.0 + tolerance) : r.figure >= r.goal * (1.0 - tolerance);
    };
    // How far a run's figure is from its goal, the better the lower.
    auto distance = [&](const RunFigure& r) { return lower_is_better ? r.figure / r.goal : r.goal / r.figure; };
    RunFigure chosen;
    std::string figures;
    for (int k = 0; k < std::max(1, runs); ++k) {
      const RunFigure r = run();
      char text[64];
      std::snprintf(text, sizeof text, "%s%.4g", figures.empty() ? "" : ", ", r.figure);
      figures += text;
      if (!std::isfinite(r.figure) || !std::isfinite(r.goal) || r.goal <= 0 || (!lower_is_better && r.figure <= 0))
        continue;
      if (!std::isfinite(chosen.figure) || distance(r) < distance(chosen)) chosen = r;
      if (meets(chosen)) break;
    }
    if (best) *best = chosen.figure;
    if (!std::isfinite(chosen.figure)) {
      not_measured(what + " (runs: " + figures + ")");
      return false;
    }
    const std::string named = what + ", best of runs " + figures;
    return lower_is_better ? at_most(named, chosen.figure, chosen.goal, unit, tolerance)
                           : at_least(named, chosen.figure, chosen.goal, unit, tolerance);
  }

  int _met = 0;
  int _missed = 0;
};

}  // namespace ostrel::bench
