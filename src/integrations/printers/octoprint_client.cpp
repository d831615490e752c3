/*
 * Builds a printer's status from two required HTTP calls, one for the job and one for the
 * temperatures, and an optional third for the layers. Member paths that are missing or null read
 * as 0, so an idle printer still gives a full record. Pause and resume go to the job address as
 * the same command with a different action. The API key is handed to the HTTP helper once, in the
 * constructor.
 */
#include "integrations/printers/octoprint_client.h"

#include "core/json.h"

namespace ostrel {

OctoPrintClient::OctoPrintClient(const QString& host, const QString& api_key)
    : _base(_printer_base_url(host)), _http({{QByteArray("X-Api-Key"), api_key.toUtf8()}}) {}

std::pair<bool, QString> OctoPrintClient::check_connection() {
  return _http.check(_base + QStringLiteral("/api/version"), _base, 5.0);
}

// The text is searched for words and the first match wins, so the order of the tests counts: a
// text with both "printing" and "paused" reads as printing. "Pausing" is already paused, and
// "Operational" matches nothing and is idle.
QString OctoPrintClient::map_state(const QString& state) {
  const QString s = state.toLower();
  if (s.contains(QLatin1String("printing"))) return QStringLiteral("printing");
  if (s.contains(QLatin1String("paused")) || s.contains(QLatin1String("pausing"))) return QStringLiteral("paused");
  if (s.contains(QLatin1String("error"))) return QStringLiteral("error");
  if (s.contains(QLatin1String("finish")) || s.contains(QLatin1String("complete"))) return QStringLiteral("complete");
  return QStringLiteral("idle");
}

PrinterStatus OctoPrintClient::get_status() {
  PrinterStatus st;
  Json job, printer;
  if (!_printer_json(_http.get(_base + QStringLiteral("/api/job"), 5.0), &job)) return PrinterStatus();
  // Both replies are fetched before a field is filled, so a failure of either gives the plain
  // default record and not half a status.
  if (!_printer_json(_http.get(_base + QStringLiteral("/api/printer"), 5.0), &printer)) return PrinterStatus();

  const Json& state = _printer_at(job, {"state"});
  st.status = map_state(json_string_value(state));
  const Json& display = _printer_at(job, {"job", "file", "display"});
  const Json& name = _printer_at(job, {"job", "file", "name"});
  if (display.is_string()) st.filename = to_q(display.get<std::string>());
  else if (name.is_string()) st.filename = to_q(name.get<std::string>());
  // Truncated, not rounded: 42.9 percent shows as 42.
  st.progress = _printer_int_or_zero(_printer_at(job, {"progress", "completion"}));
  st.elapsed = _printer_int_or_zero(_printer_at(job, {"progress", "printTime"}));
  st.eta = _printer_int_or_zero(_printer_at(job, {"progress", "printTimeLeft"}));
  st.hotend_temp = _printer_int_or_zero(_printer_at(printer, {"temperature", "tool0", "actual"}));
  st.hotend_target = _printer_int_or_zero(_printer_at(printer, {"temperature", "tool0", "target"}));
  st.bed_temp = _printer_int_or_zero(_printer_at(printer, {"temperature", "bed", "actual"}));
  st.bed_target = _printer_int_or_zero(_printer_at(printer, {"temperature", "bed", "target"}));

  Json layers;
  // The layers come from a plugin that may not be installed; without its answer both stay at 0.
  if (_printer_json(_http.get(_base + QStringLiteral("/plugin/DisplayLayerProgress/values"), 3.0), &layers)) {
    const Json& cur = _printer_at(layers, {"layer", "current"});
    const Json& tot = _printer_at(layers, {"layer", "total"});
    // Before a print the plugin reports "-" and the like: those keep what we had.
    try {
      // Both numbers are read before either is stored, so a bad total cannot leave a new current
      // layer beside an old total.
      const int c = _printer_int(cur), t = _printer_int(tot);
      st.current_layer = c;
      st.total_layers = t;
    } catch (const PrinterError&) {
    }
  }
  return st;
}

// The action is named because the pause command without one toggles, and a repeated pause would
// then resume the print.
void OctoPrintClient::pause() {
  _http.post(_base + QStringLiteral("/api/job"), R"({"command": "pause", "action": "pause"})", 5.0);
}

void OctoPrintClient::resume() {
  _http.post(_base + QStringLiteral("/api/job"), R"({"command": "pause", "action": "resume"})", 5.0);
}

}  // namespace ostrel
