// The plugin catalog's door: what a catalog brings in, bounded as it is read. The catalog's
// bytes go through the bounded parse with a shape that keeps the list's first
// CATALOG_MAX_ENTRIES items and of each only the fields the program reads (the rest is read
// past, never built), nested no deeper than any JSON the program reads; the door then keeps
// the items that have an id, each with its texts cut.
#include "core/json_truth.h"
#include "plugins/marketplace_catalog.h"

#include <QDebug>

#include <cstring>
#include <optional>
#include <string>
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
constexpr size_t kQuarantineMembers = 16;

// A scalar as it is kept (a text cut to `bytes`); nothing for an array or an object, which no
// reader of these fields takes as what it names.
std::optional<Json> kept_scalar(const Json& v, size_t bytes) {
  if (v.is_string()) return Json(json_cut_utf8(v.get_ref<const std::string&>(), bytes));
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
      for (const Json& t : json_first(*p, kPlatformTokens))
        if (auto k = kept_scalar(t, kPlatformBytes)) tokens.push_back(std::move(*k));
      out["platforms"] = std::move(tokens);
    } else if (auto k = kept_scalar(*p, kPlatformBytes)) {
      out["platforms"] = std::move(*k);
    }
  }
  if (const Json* q = json_member(e, "quarantine")) {
    if (q->is_object()) {
      // Its first few members only: three are read.
      Json kept = Json::object();
      size_t seen = 0;
      for (auto it = q->begin(); it != q->end() && seen < kQuarantineMembers; ++it, ++seen) {
        const std::string& key = it.key();
        if (key == "reason" || key == "safe_version" || key == "safe")
          if (auto k = kept_scalar(*it, kTextBytes)) kept[key] = std::move(*k);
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

void log_left_out(int usable) {
  if (usable > CATALOG_MAX_ENTRIES)
    qWarning().noquote() << QStringLiteral("[CATALOG] the catalog lists %1 plugins; the first %2 are kept, the rest "
                                           "left out")
                                .arg(usable)
                                .arg(CATALOG_MAX_ENTRIES);
}

// What a parse of the catalog keeps: of the list, its first items (one more, to tell that
// there were more), and of each item, only the fields the door reads. Every field is kept in
// whatever kind it comes, a list or an object in it empty (a name that is a list reads as no
// name, and of a key given twice the last counts, as in the text parsed whole); only the
// platforms and the quarantine keep their first few items, each as flat.
const JsonKeep& entry_shape() {
  static const JsonKeep flat = JsonKeep::any(0);
  static const JsonKeep shape = JsonKeep::object({
      {"id", flat},          {"name", flat},         {"version", flat},      {"author", flat},
      {"description", flat}, {"category", flat},     {"icon", flat},         {"image_color", flat},
      {"image", flat},       {"plugin_filename", flat}, {"first_party", flat}, {"featured", flat},
      {"coming_soon", flat}, {"is_v2", flat},        {"linux_ok", flat},     {"download_url", flat},
      {"sha256", flat},      {"file_hash", flat},
      {"platforms", JsonKeep::any(kPlatformTokens, flat)},
      {"quarantine", JsonKeep::any(kQuarantineMembers, flat)}});
  return shape;
}

const JsonKeep& list_shape() {
  static const JsonKeep shape = JsonKeep::any(CATALOG_MAX_ENTRIES + 1, entry_shape());
  return shape;
}

// The shape of the whole text by its first character: a list, or the object that holds one.
const JsonKeep& catalog_shape(const char* begin, const char* end) {
  static const JsonKeep flat = JsonKeep::any(0);
  static const JsonKeep wrapped = JsonKeep::object({{"plugins", list_shape()}, {"success", flat}});
  const char* p = begin;
  if (end - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  if (p < end && *p == '[') return list_shape();
  if (p < end && *p == '{') return wrapped;
  return flat;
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
  JsonLimits limits;
  limits.keep = &catalog_shape(begin, end);
  bool ok = false;
  std::string why;
  Json doc = json_parse_limited(begin, end, limits, &ok, &why);
  if (!ok) {
    if (reason) *reason = QStringLiteral("the catalog is not valid JSON: ") + QString::fromStdString(why);
    return std::nullopt;
  }
  if (legacy && !(doc.is_object() && json_bool(doc, "success", false))) {
    if (reason) *reason = QStringLiteral("the list is not a success");
    return std::nullopt;
  }
  if (doc.is_object()) {
    Json list = doc.contains("plugins") ? Json(std::move(doc["plugins"])) : Json::array();
    doc = std::move(list);
  }
  if (!doc.is_array()) {
    if (reason) *reason = QStringLiteral("catalog is not a list");
    return std::nullopt;
  }
  // The item read past the bound only told that there were more.
  if (doc.size() > size_t(CATALOG_MAX_ENTRIES)) {
    doc.erase(doc.begin() + CATALOG_MAX_ENTRIES, doc.end());
    qWarning().noquote() << QStringLiteral("[CATALOG] the catalog lists more than %1 plugins; the first %1 are read, "
                                           "the rest left out")
                                .arg(CATALOG_MAX_ENTRIES);
  }
  return _catalog_entries_kept(doc, home);
}

}  // namespace ostrel
