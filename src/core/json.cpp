#include "core/json.h"

#include "core/json_truth.h"
#include "core/whole_number.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace ostrel {

// ---- Shapes ----

JsonKeep JsonKeep::any(std::size_t max_items) {
  JsonKeep k;
  k._max_items = max_items;
  return k;
}

JsonKeep JsonKeep::any(std::size_t max_items, const JsonKeep& item) {
  JsonKeep k;
  k._max_items = max_items;
  k._item = std::make_shared<const JsonKeep>(item);
  return k;
}

JsonKeep JsonKeep::scalar() {
  JsonKeep k;
  k._kind = Kind::Scalar;
  return k;
}

JsonKeep JsonKeep::object(std::initializer_list<std::pair<std::string, JsonKeep>> members) {
  JsonKeep k;
  k._kind = Kind::Object;
  for (const auto& m : members) k._members.emplace_back(m.first, std::make_shared<const JsonKeep>(m.second));
  return k;
}

JsonKeep JsonKeep::array(std::size_t max_items, const JsonKeep& item) {
  JsonKeep k;
  k._kind = Kind::Array;
  k._max_items = max_items;
  k._item = std::make_shared<const JsonKeep>(item);
  return k;
}

JsonKeep JsonKeep::any_besides(std::size_t max_items, bool (*uncounted)(std::string_view)) {
  JsonKeep k;
  k._max_items = max_items;
  k._uncounted = uncounted;
  return k;
}

const JsonKeep* JsonKeep::member(std::string_view key) const {
  if (_kind == Kind::Any) return &item();
  if (_kind != Kind::Object) return nullptr;
  for (const auto& m : _members)
    if (m.first == key) return m.second.get();
  return nullptr;
}

const JsonKeep& JsonKeep::item() const {
  static const JsonKeep everything;
  return _item ? *_item : everything;
}

namespace {

// ---- The parse ----

// What the allocator hands out for a request of `n` bytes (glibc: a header word, 16-byte steps).
std::size_t block(std::size_t n) { return n == 0 ? 0 : std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t(15)); }

// Text longer than the short-string buffer lives in a block of its own.
std::size_t text_bytes(std::size_t len) { return len > 15 ? block(len + 1) : 0; }

using ArrayT = Json::array_t;
using ObjectT = Json::object_t;

// Builds the document from the parser's events, keeping only what its shape asks for and
// counting what it keeps. The parser itself keeps its levels on the heap; so does this.
class LimitedBuilder {
 public:
  LimitedBuilder(Json& root, const JsonLimits& limits, JsonParseReport& report)
      : _root(root), _limits(limits), _report(report) {}

  bool null() { return scalar(Json(nullptr), 0); }
  bool boolean(bool v) { return scalar(Json(v), 0); }
  bool number_integer(Json::number_integer_t v) { return scalar(Json(v), 0); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v), 0); }
  bool number_float(Json::number_float_t v, const std::string&) { return scalar(Json(v), 0); }
  bool string(std::string& v) {
    const std::size_t extra = block(sizeof(std::string)) + text_bytes(v.size());
    return place(Kind::String, extra, [&]() { return Json(std::move(v)); });
  }
  bool binary(Json::binary_t&) { return scalar(Json(nullptr), 0); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    if (_skip) return true;
    Frame& f = _frames.back();
    _pending_shape = f.shape->kind() == JsonKeep::Kind::Any ? &f.shape->item() : f.shape->member(k);
    _pending_ok = _pending_shape != nullptr;
    if (_pending_ok && f.kept >= f.shape->max_items() && f.shape->counts(k) && !holds(*f.v, k)) {
      _pending_ok = false;
      note_left_out(f);
    }
    if (_pending_ok) _pending_key = std::move(k);
    return true;
  }

  // The members a store's budget left out after a later one took their key are taken out in
  // one pass at the end, not one by one.
  void finish() {
    if (_discarded == 0 || !_root.is_object()) return;
    ObjectT& obj = *_root.get_ptr<ObjectT*>();
    ObjectT kept;
    for (auto& m : obj) {
      if (!m.second.is_discarded()) kept.emplace(m.first, std::move(m.second));
    }
    obj = std::move(kept);
    _discarded = 0;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    _error = ex.what();
    return false;
  }

  const std::string& error() const { return _error; }

 private:
  enum class Kind { Scalar, String, Object, Array };

  struct Frame {
    Json* v;
    const JsonKeep* shape;
    std::size_t kept = 0;  // items kept that count toward the shape's bound
  };

  static bool holds(const Json& obj, const std::string& k) {
    auto it = obj.find(k);
    return it != obj.end() && !it->is_discarded();
  }

  bool scalar(Json v, std::size_t extra) {
    return place(Kind::Scalar, extra, [&]() { return std::move(v); });
  }

  void note_left_out(const Frame& f) {
    ++_report.left_out;
    if (&f == &_frames.front()) ++_report.top_left_out;
  }

  static bool fits(const JsonKeep& shape, Kind kind) {
    switch (shape.kind()) {
      case JsonKeep::Kind::Any: return true;
      case JsonKeep::Kind::Scalar: return kind == Kind::Scalar || kind == Kind::String;
      case JsonKeep::Kind::Object: return kind == Kind::Object;
      case JsonKeep::Kind::Array: return kind == Kind::Array;
    }
    return false;
  }

  // Places the value `make` gives where the parser is: the root, the next item of a list or
  // the member whose key came last. Returns false to stop the parse (a budget refused it).
  // Sets _placed to the value when it was kept, nullptr when not.
  template <class Make>
  bool place(Kind kind, std::size_t extra, Make&& make) {
    _placed = nullptr;
    if (_skip) return true;
    const JsonKeep* shape = _limits.keep ? _limits.keep : &everything();
    bool keep = true;
    bool as_null = false;
    if (_frames.empty()) {
      if (!fits(*shape, kind)) as_null = true;
    } else {
      Frame& f = _frames.back();
      if (f.v->is_array()) {
        if (f.kept >= f.shape->max_items()) {
          keep = false;
          note_left_out(f);
        } else {
          shape = &f.shape->item();
          as_null = !fits(*shape, kind);
        }
      } else {
        keep = _pending_ok;
        _pending_ok = false;
        if (keep) {
          shape = _pending_shape;
          keep = fits(*shape, kind);
        }
      }
    }
    if (!keep) return skip_value(kind);
    if (as_null) {
      kind = Kind::Scalar;
      extra = 0;
    }
    // Its slot: an item of a list, or a member (key and value), plus what it holds itself.
    std::size_t cost = extra;
    if (_frames.empty()) {
      cost += sizeof(Json);
    } else if (!_frames.back().v->is_array()) {
      cost += text_bytes(_pending_key.size());
    }
    if (!charge(1, cost)) return over_budget(kind);

    Json value = as_null ? Json(nullptr) : make();
    Json* at = nullptr;
    if (_frames.empty()) {
      _root = std::move(value);
      at = &_root;
    } else {
      Frame& f = _frames.back();
      if (f.v->is_array()) {
        ArrayT& arr = *f.v->get_ptr<ArrayT*>();
        const std::size_t before = arr.capacity();
        arr.push_back(std::move(value));
        grew(before, arr.capacity(), sizeof(Json));
        at = &arr.back();
        ++f.kept;
      } else {
        ObjectT& obj = *f.v->get_ptr<ObjectT*>();
        const std::size_t before = obj.capacity();
        const std::size_t members = obj.size();
        const bool counted = f.shape->counts(_pending_key);
        // A key given twice: the later value takes the earlier one's place (what the earlier
        // one cost stays counted).
        Json& slot = obj[std::move(_pending_key)];
        grew(before, obj.capacity(), sizeof(ObjectT::value_type));
        bool added = obj.size() > members;
        if (slot.is_discarded()) {
          --_discarded;
          added = true;
        }
        slot = std::move(value);
        at = &slot;
        if (added && counted) ++f.kept;
      }
    }
    _placed = at;
    if (kind == Kind::Object || kind == Kind::Array) _open_shape = shape;
    return true;
  }

  void grew(std::size_t before, std::size_t after, std::size_t each) {
    if (after > before) _report.bytes += block(after * each) - block(before * each);
  }

  bool charge(std::size_t values, std::size_t bytes) {
    if (_report.values + values > _limits.max_values || _report.bytes + bytes > _limits.max_bytes) return false;
    _report.values += values;
    _report.bytes += bytes;
    return true;
  }

  bool skip_value(Kind kind) {
    if (kind == Kind::Object || kind == Kind::Array) _skip = 1;
    return true;
  }

  // A value that does not fit the budget: the whole text is refused, or in a store the item
  // of the top level it belongs to is left out (what it has used is given back).
  bool over_budget(Kind kind) {
    if (!_limits.drop_what_does_not_fit || _frames.empty()) {
      _error = json_budget_error(_limits);
      return false;
    }
    Frame& top = _frames.front();
    const std::size_t open_levels = _frames.size() - 1;  // levels inside the top item
    if (open_levels > 0) {
      // Part of the item is built: it goes, and what it used is free again.
      drop_top_item(top);
      _frames.erase(_frames.begin() + 1, _frames.end());
      _report.values = _top_mark_values;
      _report.bytes = _top_mark_bytes;
    }
    // (An item of the top level that is itself the value refused was not placed at all.)
    ++_report.left_out;
    ++_report.top_left_out;
    // The rest of the item, however deep it still goes, is read past.
    _skip = open_levels + ((kind == Kind::Object || kind == Kind::Array) ? 1 : 0);
    return true;
  }

  void drop_top_item(Frame& top) {
    if (top.v->is_array()) {
      top.v->get_ptr<ArrayT*>()->pop_back();
      --top.kept;
      return;
    }
    ObjectT& obj = *top.v->get_ptr<ObjectT*>();
    if (top.shape->counts(_top_key)) --top.kept;
    // Erasing a member moves every one after it and rebuilds the index: the item is the last
    // member unless its key was given before, and then it is only marked, taken out at the end.
    if (!obj.empty() && obj.back().first == _top_key) {
      obj.drop_last();
    } else if (auto it = obj.find(_top_key); it != obj.end()) {
      it->second = Json(Json::value_t::discarded);
      ++_discarded;
    }
  }

  bool open(bool object) {
    if (++_depth > kJsonMaxDepth) {
      _error = json_depth_error();
      return false;
    }
    if (_skip) {
      ++_skip;
      return true;
    }
    if (_frames.size() == 1) {
      // An item of the top level begins: what the parse holds before it, should it not fit.
      _top_mark_values = _report.values;
      _top_mark_bytes = _report.bytes;
      if (!_frames.front().v->is_array()) _top_key = _pending_key;
    }
    const Kind kind = object ? Kind::Object : Kind::Array;
    const std::size_t extra = block(object ? sizeof(ObjectT) : sizeof(ArrayT));
    if (!place(kind, extra, [&]() { return object ? Json::object() : Json::array(); })) return false;
    if (_placed && _placed->is_structured()) {
      _frames.push_back(Frame{_placed, _open_shape});
    } else if (_skip == 0) {
      // Kept as null (not the kind its shape names): what it holds is read past.
      _skip = 1;
    }
    return true;
  }

  bool close() {
    --_depth;
    if (_skip) {
      --_skip;
      return true;
    }
    if (!_frames.empty()) _frames.pop_back();
    return true;
  }

  static const JsonKeep& everything() {
    static const JsonKeep all;
    return all;
  }

  Json& _root;
  const JsonLimits& _limits;
  JsonParseReport& _report;
  std::vector<Frame> _frames;
  int _depth = 0;
  std::size_t _skip = 0;  // levels of a value being read past
  bool _pending_ok = false;
  const JsonKeep* _pending_shape = nullptr;
  std::string _pending_key;
  std::string _top_key;
  std::size_t _top_mark_values = 0, _top_mark_bytes = 0;
  const JsonKeep* _open_shape = nullptr;
  Json* _placed = nullptr;
  std::size_t _discarded = 0;  // members marked as left out, still in their object
  std::string _error;
};

}  // namespace

namespace {

// The capacity a list reaches when its items are appended one at a time from none: each growth
// doubles it (one at first), as the parse's own lists grow.
std::size_t grown_capacity(std::size_t n) {
  std::size_t cap = n == 0 ? 0 : 1;
  while (cap < n) cap <<= 1;
  return cap;
}

// A value where the parse places it (the slot that holds it is its parent's), as the builder
// charges it: one value, what it holds itself, and its items or members.
JsonCost value_cost(const Json& v) {
  JsonCost c;
  c.values = 1;
  switch (v.type()) {
    case Json::value_t::string: c.bytes = block(sizeof(std::string)) + text_bytes(v.get_ref<const std::string&>().size()); break;
    case Json::value_t::object: {
      const ObjectT& obj = *v.get_ptr<const ObjectT*>();
      c.bytes = block(sizeof(ObjectT)) + block(grown_capacity(obj.size()) * sizeof(ObjectT::value_type));
      for (const auto& m : obj) c += json_member_cost(m.first, m.second);
      ++c.depth;
      break;
    }
    case Json::value_t::array: {
      const ArrayT& arr = *v.get_ptr<const ArrayT*>();
      c.bytes = block(sizeof(ArrayT)) + block(grown_capacity(arr.size()) * sizeof(Json));
      int deepest = 0;
      for (const Json& e : arr) {
        const JsonCost item = value_cost(e);
        c.values += item.values;
        c.bytes += item.bytes;
        deepest = std::max(deepest, item.depth);
      }
      c.depth = deepest + 1;
      break;
    }
    default: break;
  }
  return c;
}

}  // namespace

JsonCost json_member_cost(std::string_view key, const Json& value) {
  JsonCost c = value_cost(value);
  c.bytes += text_bytes(key.size());
  return c;
}

JsonCost json_object_frame_cost(std::size_t members) {
  JsonCost c;
  c.values = 1;
  c.bytes = sizeof(Json) + block(sizeof(ObjectT)) + block(grown_capacity(members) * sizeof(ObjectT::value_type));
  c.depth = 1;
  return c;
}

JsonCost json_cost(const Json& doc) {
  JsonCost c = value_cost(doc);
  c.bytes += sizeof(Json);
  return c;
}

std::string json_depth_error() {
  return "JSON nested deeper than " + std::to_string(kJsonMaxDepth) + " levels";
}

std::string json_budget_error(const JsonLimits& limits) {
  return "JSON expands beyond " + std::to_string(limits.max_values) + " values or " +
         std::to_string(limits.max_bytes >> 20) + " MiB";
}

Json json_parse_limited(const char* begin, const char* end, const JsonLimits& limits, bool* ok, std::string* error,
                        JsonParseReport* report) {
  if (ok) *ok = false;
  JsonParseReport local;
  JsonParseReport& rep = report ? *report : local;
  rep = JsonParseReport();
  const unsigned long long probes_before = json_key_probes();
  Json out;
  bool done = false;
  std::string why;
  try {
    LimitedBuilder builder(out, limits, rep);
    done = Json::sax_parse(begin, end, &builder);
    why = builder.error();
    if (done) builder.finish();
  } catch (const std::exception& e) {
    // The parser's own refusals come through parse_error; this is memory running out.
    done = false;
    why = e.what();
  }
  rep.key_probes = json_key_probes() - probes_before;
  if (!done) {
    if (error) *error = why.empty() ? std::string("JSON could not be read") : why;
    return Json();
  }
  if (ok) *ok = true;
  if (error) error->clear();
  return out;
}

Json json_parse_range(const char* begin, const char* end, bool* ok, std::string* error) {
  return json_parse_limited(begin, end, JsonLimits(), ok, error);
}

Json json_parse(const std::string& text, bool* ok, std::string* error) {
  return json_parse_range(text.data(), text.data() + text.size(), ok, error);
}

std::string json_cut_utf8(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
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

JsonItems json_first(const Json& list, std::size_t max) {
  static const Json none = Json::array();
  const Json& items = list.is_array() ? list : none;
  const std::size_t n = std::min(items.size(), max);
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n)};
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
