#pragma once
// What the macro engine needs of the service integrations: priming the cached clients before
// a run, the service and HTTP steps, the Discord release of held steps and the condition
// test. The service-integration code registers its implementation at start-up; while none is
// registered those steps are logged as failed and the run goes on, and conditions read false.
#include "macros/macro_step.h"

#include <QSettings>
#include <QString>
#include <memory>

namespace ostrel {

class MacroServiceSteps {
 public:
  virtual ~MacroServiceSteps() = default;
  // Builds or refreshes the cached client of one service: `step_type` is "ha_service",
  // "discord", "obs" or "spotify". Runs on a macro run's own thread before its first step,
  // possibly for several runs at once, so the cache it fills must take concurrent callers.
  virtual void prime(const QString& step_type, QSettings& settings) = 0;
  // Runs one "ha_service", "discord", "obs", "spotify" or "api_call" step on a runner thread.
  virtual void execute_step(const MacroStep& step) = 0;
  // The release half of a held push-to-talk or push-to-mute step (GUI thread).
  virtual void release_step(const MacroStep& step) = 0;
  // True when a "condition" step is met, after its negate; never throws.
  virtual bool evaluate_condition(const MacroStep& step) = 0;
};

// Installs (or, with null, removes) the implementation. Thread-safe.
void _register_macro_service_steps(std::shared_ptr<MacroServiceSteps> impl);
std::shared_ptr<MacroServiceSteps> _macro_service_steps();

}  // namespace ostrel
