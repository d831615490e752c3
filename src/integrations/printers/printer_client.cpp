/*
 * Holds what the printer clients share: the status as JSON, time formatting, and lenient reading
 * of JSON replies. The clients reach a member with _printer_at and pass the result to _printer_int
 * or _printer_int_or_zero, depending on whether a bad value should raise or count as 0.
 */
#include "integrations/printers/printer_client.h"

#include "core/whole_number.h"

#include <cmath>
#include <cstdio>

namespace ostrel {

Json PrinterStatus::to_json() const {
  Json j = {{"filename", to_std(filename)},
            {"progress", progress},
            {"status", to_std(status)},
            {"hotend_temp", hotend_temp},
            {"hotend_target", hotend_target},
            {"bed_temp", bed_temp},
            {"bed_target", bed_target},
            {"elapsed", elapsed},
            {"eta", eta}};
  // A layer of 0 is still written; only an absent one leaves its key out.
  if (current_layer) j["current_layer"] = *current_layer;
  if (total_layers) j["total_layers"] = *total_layers;
  return j;
}

QString _format_seconds(double seconds) {
  long long s = std::isfinite(seconds) ? _trunc_to_int64(seconds) : 0;
  if (s < 0) s = 0;
  // 3725 seconds gives 1:02:05, and 125 gives 2:05.
  const long long h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  char buf[48];
  if (h > 0)
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", h, m, sec);
  else
    std::snprintf(buf, sizeof buf, "%lld:%02lld", m, sec);
  return QString::fromLatin1(buf);
}

namespace {
int clamp_trunc(double d) {
  if (!std::isfinite(d)) throw PrinterError("not a finite number");
  return _trunc_to_int(d);
}
}  // namespace

// Returns a reference into j, or to one shared null value when a step fails. The caller must
// therefore keep j alive, and must not pass a temporary and hold on to the result.
const Json& _printer_at(const Json& j, std::initializer_list<const char*> path) {
  static const Json null_value;
  const Json* cur = &j;
  for (const char* k : path) {
    if (!cur->is_object()) return null_value;
    auto it = cur->find(k);
    if (it == cur->end()) return null_value;
    cur = &*it;
  }
  return *cur;
}

int _printer_int(const Json& v) {
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    const long long n = v.is_number_unsigned() ? static_cast<long long>(v.get<unsigned long long>()) : v.get<long long>();
    return clamp_trunc(static_cast<double>(n));
  }
  if (v.is_number()) return clamp_trunc(v.get<double>());
  if (v.is_string()) {
    bool ok = false;
    // Spaces around the number are allowed, so " 42.7 " gives 42. Text like "nan" parses too, but
    // clamp_trunc then raises.
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok) return clamp_trunc(d);
  }
  throw PrinterError("value is not a number: " + v.dump());
}

int _printer_int_or_zero(const Json& v) {
  try {
    return _printer_int(v);
  } catch (const PrinterError&) {
    return 0;
  }
}

QString _printer_base_url(const QString& host) {
  QString h = host;
  while (h.endsWith(QLatin1Char('/'))) h.chop(1);
  if (!h.startsWith(QLatin1String("http"))) h.prepend(QStringLiteral("http://"));
  return h;
}

}  // namespace ostrel
