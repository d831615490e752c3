#include "core/json.h"

#include "core/json_truth.h"
#include "core/whole_number.h"

#include <climits>
#include <cmath>

namespace ostrel {

namespace {

// True once arrays and objects outside strings open more than `limit` deep. Exact for valid
// JSON; in a malformed text the count may be off, but the parser refuses that text anyway.
bool nests_deeper_than(const char* p, const char* end, int limit) {
  int depth = 0;
  bool in_string = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (in_string) {
      if (c == '\\') ++p;  // the escaped character, a quote included, is text
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string json_depth_error() {
  return "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

Json json_parse_range(const char* begin, const char* end, bool* ok, std::string* error) {
  if (ok) *ok = false;
  if (nests_deeper_than(begin, end, kJsonMaxDepth)) {
    if (error) *error = json_depth_error();
    return Json();
  }
  // The parser itself keeps its levels on the heap. The document is moved out, never copied.
  if (error) {
    try {
      Json out = Json::parse(begin, end);
      if (ok) *ok = true;
      error->clear();
      return out;
    } catch (const std::exception& e) {
      *error = e.what();
      return Json();
    }
  }
  Json out = Json::parse(begin, end, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return Json();
  if (ok) *ok = true;
  return out;
}

Json json_parse(const std::string& text, bool* ok, std::string* error) {
  return json_parse_range(text.data(), text.data() + text.size(), ok, error);
}

std::string json_dump_pretty(const Json& v) {
  // Invalid UTF-8 in a value must not throw out of a save: replace it instead.
  return v.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get<std::string>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

QString json_to_qstring(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  if (v.is_null()) return QString();
  return QString::fromStdString(v.dump());
}

QString json_string_value(const Json& v, const QString& def) {
  return v.is_string() ? QString::fromStdString(v.get<std::string>()) : def;
}

namespace {

// Strings as themselves; everything else, null included, as its JSON text.
QString element_text(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>());
  return QString::fromStdString(v.dump());
}

QStringList elements_of(const Json& arr) {
  QStringList out;
  for (const Json& e : arr) out << element_text(e);
  return out;
}

bool takes(JsonNumber accept, JsonNumber level) { return static_cast<int>(accept) >= static_cast<int>(level); }

}  // namespace

QStringList json_to_qstring_list(const Json& v) {
  if (v.is_array()) return elements_of(v);
  if (v.is_null()) return {};
  const QString text = element_text(v);
  if (text.isEmpty()) return {};
  bool ok = false;
  const Json parsed = json_parse(text.toStdString(), &ok);
  if (ok && parsed.is_array()) return elements_of(parsed);
  return {text};
}

std::optional<double> json_to_number(const Json& v, JsonNumber accept) {
  if (v.is_number_integer()) return v.get<double>();
  if (v.is_number_float()) {
    if (!takes(accept, JsonNumber::Number)) return std::nullopt;
    const double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
  }
  if (v.is_string() && takes(accept, JsonNumber::Text)) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
    return std::nullopt;
  }
  if (v.is_boolean() && takes(accept, JsonNumber::TextOrBool)) return v.get<bool>() ? 1.0 : 0.0;
  return std::nullopt;
}

std::optional<long long> json_to_int64(const Json& v, JsonNumber accept) {
  if (v.is_number_unsigned()) {
    const unsigned long long u = v.get<unsigned long long>();
    return u > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
  }
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string() && takes(accept, JsonNumber::Text)) {
    // Whole-number text first, so large values keep every digit.
    bool ok = false;
    const long long n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    if (ok) return n;
  }
  const auto d = json_to_number(v, accept);
  if (!d) return std::nullopt;
  return _trunc_to_int64(*d);
}

int json_to_int(const Json& v, int def, JsonNumber accept) {
  const auto n = json_to_int64(v, accept);
  if (!n) return def;
  if (*n > INT_MAX) return INT_MAX;
  if (*n < INT_MIN) return INT_MIN;
  return static_cast<int>(*n);
}

const Json* json_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

QString json_text(const Json& obj, const char* key, const QString& def) {
  const Json* v = json_member(obj, key);
  if (!v || v->is_null()) return def;
  return json_to_qstring(*v);
}

QString json_string(const Json& obj, const char* key, const QString& def) {
  const Json* v = json_member(obj, key);
  return v ? json_string_value(*v, def) : def;
}

bool json_bool(const Json& obj, const char* key, bool def) {
  const Json* v = json_member(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

std::optional<double> json_number(const Json& obj, const char* key, JsonNumber accept) {
  const Json* v = json_member(obj, key);
  return v ? json_to_number(*v, accept) : std::nullopt;
}

long long json_int64(const Json& obj, const char* key, long long def, JsonNumber accept) {
  const Json* v = json_member(obj, key);
  if (!v) return def;
  return json_to_int64(*v, accept).value_or(def);
}

int json_int(const Json& obj, const char* key, int def, JsonNumber accept) {
  const Json* v = json_member(obj, key);
  return v ? json_to_int(*v, def, accept) : def;
}

}  // namespace ostrel
