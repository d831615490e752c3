// libFuzzer target: a plugin catalog as a catalog location serves it, through the reader that
// keeps only what the catalog's door keeps. Beyond "no crash": it keeps at most the bound of
// entries, each with a text id and only the fields the program reads, its texts cut; and it
// keeps exactly what the door keeps of the same text parsed whole (its list's first items),
// refusing what that refuses.
#include "core/json.h"
#include "plugins/marketplace_catalog.h"

#include "support/fuzz_checks.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (qInstallMessageHandler(quiet), true);
  (void)silenced;
  const char* begin = reinterpret_cast<const char*>(data);
  const CatalogHome home{QUrl(QStringLiteral("https://catalog.example/plugins.json"))};
  const std::optional<CatalogList> read = _read_catalog_list(begin, begin + size, home);

  static const std::set<std::string> kFields = {
      "id",       "name",        "version",     "author",   "description", "category",      "icon",
      "image_color", "image",    "plugin_filename", "first_party", "featured", "coming_soon", "is_v2",
      "linux_ok", "platforms",   "download_url", "sha256",  "file_hash",   "quarantine",    "_picture_home"};
  if (read) {
    require(static_cast<int>(read->size()) <= CATALOG_MAX_ENTRIES, "more entries than the bound");
    for (const CatalogEntry& e : *read) {
      require(e.is_object(), "an entry that is no object");
      const Json* id = json_member(e, "id");
      require(id && !id->is_array() && !id->is_object() && !json_text(e, "id").isEmpty(), "an entry without a text id");
      for (auto it = e.begin(); it != e.end(); ++it) {
        require(kFields.count(it.key()) > 0, "a field the door does not keep");
        if (it->is_string()) require(it->get_ref<const std::string&>().size() <= 2048, "a text longer than kept");
      }
      if (const Json* p = json_member(e, "platforms"); p && p->is_array()) require(p->size() <= 16, "too many platforms");
    }
  }

  // The same text parsed whole, then cut by the door.
  bool ok = false;
  Json doc = json_parse_range(begin, begin + size, &ok);
  const std::optional<CatalogList> legacy = _read_catalog_list(begin, begin + size, home, nullptr, true);
  if (!ok) {
    require(!read && !legacy, "a text the parser refuses, read as a catalog");
    return 0;
  }
  // The maker's legacy list: an object saying success, its list as a catalog's.
  const bool success = doc.is_object() && json_bool(doc, "success", false);
  require(legacy.has_value() == (success && read.has_value()), "a legacy list read against its success");
  if (legacy) require(*legacy == *read, "a legacy list read other than its catalog");
  if (doc.is_object()) {
    const Json* p = json_member(doc, "plugins");
    doc = p ? Json(*p) : Json::array();
  }
  if (!doc.is_array()) {
    require(!read, "a catalog that is no list, read as one");
    return 0;
  }
  require(read.has_value(), "a catalog list refused by the reader");
  // Only the list's first items are read.
  if (doc.size() > size_t(CATALOG_MAX_ENTRIES)) doc.erase(doc.begin() + CATALOG_MAX_ENTRIES, doc.end());
  const CatalogList whole = _catalog_entries_kept(doc, home);
  require(whole == *read, "the reader keeps other than the door keeps of the whole text");
  return 0;
}
