/*
 * Turns slider percentages into light.turn_on calls: submit queues a job under its slider's index,
 * and _run_job converts the percent once through light_field and sends the same field to each
 * entity in turn.
 */
#include "integrations/homeassistant/ha_worker.h"

#include "core/json.h"

#include <cmath>

namespace ostrel {

namespace {

// Hue (0-1 of a full turn) at full saturation and value, each channel's fraction x 255
// truncated.
Json hue_to_rgb(double h) {
  // The whole part of h * 6 picks the sector, the rest is the ramp: 0.5 gives sector 3 and f = 0,
  // so 0, 255, 255.
  const int i0 = static_cast<int>(h * 6.0);
  const double f = h * 6.0 - i0;
  const double q = 1.0 - f, t = f;
  double r = 0, g = 0, b = 0;
  // h = 1 gives 6, which wraps to sector 0: 100 percent is red, like 0.
  switch (i0 % 6) {
    case 0: r = 1; g = t; b = 0; break;
    case 1: r = q; g = 1; b = 0; break;
    case 2: r = 0; g = 1; b = t; break;
    case 3: r = 0; g = q; b = 1; break;
    case 4: r = t; g = 0; b = 1; break;
    default: r = 1; g = 0; b = q; break;
  }
  return Json::array({static_cast<int>(r * 255), static_cast<int>(g * 255), static_cast<int>(b * 255)});
}

}  // namespace

Json _HAWorker::light_field(const QString& control, int v) {
  if (control == QLatin1String("brightness")) return Json{{"brightness", static_cast<int>(v * 255.0 / 100.0)}};
  if (control == QLatin1String("color")) return Json{{"rgb_color", hue_to_rgb(v / 100.0)}};
  // Maps 0-100 onto 153-500; 50 gives 326.5, cut to 326.
  if (control == QLatin1String("color_temp"))
    return Json{{"color_temp", static_cast<int>(153 + v * 347.0 / 100.0)}};
  return Json();
}

void _HAWorker::submit(int idx, const QStringList& entities, const QString& control, int value,
                       std::shared_ptr<HomeAssistantClient> client) {
  _enqueue(idx, HaLightJob{entities, control, value, std::move(client)});
}

void _HAWorker::_run_job(const HaLightJob& job) {
  if (!job.client) return;
  const Json field = light_field(job.control, job.value);
  if (field.is_null()) return;
  for (const QString& entity : job.entities)
    job.client->call_service(QStringLiteral("light"), QStringLiteral("turn_on"), entity, field);
}

_HAWorker& _ha_worker() {
  static _HAWorker* w = new _HAWorker();
  return *w;
}

}  // namespace ostrel
