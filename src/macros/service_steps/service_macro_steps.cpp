/*
 * Routes each macro step by its type to the matching executor function, and conditions to the
 * evaluator. prime passes the settings to the client getters ahead of time, so that the executors
 * can later ask for a client without any settings. An HTTP step uses no cached client and so has
 * nothing to prime.
 */
#include "macros/service_steps/service_macro_steps.h"

#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/service_steps/condition_evaluator.h"
#include "macros/service_steps/service_step_executor.h"

namespace ostrel {

// The returned clients are dropped on purpose: the calls matter for what the getters cache.
void ServiceMacroSteps::prime(const QString& step_type, QSettings& settings) {
  if (step_type == QLatin1String("ha_service")) {
    _get_ha_client(&settings);
  } else if (step_type == QLatin1String("discord")) {
    _get_discord_client(&settings);
  } else if (step_type == QLatin1String("obs")) {
    _get_obs_client(&settings);
  } else if (step_type == QLatin1String("spotify")) {
    _get_spotify_client(&settings);
  }
}

void ServiceMacroSteps::execute_step(const MacroStep& step) {
  // A step not backed by a JSON object is ignored, here and on release.
  if (!step.raw.is_object()) return;
  const QString& type = step.type;
  if (type == QLatin1String("ha_service")) {
    _execute_ha_step(step);
  } else if (type == QLatin1String("discord")) {
    _execute_discord_step(step);
  } else if (type == QLatin1String("obs")) {
    _execute_obs_step(step);
  } else if (type == QLatin1String("spotify")) {
    _execute_spotify_step(step);
  } else if (type == QLatin1String("api_call")) {
    _execute_api_call(step.method, step.url, step.headers, step.body, step.timeout);
  }
}

void ServiceMacroSteps::release_step(const MacroStep& step) {
  // No type check is needed for the effect: the release acts only on the two push actions and
  // ignores other discord_action values.
  if (step.raw.is_object()) _execute_discord_release(step);
}

bool ServiceMacroSteps::evaluate_condition(const MacroStep& step) { return _evaluate_condition(step); }

void _install_service_macro_steps() { _register_macro_service_steps(std::make_shared<ServiceMacroSteps>()); }

}  // namespace ostrel
