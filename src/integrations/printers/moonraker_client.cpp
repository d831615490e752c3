/*
 * Reads a printer's state with one HTTP query and sends pause and resume as empty posts.
 * get_status walks the reply by member paths, where a missing step gives null and so a 0, which
 * lets a partial reply still fill a status. The small helpers turn JSON values into bounded whole
 * numbers.
 */
#include "integrations/printers/moonraker_client.h"

#include "core/json.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
const Json& at(const Json& j, std::initializer_list<const char*> path) { return _printer_at(j, path); }
// Numbers keep their fraction here; anything else reads by the whole-number rule.
double real(const Json& v) { return v.is_number() ? v.get<double>() : _printer_int_or_zero(v); }
int num(const Json& v) {
  const double d = real(v);
  // Clamped before the cast, since converting a double outside the range of int is undefined; NaN
  // and infinity give 0.
  return std::isfinite(d) ? static_cast<int>(std::trunc(std::clamp(d, -2.0e9, 2.0e9))) : 0;
}
}  // namespace

MoonrakerClient::MoonrakerClient(const QString& host) : _base(_printer_base_url(host)) {}

std::pair<bool, QString> MoonrakerClient::check_connection() {
  return _http.check(_base + QStringLiteral("/server/info"), _base, 5.0);
}

PrinterStatus MoonrakerClient::get_status() {
  PrinterStatus st;
  Json body;
  // A failed request gives the default record, whose status is "idle".
  if (!_printer_json(
          _http.get(_base + QStringLiteral("/printer/objects/query?heater_bed&extruder&virtual_sdcard&print_stats"), 5.0),
          &body))
    return PrinterStatus();
  // A reference into body, as are those taken from it below, so body must stay alive and unchanged
  // while they are read.
  const Json& data = at(body, {"result", "status"});
  const Json& state_v = at(data, {"print_stats", "state"});
  const QString state = json_string_value(state_v, QStringLiteral("standby")).toLower();
  static const QStringList kept = {"printing", "paused", "error", "complete"};
  // States outside the four kept ones, such as "standby", are shown as idle.
  st.status = kept.contains(state) ? state : QStringLiteral("idle");
  const Json& fn = at(data, {"print_stats", "filename"});
  if (fn.is_string()) st.filename = to_q(fn.get<std::string>());
  // Scaled before truncating: 0.256 becomes 25, where truncating first would give 0 until the end.
  st.progress = num(real(at(data, {"virtual_sdcard", "progress"})) * 100.0);
  st.elapsed = num(at(data, {"print_stats", "total_duration"}));
  if (st.progress > 0 && st.elapsed > 0) {
    // 600 seconds at 25 percent gives a total of 2400, so 1800 remain.
    const double total = st.elapsed / (st.progress / 100.0);
    st.eta = num(std::max(0.0, total - st.elapsed));
  }
  st.hotend_temp = num(at(data, {"extruder", "temperature"}));
  st.hotend_target = num(at(data, {"extruder", "target"}));
  st.bed_temp = num(at(data, {"heater_bed", "temperature"}));
  st.bed_target = num(at(data, {"heater_bed", "target"}));
  st.current_layer = num(at(data, {"print_stats", "info", "current_layer"}));
  st.total_layers = num(at(data, {"print_stats", "info", "total_layer"}));
  return st;
}

void MoonrakerClient::pause() { _http.post(_base + QStringLiteral("/printer/print/pause"), QByteArray(), 5.0); }
void MoonrakerClient::resume() { _http.post(_base + QStringLiteral("/printer/print/resume"), QByteArray(), 5.0); }

}  // namespace ostrel
