#include "feeds/smart_home_feed.h"

#include "core/json.h"
#include "core/log.h"
#include "core/secret_keeper.h"
#include "core/whole_number.h"
#include "device/cdc_reader.h"
#include "feeds/weather_data.h"
#include "integrations/homeassistant/home_assistant_client.h"

#include <QMetaObject>

#include <chrono>
#include <cmath>
#include <thread>

namespace ostrel {

namespace {

const QString kLinePrefix = QStringLiteral("MULTIHADATA=");

QString key_of(const char* stem, int index) { return QStringLiteral("%1_%2").arg(QLatin1String(stem)).arg(index); }

// A number as the state object holds it (21 stays 21, 21.0 stays 21.0); text as itself.
QString figure(const Json& v) { return json_to_qstring(v); }

bool present(const Json& attrs, const char* key) {
  const Json* v = json_member(attrs, key);
  return v && !v->is_null();
}

QString object_id(const QString& entity_id) { return entity_id.section(QLatin1Char('.'), -1); }

struct ControlCall {
  const char* domain;
  const char* service;
  const char* field;
};

ControlCall call_of(SmartHomeFeed::Control kind) {
  switch (kind) {
    case SmartHomeFeed::Control::Brightness: return {"light", "turn_on", "brightness_pct"};
    case SmartHomeFeed::Control::ColorTemp: return {"light", "turn_on", "color_temp"};
    case SmartHomeFeed::Control::FanSpeed: return {"fan", "set_percentage", "percentage"};
    case SmartHomeFeed::Control::ClimateTemp: return {"climate", "set_temperature", "temperature"};
    case SmartHomeFeed::Control::CoverPosition: return {"cover", "set_cover_position", "position"};
  }
  return {"light", "turn_on", "brightness_pct"};
}

bool valid_slot(int slot) { return slot >= 0 && slot < kSmartHomeSlots; }

}  // namespace

SmartHomeSlot SmartHomeSlot::read(const QSettings& settings, int index) {
  SmartHomeSlot s;
  s.entity = settings.value(key_of("widget_ha_entity", index)).toString().trimmed();
  s.name = settings.value(key_of("widget_ha_name", index)).toString().trimmed();
  s.icon = settings.value(key_of("widget_ha_icon", index)).toString().trimmed();
  s.color = settings.value(key_of("widget_ha_color", index)).toString().trimmed();
  return s;
}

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
  const Json attrs = attrs_p && attrs_p->is_object() ? *attrs_p : Json::object();
  out.domain = entity_id.contains(QLatin1Char('.')) ? entity_id.section(QLatin1Char('.'), 0, 0) : QString();
  out.name = json_text(attrs, "friendly_name");
  if (out.name.isEmpty()) out.name = object_id(entity_id);
  out.state = json_text(*found, "state", QStringLiteral("unknown"));

  if (out.domain == QLatin1String("light") && out.state == QLatin1String("on") && present(attrs, "brightness")) {
    if (const auto b = json_to_number(attrs["brightness"], JsonNumber::Number))
      out.extra = QString::number(_round_to_int64(*b / 255.0 * 100.0));
  } else if (out.domain == QLatin1String("climate") && present(attrs, "current_temperature")) {
    const QString unit = present(attrs, "temperature_unit") ? json_text(attrs, "temperature_unit") : QStringLiteral("°");
    out.extra = figure(attrs["current_temperature"]) + unit;
  } else if (out.domain == QLatin1String("fan") && out.state == QLatin1String("on")) {
    out.extra = present(attrs, "percentage") ? figure(attrs["percentage"]) + QLatin1Char('%')
                                             : json_text(attrs, "preset_mode");
  } else if (out.domain == QLatin1String("cover") && present(attrs, "current_position")) {
    out.extra = figure(attrs["current_position"]) + QLatin1Char('%');
  }
  return out;
}

EntitySummaries _ha_summaries(HomeAssistantClient& client, const QStringList& entity_ids) {
  // One request serves all five tiles.
  const std::vector<Json> states = client.get_states(true);
  EntitySummaries out;
  for (const QString& id : entity_ids) out.append(_ha_slot_summary(states, id));
  return out;
}

QString _multi_ha_line(const SmartHomeReport& report, const QVector<SmartHomeSlot>& tiles) {
  QStringList fields;
  if (report) {
    for (int i = 0; i < kSmartHomeSlots && i < report->size(); ++i) {
      const EntitySummary& e = report->at(i);
      const SmartHomeSlot slot = i < tiles.size() ? tiles[i] : SmartHomeSlot();
      // Names, states and figures come from Home Assistant and the user: none may add a
      // field or end the line.
      const QString name = _multi_field(slot.name.isEmpty() ? e.name : slot.name);
      if (name.isEmpty()) {
        fields << QString() << QString() << QString();
        continue;
      }
      QString glyph = slot.icon.isEmpty() ? _ha_domain_char(e.domain) : _multi_field(slot.icon);
      if (slot.color.size() == 6) glyph += QLatin1Char('#') + _multi_field(slot.color);
      fields << glyph + QLatin1Char(':') + name << _multi_field(e.state) << _multi_field(e.extra);
    }
  }
  while (fields.size() < 3 * kSmartHomeSlots) fields << QString();
  return kLinePrefix + fields.join(QLatin1Char('|'));
}

// ---- the poller ----

SmartHomeWidgetWorker::SmartHomeWidgetWorker(QStringList entity_ids, double period_s, QObject* parent)
    : StoppableThread(parent), _entity_ids(std::move(entity_ids)), _period_s(period_s) {
  qRegisterMetaType<ostrel::SmartHomeReport>("ostrel::SmartHomeReport");
}

SmartHomeWidgetWorker::~SmartHomeWidgetWorker() {
  stop();
  wait();
}

void SmartHomeWidgetWorker::loop() {
  while (running()) {
    SmartHomeReport report;
    run_contained(
        [&] {
          if (const std::shared_ptr<HomeAssistantClient> client = _get_ha_client())
            report = _ha_summaries(*client, _entity_ids);
        },
        QStringLiteral("SmartHomeWidgetWorker"));
    emit ha_data(report);
    if (!pause(_period_s)) break;
  }
}

// ---- the feed ----

SmartHomeFeed::SmartHomeFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::SmartHomeReport>("ostrel::SmartHomeReport");
}

SmartHomeFeed::~SmartHomeFeed() { shutdown(); }

void SmartHomeFeed::shutdown() {
  _stop_smarthome_widget();
  _stopped.join_all();
  for (auto& [key, p] : _pending)
    if (p.timer) p.timer->stop();
  _controls.join_all();
}

void SmartHomeFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  CDCReader* r = reader.get();
  connect(r, &CDCReader::ha_toggle, this, &SmartHomeFeed::_on_ha_toggle, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_brightness, this, &SmartHomeFeed::_on_ha_brightness, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_colortemp, this, &SmartHomeFeed::_on_ha_colortemp, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_color, this, &SmartHomeFeed::_on_ha_color, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_fan_speed, this, &SmartHomeFeed::_on_ha_fan_speed, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_climate_temp, this, &SmartHomeFeed::_on_ha_climate_temp, Qt::QueuedConnection);
  connect(r, &CDCReader::ha_cover_pos, this, &SmartHomeFeed::_on_ha_cover_pos, Qt::QueuedConnection);
}

double SmartHomeFeed::now_s() const { return _timings.now().toMSecsSinceEpoch() / 1000.0; }

QString SmartHomeFeed::slot_entity(int slot) const {
  return _settings->value(key_of("widget_ha_entity", slot)).toString().trimmed();
}

QVector<SmartHomeSlot> SmartHomeFeed::read_slots() const {
  QVector<SmartHomeSlot> tiles;
  for (int i = 0; i < kSmartHomeSlots; ++i) tiles.append(SmartHomeSlot::read(*_settings, i));
  return tiles;
}

void SmartHomeFeed::_start_smarthome_widget() {
  _stop_smarthome_widget();
  // The token comes from the keyring, which the window does not wait for: the poller starts
  // once it is there, unless the widget was stopped or started again meanwhile.
  const quint64 mine = _start_request;
  _get_secrets_later(this, {QStringLiteral("ha_token")}, [this, mine](const SecretValues&) {
    if (mine == _start_request) _start_smarthome_poller();
  });
}

void SmartHomeFeed::_start_smarthome_poller() {
  if (!_get_ha_client(_settings)) return;
  QStringList ids;
  bool any = false;
  for (int i = 0; i < kSmartHomeSlots; ++i) {
    ids << slot_entity(i);
    any = any || !ids.last().isEmpty();
  }
  if (!any) return;
  auto* w = new SmartHomeWidgetWorker(ids, _timings.ha_poll_s);
  _smarthome_widget_worker.reset(w);
  connect(w, &SmartHomeWidgetWorker::ha_data, this, &SmartHomeFeed::_on_smarthome_widget_data, Qt::QueuedConnection);
  w->start();
}

void SmartHomeFeed::_stop_smarthome_widget() {
  ++_start_request;
  _stopped.retire(std::move(_smarthome_widget_worker), this);
  _smarthome_widget_cache.clear();
  _smarthome_sent_at.reset();
}

void SmartHomeFeed::_on_smarthome_widget_data(const SmartHomeReport& data) {
  // A poll a stopped worker had already queued goes nowhere.
  if (sender() && sender() != _smarthome_widget_worker.get()) return;
  if (_view->active_widget() != kWidget) return;
  const double now = now_s();
  if (now < _ha_suppress_until) return;
  if (!_view->_get_active_reader()) return;
  if (!data) {
    const QString line = _multi_ha_line(std::nullopt, {});
    if (line != _smarthome_widget_cache && _view->send_widget_line(kWidget, line)) _smarthome_widget_cache = line;
    return;
  }
  const QString line = _multi_ha_line(data, read_slots());
  const bool due = !_smarthome_sent_at || now - *_smarthome_sent_at > kKeepAliveS;
  if (line == _smarthome_widget_cache && !due) return;
  if (_view->send_widget_line(kWidget, line)) {
    _smarthome_widget_cache = line;
    _smarthome_sent_at = now;
  }
}

void SmartHomeFeed::_on_ha_toggle(int slot) {
  if (!valid_slot(slot)) return;
  const QString entity = slot_entity(slot);
  if (entity.isEmpty()) return;

  if (_view->widget_shown(kWidget) && _smarthome_widget_cache.startsWith(kLinePrefix)) {
    QStringList fields = _smarthome_widget_cache.mid(kLinePrefix.size()).split(QLatin1Char('|'));
    const int at = 3 * slot + 1;
    if (at < fields.size()) {
      fields[at] = fields[at] == QLatin1String("on") ? QStringLiteral("off") : QStringLiteral("on");
      const QString line = kLinePrefix + fields.join(QLatin1Char('|'));
      if (_view->send_widget_line(kWidget, line)) _smarthome_widget_cache = line;
    }
  }
  // Polls already under way must not undo the flip before the toggle is confirmed.
  _ha_suppress_until = now_s() + kSuppressS;

  QStringList ids;
  for (int i = 0; i < kSmartHomeSlots; ++i) ids << slot_entity(i);
  _controls.start([this, entity, ids] {
    SmartHomeReport report;
    run_contained(
        [&] {
          const std::shared_ptr<HomeAssistantClient> client = _get_ha_client();
          if (!client) return;
          client->call_service(QStringLiteral("homeassistant"), QStringLiteral("toggle"), entity);
          // Home Assistant reports the new state a moment after the call returns.
          std::this_thread::sleep_for(std::chrono::milliseconds(400));
          report = _ha_summaries(*client, ids);
        },
        QStringLiteral("a smart-home toggle"));
    QMetaObject::invokeMethod(this, [this, report] { _on_toggle_report(report); }, Qt::QueuedConnection);
  });
}

void SmartHomeFeed::_on_toggle_report(const SmartHomeReport& report) {
  _ha_suppress_until = 0.0;
  _on_smarthome_widget_data(report);
}

void SmartHomeFeed::_on_ha_brightness(int slot, int percent) { debounce(Control::Brightness, slot, percent); }
void SmartHomeFeed::_on_ha_colortemp(int slot, int mireds) { debounce(Control::ColorTemp, slot, mireds); }
void SmartHomeFeed::_on_ha_fan_speed(int slot, int percent) { debounce(Control::FanSpeed, slot, percent); }
void SmartHomeFeed::_on_ha_climate_temp(int slot, int temperature) {
  debounce(Control::ClimateTemp, slot, temperature);
}
void SmartHomeFeed::_on_ha_cover_pos(int slot, int position) { debounce(Control::CoverPosition, slot, position); }

void SmartHomeFeed::debounce(Control kind, int slot, int value) {
  if (!valid_slot(slot)) return;
  const QString entity = slot_entity(slot);
  if (entity.isEmpty()) return;
  Pending& p = _pending[{kind, slot}];
  p.entity = entity;
  p.value = value;
  if (!p.timer) {
    p.timer = std::make_unique<QTimer>();
    p.timer->setSingleShot(true);
    connect(p.timer.get(), &QTimer::timeout, this, [this, kind, slot] { _ha_fire(kind, slot); });
  }
  p.timer->start(kDebounceMs);
}

void SmartHomeFeed::_ha_fire(Control kind, int slot) {
  auto it = _pending.find({kind, slot});
  if (it == _pending.end() || it->second.entity.isEmpty()) return;
  const QString entity = it->second.entity;
  const int value = it->second.value;
  const ControlCall call = call_of(kind);
  _controls.start([entity, value, call] {
    run_contained(
        [&] {
          if (const std::shared_ptr<HomeAssistantClient> client = _get_ha_client())
            client->call_service(QLatin1String(call.domain), QLatin1String(call.service), entity,
                                 Json{{call.field, value}});
        },
        QStringLiteral("a smart-home control"));
  });
}

void SmartHomeFeed::_on_ha_color(int slot, int r, int g, int b) {
  if (!valid_slot(slot)) return;
  const QString entity = slot_entity(slot);
  if (entity.isEmpty()) return;
  _controls.start([entity, r, g, b] {
    run_contained(
        [&] {
          if (const std::shared_ptr<HomeAssistantClient> client = _get_ha_client())
            client->call_service(QStringLiteral("light"), QStringLiteral("turn_on"), entity,
                                 Json{{"rgb_color", Json::array({r, g, b})}});
        },
        QStringLiteral("a smart-home colour"));
  });
}

}  // namespace ostrel
