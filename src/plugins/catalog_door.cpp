// The plugin catalog's door: what a catalog brings in, bounded as it is read. A list of
// entries is cut to the first CATALOG_MAX_ENTRIES usable ones, and each entry to the fields the
// program reads, with its texts cut; the catalog's bytes are read by a reader that builds
// nothing else (no document of the whole catalog is ever held in memory), nested no deeper
// than any JSON the program reads.
#include "core/json_truth.h"
#include "plugins/marketplace_catalog.h"

#include <QDebug>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ostrel {

namespace {

QString door_entry_id(const Json& e) {
  const Json* v = json_member(e, "id");
  return v && json_truthy(*v) ? json_to_qstring(*v) : QString();
}

// The most bytes a kept text holds: a description is searched whole and shown cut to a few
// dozen characters, every other text is a name, a version, an address or a digest.
constexpr size_t kDescriptionBytes = 2048;
constexpr size_t kTextBytes = 512;
constexpr size_t kAddressBytes = 2048;
constexpr size_t kPlatformTokens = 16;
constexpr size_t kPlatformBytes = 32;

// `text` cut to at most `bytes` bytes, at a character's start.
std::string cut_utf8(const std::string& text, size_t bytes) {
  if (text.size() <= bytes) return text;
  size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// A scalar as it is kept (a text cut to `bytes`); nothing for an array or an object, which no
// reader of these fields takes as what it names.
std::optional<Json> kept_scalar(const Json& v, size_t bytes) {
  if (v.is_string()) return Json(cut_utf8(v.get_ref<const std::string&>(), bytes));
  if (v.is_array() || v.is_object() || v.is_discarded()) return std::nullopt;
  return v;
}

// One remote entry with only what the program reads of it.
CatalogEntry kept_entry_of(const Json& e, const CatalogHome& home) {
  static const std::pair<const char*, size_t> kTexts[] = {
      {"id", kTextBytes},          {"name", kTextBytes},         {"version", kTextBytes},
      {"author", kTextBytes},      {"description", kDescriptionBytes}, {"category", kTextBytes},
      {"icon", kTextBytes},        {"image_color", kTextBytes},  {"plugin_filename", kTextBytes},
      {"download_url", kAddressBytes}, {"sha256", kTextBytes},   {"file_hash", kTextBytes},
      {"first_party", 0},          {"featured", 0},              {"coming_soon", 0},
      {"is_v2", 0},                {"linux_ok", 0}};
  CatalogEntry out = Json::object();
  for (const auto& [key, bytes] : kTexts) {
    const Json* v = json_member(e, key);
    if (!v) continue;
    if (auto k = kept_scalar(*v, bytes ? bytes : kTextBytes)) out[key] = std::move(*k);
  }
  if (const Json* p = json_member(e, "platforms")) {
    if (p->is_array()) {
      Json tokens = Json::array();
      for (const Json& t : *p) {
        if (tokens.size() >= kPlatformTokens) break;
        if (auto k = kept_scalar(t, kPlatformBytes)) tokens.push_back(std::move(*k));
      }
      out["platforms"] = std::move(tokens);
    } else if (auto k = kept_scalar(*p, kPlatformBytes)) {
      out["platforms"] = std::move(*k);
    }
  }
  if (const Json* q = json_member(e, "quarantine")) {
    if (q->is_object()) {
      Json kept = Json::object();
      for (const char* key : {"reason", "safe_version", "safe"}) {
        if (const Json* v = json_member(*q, key))
          if (auto k = kept_scalar(*v, kTextBytes)) kept[key] = std::move(*k);
      }
      out["quarantine"] = std::move(kept);
    } else if (auto k = kept_scalar(*q, kTextBytes)) {
      // Not an object: no quarantine, yet still the catalog's word over a local override.
      out["quarantine"] = std::move(*k);
    } else {
      out["quarantine"] = Json::array();
    }
  }
  // A remote entry's picture is a web address and nothing else: a path it names (a device, a
  // pipe, a user's file) is never opened.
  const Json* img = json_member(e, "image");
  const std::string url = img && img->is_string() ? img->get<std::string>() : std::string();
  if (url.size() <= kAddressBytes && (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0)) {
    out["image"] = url;
    if (home.url.isValid()) out["_picture_home"] = to_std(home.url.toString());
  } else if (img) {
    out["image"] = "";
  }
  return out;
}

bool is_kept_key(const std::string& key) {
  static const std::unordered_set<std::string> kKept = {
      "id",       "name",        "version",     "author", "description", "category",     "icon",
      "image_color", "image",    "plugin_filename", "first_party", "featured", "coming_soon", "is_v2",
      "linux_ok", "platforms",   "download_url", "sha256", "file_hash",   "quarantine"};
  return kKept.count(key) > 0;
}

// The catalog's bytes, read event by event: the list is found (the document itself, or its
// `plugins` member), each element object is gathered with only the members the door keeps
// (scalars, the first platform tokens, the quarantine's three texts: nothing nested deeper),
// and everything else is passed over as it is read.
class CatalogReader : public nlohmann::json_sax<Json> {
 public:
  explicit CatalogReader(const CatalogHome& home) : _home(home) {}

  bool is_list() const { return _root == Root::Array || (_root == Root::Object && !_plugins_not_list); }
  // The document is an object whose last `success` member is true (the maker's legacy list).
  bool succeeded() const { return _root == Root::Object && _success; }
  CatalogList take_entries() { return std::move(_entries); }
  int usable() const { return _usable; }
  const std::string& error() const { return _error; }

  // A value is made only where it is kept: what is passed over costs no copy.
  bool null() override { return wanted() ? scalar(Json()) : true; }
  bool boolean(bool v) override { return wanted() ? scalar(Json(v)) : true; }
  bool number_integer(number_integer_t v) override { return wanted() ? scalar(Json(v)) : true; }
  bool number_unsigned(number_unsigned_t v) override { return wanted() ? scalar(Json(v)) : true; }
  bool number_float(number_float_t v, const string_t&) override { return wanted() ? scalar(Json(v)) : true; }
  // Cut one byte past the longest text the door keeps: an address too long to keep stays so.
  bool string(string_t& v) override { return wanted() ? scalar(Json(cut_utf8(v, kAddressBytes + 1))) : true; }
  bool binary(binary_t&) override { return wanted() ? scalar(Json()) : true; }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (_skip_from) return true;
    if (_root == Root::Object && _depth == 1) _root_key = k;
    else if (_in_element && _depth == _element_depth) _key = k;
    else if (_in_element && _depth == _element_depth + 1) _sub_key = k;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    _error = e.what();
    return false;
  }

 private:
  enum class Root { None, Array, Object, Scalar };
  bool full() const { return static_cast<int>(_entries.size()) >= CATALOG_MAX_ENTRIES; }
  enum class Sub { None, Platforms, Quarantine };

  // Whether the scalar about to come matters: the root itself, the root's "plugins", or a kept
  // member of an element (past the bound, only its id).
  bool wanted() const {
    if (_skip_from) return false;
    if (_root == Root::None || (_root == Root::Object && _depth == 1 && (_root_key == "plugins" || _root_key == "success")))
      return true;
    if (!_in_element) return false;
    if (_depth == _element_depth) return full() ? _key == "id" : is_kept_key(_key);
    return _depth == _element_depth + 1 && _sub != Sub::None;
  }

  bool scalar(Json v) {
    if (_skip_from) return true;
    if (_root == Root::None) {
      _root = Root::Scalar;
      return true;
    }
    if (_root == Root::Object && _depth == 1 && _root_key == "success") {
      _success = v.is_boolean() && v.get<bool>();
      return true;
    }
    if (_root == Root::Object && _depth == 1 && _root_key == "plugins") {
      _plugins_not_list = true;  // a scalar where the list should be
      return true;
    }
    if (!_in_element) return true;  // a list element that is no object, or a member elsewhere
    if (_depth == _element_depth) {
      // Only the members the door keeps (past the bound, only whether its id counts it): an
      // entry of a million other members costs nothing.
      if (full()) _id_counts = json_truthy(v);
      else if (is_kept_key(_key)) _element[_key] = std::move(v);
    } else if (_depth == _element_depth + 1 && _sub == Sub::Platforms) {
      if (_sub_value.size() < kPlatformTokens) _sub_value.push_back(std::move(v));
    } else if (_depth == _element_depth + 1 && _sub == Sub::Quarantine) {
      if (_sub_key == "reason" || _sub_key == "safe_version" || _sub_key == "safe") _sub_value[_sub_key] = std::move(v);
    }
    return true;
  }

  bool open(bool array) {
    ++_depth;
    if (_depth > kJsonMaxDepth) {
      _error = json_depth_error();
      return false;
    }
    if (_skip_from) return true;
    if (_root == Root::None) {
      _root = array ? Root::Array : Root::Object;
      if (array) _list_depth = 1;
      return true;
    }
    if (_root == Root::Object && _depth == 2 && _root_key == "success") _success = false;
    if (_root == Root::Object && _depth == 2 && _root_key == "plugins") {
      if (array) {
        // The last "plugins" member is the list, as a parsed document would hold it.
        _entries.clear();
        _usable = 0;
        _plugins_not_list = false;
        _list_depth = 2;
      } else {
        _plugins_not_list = true;
        _skip_from = _depth;
      }
      return true;
    }
    if (_list_depth > 0 && _depth == _list_depth + 1 && !_in_element && !array) {
      // An element of the list: gathered (past the bound, only its id is looked at).
      _in_element = true;
      _element_depth = _depth;
      if (!full()) _element = Json::object();
      _id_counts = false;
      _key.clear();
      return true;
    }
    if (_in_element && _depth == _element_depth + 1 && _sub == Sub::None && !full()) {
      if (array && _key == "platforms") {
        _sub = Sub::Platforms;
        _sub_value = Json::array();
        return true;
      }
      if (!array && _key == "quarantine") {
        _sub = Sub::Quarantine;
        _sub_value = Json::object();
        _sub_key.clear();
        return true;
      }
      // An array where the quarantine should be: the catalog's word, carrying nothing. Any other
      // member that holds a list or an object reads as absent (the last value of a key counts).
      if (array && _key == "quarantine") _element[_key] = Json::array();
      else if (is_kept_key(_key)) _element.erase(_key);
    }
    // Past the bound, an id that is a list or an object is no id.
    if (_in_element && _depth == _element_depth + 1 && full() && _key == "id") _id_counts = false;
    _skip_from = _depth;
    return true;
  }

  bool close() {
    if (_skip_from) {
      if (_depth == _skip_from) _skip_from = 0;
      --_depth;
      return true;
    }
    if (_in_element && _depth == _element_depth + 1 && _sub != Sub::None) {
      _element[_sub == Sub::Platforms ? "platforms" : "quarantine"] = std::move(_sub_value);
      _sub_value = Json();
      _sub = Sub::None;
    } else if (_in_element && _depth == _element_depth) {
      _in_element = false;
      if (full()) {
        // Past the bound an entry is only counted: by its id, as the door would judge it.
        if (_id_counts) ++_usable;
      } else {
        CatalogEntry kept = kept_entry_of(_element, _home);
        if (!door_entry_id(kept).isEmpty()) {
          ++_usable;
          _entries.push_back(std::move(kept));
        }
      }
      _element = Json();
    } else if (_depth == _list_depth) {
      _list_depth = 0;  // the list has ended
    }
    --_depth;
    return true;
  }

  CatalogHome _home;
  Root _root = Root::None;
  bool _plugins_not_list = false;
  bool _success = false;
  std::string _root_key;
  int _depth = 0;
  int _list_depth = 0;  // the depth of the list's own level while it is read; 0 outside it
  int _skip_from = 0;   // the depth of the container being passed over; 0 for none
  bool _in_element = false;
  bool _id_counts = false;  // past the bound: the element's last id is text that counts
  int _element_depth = 0;
  Json _element;
  std::string _key;
  Sub _sub = Sub::None;
  std::string _sub_key;
  Json _sub_value;
  CatalogList _entries;
  int _usable = 0;
  std::string _error;
};

void log_left_out(int usable) {
  if (usable > CATALOG_MAX_ENTRIES)
    qWarning().noquote() << QStringLiteral("[CATALOG] the catalog lists %1 plugins; the first %2 are kept, the rest "
                                           "left out")
                                .arg(usable)
                                .arg(CATALOG_MAX_ENTRIES);
}

}  // namespace

CatalogEntry _catalog_entry_kept(const Json& entry, const CatalogHome& home) { return kept_entry_of(entry, home); }

CatalogList _catalog_entries_kept(const Json& list, const CatalogHome& home, int* listed) {
  CatalogList out;
  int usable = 0;
  if (list.is_array()) {
    for (const Json& e : list) {
      if (!e.is_object()) continue;
      // An id that is no text (a list, an object) is no id.
      CatalogEntry kept = kept_entry_of(e, home);
      if (door_entry_id(kept).isEmpty()) continue;
      ++usable;
      if (static_cast<int>(out.size()) < CATALOG_MAX_ENTRIES) out.push_back(std::move(kept));
    }
  }
  if (listed) *listed = usable;
  log_left_out(usable);
  return out;
}

std::optional<CatalogList> _read_catalog_list(const char* begin, const char* end, const CatalogHome& home,
                                              QString* reason, bool legacy) {
  CatalogReader reader(home);
  if (!Json::sax_parse(begin, end, &reader)) {
    if (reason) *reason = QStringLiteral("the catalog is not valid JSON: ") + QString::fromStdString(reader.error());
    return std::nullopt;
  }
  if (legacy && !reader.succeeded()) {
    if (reason) *reason = QStringLiteral("the list is not a success");
    return std::nullopt;
  }
  if (!reader.is_list()) {
    if (reason) *reason = QStringLiteral("catalog is not a list");
    return std::nullopt;
  }
  log_left_out(reader.usable());
  return reader.take_entries();
}

}  // namespace ostrel
