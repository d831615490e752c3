#pragma once
// One run of a macro: a thread that performs the steps in order with their delays, condition
// skips and interruption between steps. Several runners may run at once.
#include "core/json.h"
#include "macros/macro_step.h"
#include "macros/run_stop.h"

#include <QThread>
#include <vector>

namespace ostrel {

class MacroRunner : public QThread {
  Q_OBJECT

 public:
  explicit MacroRunner(std::vector<Json> steps, QObject* parent = nullptr);
  // Convenience: the steps of a JSON array (anything else gives no steps).
  explicit MacroRunner(const Json& steps, QObject* parent = nullptr);

  const std::vector<Json>& steps() const { return _steps; }

  // Quit: asks the run to stop before its next step, like requestInterruption(), and also
  // cuts the waits of the step in progress short. Any thread.
  void stop_now();

  // Performs one non-condition step on the calling thread; throws what the step throws.
  static void _perform_step(const MacroStep& step);
  // The next index after a condition step at `i` evaluated to `met`; -1 ends the run.
  static int _next_after_condition(const MacroStep& step, int i, bool met);

 signals:
  void step_started(int index);

 protected:
  void run() override;

 private:
  void run_steps();
  std::vector<Json> _steps;
  RunStop _stop;
};

}  // namespace ostrel
