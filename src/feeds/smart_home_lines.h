#pragma once
// The SMARTHOME widget's tiles and line: what one Home Assistant entity shows on the deck, out
// of a states list, and the line the five tiles make. Pure functions and plain records; the
// poller and the controls are in smart_home_feed.h.
#include "core/json_fwd.h"

#include <QSettings>
#include <QString>
#include <QVector>

#include <optional>
#include <vector>

namespace ostrel {

inline constexpr int kSmartHomeSlots = 5;
// The start of the widget's line (the toggle edits a line already sent).
inline const QString kSmartHomeLinePrefix = QStringLiteral("MULTIHADATA=");

struct EntitySummary {
  QString name;
  QString state;
  QString domain;
  QString extra;
  bool operator==(const EntitySummary& o) const {
    return name == o.name && state == o.state && domain == o.domain && extra == o.extra;
  }
};
using EntitySummaries = QVector<EntitySummary>;
// None: the poll (or the toggle's confirmation) failed.
using SmartHomeReport = std::optional<EntitySummaries>;

// One slot's tile settings.
struct SmartHomeSlot {
  QString entity;
  QString name;
  QString icon;
  QString color;
  static SmartHomeSlot read(const QSettings& settings, int index);
};

// The settings key of a slot: "<stem>_<index>".
QString _ha_slot_key(const char* stem, int index);
// The deck's glyph letter of a domain ("?" for one it has none for).
QString _ha_domain_char(const QString& domain);
// The tile of one entity out of a states list.
EntitySummary _ha_slot_summary(const std::vector<Json>& states, const QString& entity_id);
// "MULTIHADATA=" and the 15 fields; the empty line for no report.
QString _multi_ha_line(const SmartHomeReport& report, const QVector<SmartHomeSlot>& tiles);

}  // namespace ostrel
