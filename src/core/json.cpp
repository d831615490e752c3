#include "core/json.h"

namespace ostrel {

QString json_to_qstring(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

Json json_parse(const std::string& text, bool* ok) {
  Json out = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const bool good = !out.is_discarded();
  if (ok) *ok = good;
  return good ? out : Json();
}

std::string json_dump_pretty(const Json& v) {
  // Invalid UTF-8 in a value must not throw out of a save: replace it instead.
  return v.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace ostrel
