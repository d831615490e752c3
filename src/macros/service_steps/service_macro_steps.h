#pragma once
// The macro engine's service steps and conditions over the cached integration clients. The
// start-up code calls _install_service_macro_steps() once; the main window registers its
// MacroHostState (macros/macro_host_state.h) for the device and profile conditions.
#include "macros/macro_service_steps.h"

namespace ostrel {

class ServiceMacroSteps : public MacroServiceSteps {
 public:
  void prime(const QString& step_type, QSettings& settings) override;
  void execute_step(const MacroStep& step) override;
  void release_step(const MacroStep& step) override;
  bool evaluate_condition(const MacroStep& step) override;
};

void _install_service_macro_steps();

}  // namespace ostrel
