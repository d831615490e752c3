// libFuzzer target: Home Assistant's states list through the five tiles and their deck line.
// Beyond "no crash": the line is one line with the widget's fixed count of fields, whatever
// the names, states and figures.
#include "core/json.h"
#include "feeds/smart_home_lines.h"

#include "support/fuzz_checks.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ok = false;
  const Json doc = json_parse(std::string(reinterpret_cast<const char*>(data), size), &ok);
  if (!ok || !doc.is_array()) return 0;
  const std::vector<Json> states(doc.begin(), doc.end());
  // The tiles the user chose: the entities the answer names (the first four), and one it
  // does not hold.
  QStringList ids;
  for (const Json& s : states) {
    if (ids.size() == kSmartHomeSlots - 1) break;
    const QString id = json_text(s, "entity_id");
    if (!id.isEmpty()) ids << id;
  }
  ids << QStringLiteral("light.not_in_the_answer");
  EntitySummaries tiles;
  for (const QString& id : ids) tiles << _ha_slot_summary(states, id);
  const QVector<SmartHomeSlot> settings(kSmartHomeSlots);
  const QString line = _multi_ha_line(tiles, settings);
  fuzz::require_one_line(line, "the smart-home record");
  require(line.count(QLatin1Char('|')) == 3 * kSmartHomeSlots - 1, "a smart-home line with fields added or lost");
  return 0;
}
