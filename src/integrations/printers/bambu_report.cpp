/*
 * Keeps a small copy of a printer's "print" object and turns it into a status record.
 * _bambu_take_report copies the listed members of an MQTT message into a report the caller holds,
 * and _bambu_status_from_report later reads the same keys back out of it. The two are tied by
 * kBambuReportFields: a key that is not listed there does not reach the status. The remaining
 * functions write the request payloads. Nothing is stored between calls here.
 */
#include "integrations/printers/bambu_report.h"

#include "core/json.h"
#include "core/whole_number.h"

namespace ostrel {

PrinterStatus _bambu_status_from_report(const Json& report) {
  PrinterStatus st;
  // A fresh PrinterStatus has both layers at 0; resetting them lets to_json leave the keys out
  // while there is no report yet.
  st.current_layer.reset();
  st.total_layers.reset();
  if (!report.is_object() || report.empty()) return st;
  auto member_int = [&](const char* key) { return _printer_int(_printer_at(report, {key})); };
  const QString state = json_text(report, "gcode_state", QStringLiteral("IDLE")).toUpper();
  if (state == QLatin1String("RUNNING")) st.status = QStringLiteral("printing");
  else if (state == QLatin1String("PAUSE")) st.status = QStringLiteral("paused");
  else if (state == QLatin1String("FAILED")) st.status = QStringLiteral("error");
  else if (state == QLatin1String("FINISH")) st.status = QStringLiteral("complete");
  else st.status = QStringLiteral("idle");
  st.filename = json_text(report, "subtask_name");
  if (st.filename.isEmpty()) st.filename = json_text(report, "gcode_file");
  st.progress = member_int("mc_percent");
  const int remaining_min = member_int("mc_remaining_time");
  st.eta = _trunc_to_int(remaining_min * 60.0);
  // Elapsed time is estimated from the time left at an even pace: 25 percent with 30 minutes left
  // gives 1800 * 25 / 75 = 600 seconds. The bound below 100 keeps the divisor above zero.
  if (st.progress > 0 && st.progress < 100 && remaining_min > 0)
    st.elapsed = _trunc_to_int(remaining_min * 60.0 * st.progress / (100 - st.progress));
  st.hotend_temp = member_int("nozzle_temper");
  st.hotend_target = member_int("nozzle_target_temper");
  st.bed_temp = member_int("bed_temper");
  st.bed_target = member_int("bed_target_temper");
  st.current_layer = member_int("layer_num");
  st.total_layers = member_int("total_layer_num");
  return st;
}

// A new key read by the status must be added here too, and the count changed in the header as
// well.
const char* const kBambuReportFields[11] = {"gcode_state", "subtask_name", "gcode_file",
                                            "mc_percent", "mc_remaining_time", "nozzle_temper",
                                            "nozzle_target_temper", "bed_temper", "bed_target_temper",
                                            "layer_num", "total_layer_num"};

bool _bambu_take_report(Json& held, const QByteArray& payload, bool whole) {
  // Every member of "print" is looked at (whether it holds any decides whether the message
  // counts), but none is kept deeper than its own level: a message of a million nested members
  // costs its parse, never the memory of what it nests.
  static const JsonKeep shape = JsonKeep::object({{"print", JsonKeep::any(SIZE_MAX, JsonKeep::any(0))}});
  JsonLimits limits;
  limits.keep = &shape;
  bool ok = false;
  const Json msg = json_parse_limited(payload.constData(), payload.constData() + payload.size(), limits, &ok);
  const Json* p = json_member(msg, "print");
  if (!ok || !p || !p->is_object() || p->empty()) return false;
  // Reached after the message has been accepted, so a refused one leaves the held report as it
  // was.
  if (whole || !held.is_object()) held = Json::object();
  for (const char* key : kBambuReportFields) {
    const Json* v = json_member(*p, key);
    // When merging, a key missing from the message keeps its held value: a message with just
    // "mc_percent" changes the progress alone.
    if (!v) continue;
    held[key] = v->is_string() ? Json(json_cut_utf8(v->get_ref<const std::string&>(), kBambuTextBytes)) : *v;
  }
  return true;
}

QByteArray _bambu_print_command(const QString& command) {
  // The command goes through the JSON writer so no text can break out of its string.
  const std::string quoted = Json(to_std(command)).dump();
  return QByteArray(R"({"print": {"command": )") + QByteArray::fromStdString(quoted) + R"(, "sequence_id": "0"}})";
}

QByteArray _bambu_pushall_request() {
  return QByteArrayLiteral(R"({"pushing": {"sequence_id": "0", "command": "pushall"}})");
}

}  // namespace ostrel
