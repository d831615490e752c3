#include "macros/service_steps/service_macro_steps.h"

#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/service_steps/condition_evaluator.h"
#include "macros/service_steps/service_step_executor.h"

namespace ostrel {

namespace {
QString text_of(const Json& step, const char* key) {
  if (!step.is_object()) return QString();
  auto it = step.find(key);
  return it == step.end() ? QString() : json_to_qstring(*it);
}
}  // namespace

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

void ServiceMacroSteps::execute_step(const Json& step) {
  if (!step.is_object()) return;
  const QString type = text_of(step, "type");
  if (type == QLatin1String("ha_service")) {
    _execute_ha_step(step);
  } else if (type == QLatin1String("discord")) {
    _execute_discord_step(step);
  } else if (type == QLatin1String("obs")) {
    _execute_obs_step(step);
  } else if (type == QLatin1String("spotify")) {
    _execute_spotify_step(step);
  } else if (type == QLatin1String("api_call")) {
    const QString method = step.contains("method") ? text_of(step, "method") : QStringLiteral("GET");
    _execute_api_call(method, text_of(step, "url"), text_of(step, "headers"), text_of(step, "body"),
                      _api_call_timeout(step));
  }
}

void ServiceMacroSteps::release_step(const Json& step) {
  if (step.is_object()) _execute_discord_release(step);
}

bool ServiceMacroSteps::evaluate_condition(const Json& step) { return _evaluate_condition(step); }

void _install_service_macro_steps() { _register_macro_service_steps(std::make_shared<ServiceMacroSteps>()); }

}  // namespace ostrel
