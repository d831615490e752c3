/*
 * Picks Home Assistant entities out of a states list and lays them out as the tiles of one device
 * line. _ha_slot_summary reduces an entity to name, state, domain and one extra figure;
 * _multi_ha_line then merges such summaries with the user's slot settings, which take precedence
 * for name and icon. The two are joined only by position: summary i belongs to slot i. Nothing is
 * remembered between calls except constant tables.
 */
#include "feeds/smart_home_lines.h"

#include "core/json.h"
#include "core/whole_number.h"
#include "feeds/weather_data.h"

#include <QHash>
#include <QStringList>

namespace ostrel {

namespace {

// A number as the state object holds it (21 stays 21, 21.0 stays 21.0); text as itself.
QString figure(const Json& v) { return json_to_qstring(v); }

// A key that holds null counts as missing. The branches below ask this before they index an
// attribute, so that indexing does not meet an absent key.
bool present(const Json& attrs, const char* key) {
  const Json* v = json_member(attrs, key);
  return v && !v->is_null();
}

// "light.desk_lamp" gives "desk_lamp"; an id without a dot comes back whole.
QString object_id(const QString& entity_id) { return entity_id.section(QLatin1Char('.'), -1); }

}  // namespace

QString _ha_slot_key(const char* stem, int index) { return QStringLiteral("%1_%2").arg(QLatin1String(stem)).arg(index); }

// A key that was never stored reads as an empty string, and trimming makes a value of blanks count
// as unset too.
SmartHomeSlot SmartHomeSlot::read(const QSettings& settings, int index) {
  SmartHomeSlot s;
  s.entity = settings.value(_ha_slot_key("widget_ha_entity", index)).toString().trimmed();
  s.name = settings.value(_ha_slot_key("widget_ha_name", index)).toString().trimmed();
  s.icon = settings.value(_ha_slot_key("widget_ha_icon", index)).toString().trimmed();
  s.color = settings.value(_ha_slot_key("widget_ha_color", index)).toString().trimmed();
  return s;
}

// Several domains share a letter (switch, vacuum and group are all "S"), so a letter cannot be
// turned back into its domain.
QString _ha_domain_char(const QString& domain) {
  static const QHash<QString, QString> chars = {
      {QStringLiteral("light"), QStringLiteral("L")},        {QStringLiteral("switch"), QStringLiteral("S")},
      {QStringLiteral("fan"), QStringLiteral("F")},          {QStringLiteral("lock"), QStringLiteral("K")},
      {QStringLiteral("climate"), QStringLiteral("C")},      {QStringLiteral("media_player"), QStringLiteral("M")},
      {QStringLiteral("scene"), QStringLiteral("N")},        {QStringLiteral("input_boolean"), QStringLiteral("B")},
      {QStringLiteral("cover"), QStringLiteral("V")},        {QStringLiteral("vacuum"), QStringLiteral("S")},
      {QStringLiteral("humidifier"), QStringLiteral("F")},   {QStringLiteral("water_heater"), QStringLiteral("C")},
      {QStringLiteral("remote"), QStringLiteral("M")},       {QStringLiteral("group"), QStringLiteral("S")},
  };
  return chars.value(domain, QStringLiteral("?"));
}

// An empty id gives an all-empty summary, which later becomes a blank tile. An id that is not in
// the list still gets a name, with the state "?" and no domain.
EntitySummary _ha_slot_summary(const std::vector<Json>& states, const QString& entity_id) {
  EntitySummary out;
  if (entity_id.isEmpty()) return out;
  const Json* found = nullptr;
  for (const Json& s : states) {
    if (s.is_object() && json_text(s, "entity_id") == entity_id) {
      found = &s;
      break;
    }
  }
  if (!found) {
    out.name = object_id(entity_id);
    out.state = QStringLiteral("?");
    return out;
  }
  const Json* attrs_p = json_member(*found, "attributes");
  static const Json no_attributes = Json::object();
  // Missing or malformed attributes are replaced by an empty object, so the lookups below need no
  // check of their own. It is static because attrs is a reference to it.
  const Json& attrs = attrs_p && attrs_p->is_object() ? *attrs_p : no_attributes;
  out.domain = entity_id.contains(QLatin1Char('.')) ? entity_id.section(QLatin1Char('.'), 0, 0) : QString();
  out.name = json_text(attrs, "friendly_name");
  if (out.name.isEmpty()) out.name = object_id(entity_id);
  out.state = json_text(*found, "state", QStringLiteral("unknown"));

  if (out.domain == QLatin1String("light") && out.state == QLatin1String("on") && present(attrs, "brightness")) {
    // Brightness runs from 0 to 255 and is shown in percent: 128 / 255 * 100 is 50.2, so "50". A
    // value that is no number leaves the extra field empty.
    if (const auto b = json_to_number(attrs["brightness"], JsonNumber::Number))
      out.extra = QString::number(_round_to_int64(*b / 255.0 * 100.0));
  } else if (out.domain == QLatin1String("climate") && present(attrs, "current_temperature")) {
    const QString unit = present(attrs, "temperature_unit") ? json_text(attrs, "temperature_unit") : QStringLiteral("°");
    out.extra = figure(attrs["current_temperature"]) + unit;
  } else if (out.domain == QLatin1String("fan") && out.state == QLatin1String("on")) {
    // A running fan that reports no percentage shows its preset mode instead.
    out.extra = present(attrs, "percentage") ? figure(attrs["percentage"]) + QLatin1Char('%')
                                             : json_text(attrs, "preset_mode");
  } else if (out.domain == QLatin1String("cover") && present(attrs, "current_position")) {
    out.extra = figure(attrs["current_position"]) + QLatin1Char('%');
  }
  return out;
}

QString _multi_ha_line(const SmartHomeReport& report, const QVector<SmartHomeSlot>& tiles) {
  QStringList fields;
  if (report) {
    for (int i = 0; i < kSmartHomeSlots && i < report->size(); ++i) {
      const EntitySummary& e = report->at(i);
      // The settings may hold fewer slots than the report; a default slot then leaves the entity's
      // own values in place.
      const SmartHomeSlot slot = i < tiles.size() ? tiles[i] : SmartHomeSlot();
      // Names, states and figures come from Home Assistant and the user: none may add a
      // field or end the line.
      const QString name = _multi_field(slot.name.isEmpty() ? e.name : slot.name);
      // A nameless tile still takes its three fields, or the tiles after it would move up.
      if (name.isEmpty()) {
        fields << QString() << QString() << QString();
        continue;
      }
      QString glyph = slot.icon.isEmpty() ? _ha_domain_char(e.domain) : _multi_field(slot.icon);
      // Only a colour of exactly six characters is added: "L", "ff8800" and "Desk" make
      // "L#ff8800:Desk".
      if (slot.color.size() == 6) glyph += QLatin1Char('#') + _multi_field(slot.color);
      fields << glyph + QLatin1Char(':') + name << _multi_field(e.state) << _multi_field(e.extra);
    }
  }
  while (fields.size() < 3 * kSmartHomeSlots) fields << QString();
  // The padding above gives 15 fields, so 14 bars, however short the report was. The line end is
  // not part of the result.
  return kSmartHomeLinePrefix + fields.join(QLatin1Char('|'));
}

}  // namespace ostrel
