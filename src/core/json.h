#pragma once
// One JSON type for the whole program: keeps member order, keeps 21.0 apart from 21,
// and writes non-ASCII text as itself.
#include <nlohmann/json.hpp>
#include <QString>
#include <string>

namespace ostrel {

using Json = nlohmann::ordered_json;

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString to_q(const std::string& s) { return QString::fromStdString(s); }

// Text of a JSON value as the stores use it: strings as themselves, other scalars as their
// JSON text, null as empty.
QString json_to_qstring(const Json& v);

// Parse without throwing; `ok` tells whether the text was valid JSON.
Json json_parse(const std::string& text, bool* ok = nullptr);

// Indent-2 text exactly as the configuration files are written (no trailing newline).
std::string json_dump_pretty(const Json& v);

}  // namespace ostrel
