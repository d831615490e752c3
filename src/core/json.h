#pragma once
// One JSON type for the whole program: keeps member order, keeps 21.0 apart from 21,
// and writes non-ASCII text as itself.
//
// Every reader below takes any JSON value and never throws: a value that is not an object
// has no members, and a value of the wrong type gives the caller's fallback. Callers differ
// in how loosely they read numbers (files written by hand hold "12" where 12 was meant;
// replies from services do not), so the numeric readers say which values they take.
#include "core/json_fwd.h"
#include "core/json_map.h"

#include <nlohmann/json.hpp>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel {

inline std::string to_std(const QString& s) { return s.toStdString(); }
inline QString to_q(const std::string& s) { return QString::fromStdString(s); }

// How deep arrays and objects may nest in a parsed text. The library copies, compares and
// writes a document by recursion, one call per level, so a text from outside nested 100,000
// deep would overflow the stack wherever its document is copied or written out; refused here,
// no document anywhere is deeper than this.
inline constexpr int kJsonMaxDepth = 512;

// How much a parsed text may expand to: its values (every number, text, list and object kept
// counts one) and the memory they take, estimated from the sizes the library allocates. A
// 16 MB text of empty objects would otherwise take over 300 MB. Far beyond any answer of a
// service the program talks to and any store it writes.
inline constexpr std::size_t kJsonMaxValues = 1000000;
inline constexpr std::size_t kJsonMaxBytes = std::size_t(64) << 20;

// Which parts of a text a parse keeps. Services answer with far more than a feed shows, and
// what is not kept costs no memory: only the members a reader uses, and lists cut to the
// count it can use. A value of another kind than its shape names is not kept (a member is
// left out, an item of a list becomes null so that the items after it keep their place).
class JsonKeep {
 public:
  enum class Kind { Any, Scalar, Object, Array };
  // Everything; lists and objects here keep their first `max_items` items or members.
  static JsonKeep any(std::size_t max_items = SIZE_MAX);
  // A value of any kind; a list or an object here keeps its first `max_items` items or
  // members, each by `item` (what a reader takes in more than one kind, bounded all the same).
  static JsonKeep any(std::size_t max_items, const JsonKeep& item);
  // A number, text, true, false or null.
  static JsonKeep scalar();
  // An object of which only the named members are kept, each by its own shape.
  static JsonKeep object(std::initializer_list<std::pair<std::string, JsonKeep>> members);
  // A list of at most `max_items` items, each by `item`.
  static JsonKeep array(std::size_t max_items, const JsonKeep& item = any());
  // Everything, where an object keeps its first `max_items` members besides those whose names
  // `uncounted` takes: those are kept wherever they stand and are not counted (a store's own
  // keys, which a file holding any number of others must not push out).
  static JsonKeep any_besides(std::size_t max_items, bool (*uncounted)(std::string_view key));

  Kind kind() const { return _kind; }
  std::size_t max_items() const { return _max_items; }
  // The shape of member `key` of an object here, or nullptr when it is not kept.
  const JsonKeep* member(std::string_view key) const;
  const JsonKeep& item() const;
  // Whether member `key` of an object here counts toward `max_items`.
  bool counts(std::string_view key) const { return !_uncounted || !_uncounted(key); }

 private:
  Kind _kind = Kind::Any;
  std::size_t _max_items = SIZE_MAX;
  std::vector<std::pair<std::string, std::shared_ptr<const JsonKeep>>> _members;
  std::shared_ptr<const JsonKeep> _item;
  bool (*_uncounted)(std::string_view) = nullptr;
};

struct JsonLimits {
  std::size_t max_values = kJsonMaxValues;
  std::size_t max_bytes = kJsonMaxBytes;
  // Null: everything is kept.
  const JsonKeep* keep = nullptr;
  // Beyond a budget an answer is refused whole. A store instead keeps the items of its top
  // level that fit: an item that does not is left out, and the items after it are tried.
  bool drop_what_does_not_fit = false;
};

// What a parse kept and what it cost.
struct JsonParseReport {
  std::size_t values = 0;  // values kept
  std::size_t bytes = 0;   // the memory they take, estimated
  // Items and members left out by a count bound or, in a store, by a budget.
  std::size_t left_out = 0;
  std::size_t top_left_out = 0;  // of them, items of the top level
  unsigned long long key_probes = 0;  // members and index slots looked at to find keys
};

// Every JSON text the program reads goes through these. They never throw: `ok` tells whether
// the text was valid JSON nested at most kJsonMaxDepth deep and within its limits, and
// `error`, when asked for, says why not (the parser's own message, the nesting's or the
// budget's). A refused text gives null. The first two keep everything within the default
// budgets.
Json json_parse(const std::string& text, bool* ok = nullptr, std::string* error = nullptr);
Json json_parse_range(const char* begin, const char* end, bool* ok = nullptr, std::string* error = nullptr);
Json json_parse_limited(const char* begin, const char* end, const JsonLimits& limits, bool* ok = nullptr,
                        std::string* error = nullptr, JsonParseReport* report = nullptr);
// What a parse that keeps everything counts for a document: its values, the memory they take
// as the parse estimates it, and how deep it nests. A writer that holds a document to these
// before writing it knows that a reader within the same limits reads all of it back.
struct JsonCost {
  std::size_t values = 0;
  std::size_t bytes = 0;
  int depth = 0;
  JsonCost& operator+=(const JsonCost& o) {
    values += o.values;
    bytes += o.bytes;
    depth = std::max(depth, o.depth);
    return *this;
  }
  bool within(const JsonLimits& limits) const {
    return values <= limits.max_values && bytes <= limits.max_bytes && depth <= kJsonMaxDepth;
  }
};
// The whole document.
JsonCost json_cost(const Json& doc);
// One member of a document's top-level object: its key and its value (what leaving it out
// gives back).
JsonCost json_member_cost(std::string_view key, const Json& value);
// A top-level object of `members` members, less the members: its own slot and their table.
JsonCost json_object_frame_cost(std::size_t members);

// The message of a text refused for its nesting.
std::string json_depth_error();
// The message of a text refused for what it expands to.
std::string json_budget_error(const JsonLimits& limits);

// Indent-2 text exactly as the configuration files are written (no trailing newline).
std::string json_dump_pretty(const Json& v);

// `text` cut to at most `bytes` bytes, at the start of a character: what a reader keeps of a
// text from outside.
std::string json_cut_utf8(const std::string& text, std::size_t bytes);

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

// The first `max` items of a list, for reading a list from outside or from a store no further
// than its bound: `for (const Json& e : json_first(list, 50))`. A value that is not a list has
// no items.
struct JsonItems {
  Json::const_iterator first, last;
  Json::const_iterator begin() const { return first; }
  Json::const_iterator end() const { return last; }
};
JsonItems json_first(const Json& list, std::size_t max);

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
