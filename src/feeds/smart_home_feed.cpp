/*
 * Keeps the deck's smart-home tiles in step with Home Assistant and turns the deck's touches into
 * service calls. SmartHomeWidgetWorker polls on its own thread and emits reports; the feed turns
 * each accepted report into a line and sends it when it changed or a keep-alive is due. Touches go
 * the other way through threads held by _controls. Shared state ties the two paths together:
 * _smarthome_widget_cache is the last line sent, and _ha_suppress_until holds polls back after a
 * toggle. shutdown ends timers and threads, and the destructor calls it.
 */
#include "feeds/smart_home_feed.h"

#include "core/json.h"
#include "core/log.h"
#include "core/secret_keeper.h"
#include "device/cdc_reader.h"
#include "integrations/homeassistant/home_assistant_client.h"

#include <QMetaObject>

#include <chrono>
#include <thread>

namespace ostrel {

namespace {

// The members point to string literals, so a copy taken into a control thread stays valid.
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
  // Reached only by a value that no case above names.
  return {"light", "turn_on", "brightness_pct"};
}

// Slot numbers arrive from the deck, so the handlers check them before building a settings key or
// a field index from them.
bool valid_slot(int slot) { return slot >= 0 && slot < kSmartHomeSlots; }

}  // namespace

EntitySummaries _ha_summaries(HomeAssistantClient& client, const QStringList& entity_ids) {
  // One request serves all five tiles.
  const auto states = client.states(true);
  EntitySummaries out;
  // One summary is appended per id, blank ids included, so position i in the result is still slot
  // i.
  for (const QString& id : entity_ids) out.append(_ha_slot_summary(*states, id));
  return out;
}

// ---- the poller ----

SmartHomeWidgetWorker::SmartHomeWidgetWorker(QStringList entity_ids, double period_s, QObject* parent)
    : StoppableThread(parent), _entity_ids(std::move(entity_ids)), _period_s(period_s) {
  // The report crosses threads in a queued signal, which needs its type registered under this
  // name.
  qRegisterMetaType<ostrel::SmartHomeReport>("ostrel::SmartHomeReport");
}

SmartHomeWidgetWorker::~SmartHomeWidgetWorker() {
  // A thread object must not be destroyed while it runs, so the loop is asked to stop and then
  // waited for.
  stop();
  wait();
}

void SmartHomeWidgetWorker::loop() {
  while (running()) {
    // Starts empty on each round. Without a client it stays empty and is still emitted, which
    // makes the feed show its no-data line rather than old states.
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
  // The order matters: the poller goes first, and the debounce timers stop before _controls is
  // joined, so that no timeout can start another control call afterwards. Values still waiting for
  // their timer are dropped.
  _stop_smarthome_widget();
  _stopped.join_all();
  for (auto& [key, p] : _pending)
    if (p.timer) p.timer->stop();
  _controls.join_all();
}

void SmartHomeFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  CDCReader* r = reader.get();
  // Queued connections bring the deck's events to the feed's own thread, where the settings, the
  // cache and the pending values are used without locks.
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
  // A blank setting becomes an empty string, which the callers treat as a slot without an entity.
  return _settings->value(_ha_slot_key("widget_ha_entity", slot)).toString().trimmed();
}

QVector<SmartHomeSlot> SmartHomeFeed::read_slots() const {
  QVector<SmartHomeSlot> tiles;
  for (int i = 0; i < kSmartHomeSlots; ++i) tiles.append(SmartHomeSlot::read(*_settings, i));
  return tiles;
}

void SmartHomeFeed::_start_smarthome_widget() {
  // Stopping first also raises _start_request, so the number read below belongs to this start
  // alone.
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
    // Blank ids stay in the list to keep its positions equal to slot numbers; the poller starts
    // only if at least one is filled.
    ids << slot_entity(i);
    any = any || !ids.last().isEmpty();
  }
  if (!any) return;
  auto* w = new SmartHomeWidgetWorker(ids, _timings.ha_poll_s);
  _smarthome_widget_worker.reset(w);
  // Connected before start() so that the first report is not missed.
  connect(w, &SmartHomeWidgetWorker::ha_data, this, &SmartHomeFeed::_on_smarthome_widget_data, Qt::QueuedConnection);
  w->start();
}

void SmartHomeFeed::_stop_smarthome_widget() {
  // Makes a start that is still waiting for the token give up when its callback compares numbers.
  ++_start_request;
  // The worker is handed to _stopped, which shutdown joins, so the feed can take on a new one.
  _stopped.retire(std::move(_smarthome_widget_worker), this);
  // With no cached line and no send time, the first report after a restart is sent even if it
  // matches the last line.
  _smarthome_widget_cache.clear();
  _smarthome_sent_at.reset();
}

// Runs both as the slot for the worker's signal and as a direct call from _on_toggle_report. In
// the direct call sender() is null, so the check for a stale worker lets the report through.
void SmartHomeFeed::_on_smarthome_widget_data(const SmartHomeReport& data) {
  // A poll a stopped worker had already queued goes nowhere.
  if (sender() && sender() != _smarthome_widget_worker.get()) return;
  if (_view->active_widget() != kWidget) return;
  const double now = now_s();
  // Reports inside the window are dropped, not kept; a later poll brings the state again.
  if (now < _ha_suppress_until) return;
  if (!_view->_get_active_reader()) return;
  if (!data) {
    const QString line = _multi_ha_line(std::nullopt, {});
    // The no-data line is sent once and gets no keep-alive. The cache changes only after a
    // successful send, so a failed one is tried again with the next report.
    if (line != _smarthome_widget_cache && _view->send_widget_line(kWidget, line)) _smarthome_widget_cache = line;
    return;
  }
  // The tiles' settings are read for each report, so edits show up without a restart, while the
  // polled ids stay those the worker was started with.
  const QString line = _multi_ha_line(data, read_slots());
  // An unchanged line is repeated once more than kKeepAliveS seconds have passed since the last
  // successful send with data.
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

  // The cached line is flipped and sent at once, so the deck reacts before Home Assistant has
  // answered.
  if (_view->widget_shown(kWidget) && _smarthome_widget_cache.startsWith(kSmartHomeLinePrefix)) {
    QStringList fields = _smarthome_widget_cache.mid(kSmartHomeLinePrefix.size()).split(QLatin1Char('|'));
    // After the prefix each tile takes three fields, with the state second: slot 2 is at 3 * 2 + 1
    // = 7. A line with too few fields is left alone.
    const int at = 3 * slot + 1;
    if (at < fields.size()) {
      // A state other than "on" turns into "on"; the report after the toggle corrects a wrong
      // guess.
      fields[at] = fields[at] == QLatin1String("on") ? QStringLiteral("off") : QStringLiteral("on");
      const QString line = kSmartHomeLinePrefix + fields.join(QLatin1Char('|'));
      if (_view->send_widget_line(kWidget, line)) _smarthome_widget_cache = line;
    }
  }
  // Polls already under way must not undo the flip before the toggle is confirmed.
  _ha_suppress_until = now_s() + kSuppressS;

  QStringList ids;
  // The settings are read here, on the feed's thread, and the control thread works on copies.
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
    // Posted even when there was no client, because the empty report also has to end the
    // suppression. The thread may use `this` since shutdown joins it before the feed is destroyed.
    QMetaObject::invokeMethod(this, [this, report] { _on_toggle_report(report); }, Qt::QueuedConnection);
  });
}

void SmartHomeFeed::_on_toggle_report(const SmartHomeReport& report) {
  // Cleared before the report is passed on, or the suppression check would drop the very report
  // that confirms the toggle.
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

// Collects the stream of values a moving slider produces and sends only the last. If 20, 35 and 50
// each arrive before the timer runs out, only 50 reaches the service. Kind and slot together form
// the key, so two controls do not delay or overwrite each other.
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
  // Starting a running timer begins its interval again.
  p.timer->start(kDebounceMs);
}

void SmartHomeFeed::_ha_fire(Control kind, int slot) {
  auto it = _pending.find({kind, slot});
  if (it == _pending.end() || it->second.entity.isEmpty()) return;
  // The entity is the one noted with the latest value, so a settings change during the delay does
  // not redirect it. The entry and its timer stay in the map for the next change.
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
  // Colours skip the debounce: each event starts its own call at once. The captured values are
  // copies, so the thread does not touch the feed.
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
