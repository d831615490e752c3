// How long a condition step holds up its macro: the process kinds walk the whole process
// list once per evaluation; the clock kinds should cost next to nothing.
#include "macros/service_steps/condition_evaluator.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ostrel;

namespace {
void run(const char* label, const Json& step, int rounds) {
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    QElapsedTimer t;
    t.start();
    (void)_evaluate_condition(step);
    us.push_back(t.nsecsElapsed() / 1000.0);
  }
  std::sort(us.begin(), us.end());
  std::printf("%-28s median %9.1f us   p95 %9.1f us   (%d rounds)\n", label, us[us.size() / 2],
              us[us.size() * 95 / 100], rounds);
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  run("app_running", Json{{"condition", "app_running"}, {"value", "bash"}}, 200);
  run("process_count_gt", Json{{"condition", "process_count_gt"}, {"value", "bash"}, {"value2", "1"}}, 200);
  run("time_between", Json{{"condition", "time_between"}, {"value", "09:00"}, {"value2", "17:00"}}, 2000);
  run("day_of_week", Json{{"condition", "day_of_week"}, {"value", "mon, tue, fri"}}, 2000);
  run("unknown kind", Json{{"condition", "nothing"}}, 2000);
  return 0;
}
