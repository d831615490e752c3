/*
 * Turns the downloaded pack list into the records behind the popup's cards, and derives the prefix
 * a download puts before a plugin pack's file names.
 */
#include "device_icons/icon_pack_manifest.h"

#include "core/json.h"

#include <stdexcept>

namespace ostrel {

QString PluginIconPrefix(const QString& plugin_id) {
  const QString head = plugin_id.section(QLatin1Char('_'), 0, 0);
  QString kept;
  // Capitals are dropped, not lowered: "Ab-1_x" has the head "Ab-1" and gives "b1_".
  for (const QChar c : head)
    if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) kept += c;
  return kept.isEmpty() ? QString() : kept + QLatin1Char('_');
}

IconPacks _parse_icon_packs(const QByteArray& body) {
  bool ok = false;
  const Json doc = json_parse_range(body.constData(), body.constData() + body.size(), &ok);
  // The fetch worker catches this and reports an error; valid JSON that is not an array gives an
  // empty list instead.
  if (!ok) throw std::runtime_error("the pack list is not valid JSON");
  IconPacks packs;
  if (!doc.is_array()) return packs;
  // The packs a list offers, as many as its page shows.
  for (const Json& el : json_first(doc, kMaxIconPacks)) {
    if (!el.is_object()) continue;
    IconPack p;
    p.id = json_text(el, "id");
    // Tells a missing name from an empty one: the card shows "Pack" only for a missing name.
    p.has_name = json_member(el, "name") != nullptr;
    p.name = json_text(el, "name");
    p.description = json_text(el, "description");
    p.icon_count = json_int64(el, "icon_count", 0);
    p.size_bytes = json_int64(el, "size_bytes", 0);
    p.version = json_text(el, "version");
    p.download_url = json_text(el, "download_url");
    p.plugin_id = json_text(el, "plugin_id");
    packs << p;
  }
  return packs;
}

}  // namespace ostrel
