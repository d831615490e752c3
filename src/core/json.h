#pragma once
// One JSON type for the whole program: keeps member order, keeps 21.0 apart from 21,
// and writes non-ASCII text as itself.
//
// Every reader below takes any JSON value and never throws: a value that is not an object
// has no members, and a value of the wrong type gives the caller's fallback. Callers differ
// in how loosely they read numbers (files written by hand hold "12" where 12 was meant;
// replies from services do not), so the numeric readers say which values they take.
#include "core/json_fwd.h"

#include <nlohmann/json.hpp>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

namespace ostrel {

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString to_q(const std::string& s) { return QString::fromStdString(s); }

// How deep arrays and objects may nest in a parsed text. The library copies, compares and
// writes a document by recursion, one call per level, so a text from outside nested 100,000
// deep would overflow the stack wherever its document is copied or written out; refused here,
// no document anywhere is deeper than this.
inline constexpr int kJsonMaxDepth = 512;

// Every JSON text the program reads goes through these two. They never throw: `ok` tells
// whether the text was valid JSON nested at most kJsonMaxDepth deep, and `error`, when asked
// for, says why not (the parser's own message, or the nesting's). A refused text gives null.
Json json_parse(const std::string& text, bool* ok = nullptr, std::string* error = nullptr);
Json json_parse_range(const char* begin, const char* end, bool* ok = nullptr, std::string* error = nullptr);
// The message of a text refused for its nesting.
std::string json_depth_error();

// Indent-2 text exactly as the configuration files are written (no trailing newline).
std::string json_dump_pretty(const Json& v);

// ---- Values ----

// Text of a JSON value as the stores use it: strings as themselves, other scalars as their
// JSON text, null as empty.
QString json_to_qstring(const Json& v);

// A value that must be text: anything else gives `def`.
QString json_string_value(const Json& v, const QString& def = QString());

// A stored list: an array gives its elements (strings as themselves, any other element as
// its JSON text); null and "" give no elements; text holding a JSON array gives that
// array's elements; any other value gives a one-element list of its text.
QStringList json_to_qstring_list(const Json& v);

// Which values a numeric reader takes; each level takes what the ones before it take.
enum class JsonNumber {
  Integer,     // JSON numbers written without a fraction (5, not 5.0)
  Number,      // any JSON number
  Text,        // also text holding a number, blanks around it allowed ("12", " 3.5 ")
  TextOrBool,  // also true and false, as 1 and 0
};

// A finite number, or nothing when the value is not one at the given level.
std::optional<double> json_to_number(const Json& v, JsonNumber accept = JsonNumber::Text);
// A whole number: fractions are cut toward zero and values beyond the range held at its end.
std::optional<long long> json_to_int64(const Json& v, JsonNumber accept = JsonNumber::Text);
// As json_to_int64, held within the range of int; `def` when the value is not a number.
int json_to_int(const Json& v, int def, JsonNumber accept = JsonNumber::Text);

// ---- Members ----

// The member `key`, or nullptr when `obj` is not an object or has no such member.
const Json* json_member(const Json& obj, const char* key);

// A member as text by json_to_qstring; `def` when it is absent or null.
QString json_text(const Json& obj, const char* key, const QString& def = QString());
// A member that must be text; `def` for anything else (absent, null, a number).
QString json_string(const Json& obj, const char* key, const QString& def = QString());
// A member that must be true or false; `def` for anything else.
bool json_bool(const Json& obj, const char* key, bool def = false);
// A member by the numeric readers above; absent members read like values of the wrong type.
std::optional<double> json_number(const Json& obj, const char* key, JsonNumber accept = JsonNumber::Text);
long long json_int64(const Json& obj, const char* key, long long def, JsonNumber accept = JsonNumber::Text);
int json_int(const Json& obj, const char* key, int def, JsonNumber accept = JsonNumber::Text);

}  // namespace ostrel
