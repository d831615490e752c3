#pragma once
// One run of a macro: a thread that performs the steps in order with their delays, condition
// skips and interruption between steps. Several runners may run at once.
#include "core/json.h"
#include "macros/macro_step.h"
#include "macros/run_stop.h"

#include <QPointer>
#include <QThread>

#include <functional>
#include <mutex>
#include <vector>

namespace ostrel {

class MacroRunner : public QThread {
  Q_OBJECT

 public:
  explicit MacroRunner(std::vector<Json> steps, QObject* parent = nullptr);
  // Convenience: the steps of a JSON array (anything else gives no steps).
  explicit MacroRunner(const Json& steps, QObject* parent = nullptr);

  const std::vector<Json>& steps() const { return _steps; }

  // Before start(): the run first readies the service clients its steps use
  // (_prime_service_clients, with the settings store opened on its thread); a stop meanwhile
  // ends the run before its first step.
  void prime_services_first() { _prime_services = true; }
  // Before start(): runs on the run's thread before each push-to-talk or push-to-mute step it
  // performs (the executor makes such a step wait for the releases queued before the run).
  void set_before_hold_step(std::function<void()> hook) { _before_hold_step = std::move(hook); }

  // Quit: asks the run to stop before its next step, like requestInterruption(), and also
  // cuts the waits of the step in progress short. Any thread.
  void stop_now();

  // Runs `then` once the run has gone past step `index`: performed it, skipped it or ended.
  // When it already has, `then` runs at once on the calling thread; otherwise it is queued to
  // `context`'s thread at that moment (and dropped if `context` is gone by then).
  void after_step(int index, QObject* context, std::function<void()> then);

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
  // Marks every step up to `index` as gone past and hands their waiters on.
  void _pass(int index);

  struct StepWaiter {
    int index;
    QPointer<QObject> context;
    std::function<void()> then;
  };
  std::vector<Json> _steps;
  bool _prime_services = false;
  std::function<void()> _before_hold_step;
  RunStop _stop;
  std::mutex _progress_lock;
  int _passed = -1;  // the highest step index the run has gone past
  std::vector<StepWaiter> _waiters;
};

}  // namespace ostrel
