/*
 * Runs one WebSocket session at a time on the worker thread: a handshake, then a read loop that
 * folds volume events into a map of input names to levels and signals it. set_active() may be
 * called from another thread and touches only two atomics; the session loop picks up the change
 * flag and sends the new subscription itself, so the link is used by one thread alone. A failed
 * step returns from the session, and loop() pauses before it starts the next. The map belongs to
 * the session, so a reconnect begins with no levels.
 */
#include "feeds/obs_meter_worker.h"

#include "core/capabilities.h"
#include "core/json.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/obs/obs_auth.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_socket_link.h"
#include "integrations/obs/obs_websocket_client.h"

#include <chrono>

namespace ostrel {

OBSMeterWorker::OBSMeterWorker(QObject* parent) : StoppableThread(parent) {
  qRegisterMetaType<ostrel::ObsMeterLevels>("ostrel::ObsMeterLevels");
}

// The thread must end here, while this class's members still exist: loop() uses them, and the base
// destructor would come too late.
OBSMeterWorker::~OBSMeterWorker() {
  stop();
  wait();
}

// The value is stored before the flag, and the session clears the flag before it reads the value,
// so a switch is either seen at once or leaves the flag set for the next turn.
void OBSMeterWorker::set_active(bool on) {
  if (_active.load() == on) return;
  _active.store(on);
  _subscription_changed.store(true);
}

void OBSMeterWorker::loop() {
  if (!HAS_WEBSOCKET) {
    qWarning("OBS meter worker disabled: WebSocket support is not available in this build");
    return;
  }
  while (running()) {
    run_contained([this] { one_connection(); }, QStringLiteral("the OBS meter connection"));
    if (!running()) return;
    if (!pause(2.0)) return;
  }
}

void OBSMeterWorker::one_connection() {
  auto settings = open_settings();
  const QString host = settings->value(QStringLiteral("obs_host"), QStringLiteral("localhost")).toString();
  int port = 4455;
  if (!_obs_stored_port(settings.get(), &port)) return;
  const QString password = _get_secret(QStringLiteral("obs_password"));
  const QUrl url = _obs_ws_url(host, port);
  if (!url.isValid()) return;

  ObsSocketLink link;
  QString error;
  if (!link.open(url, 5000, &error)) return;
  ++_connections;
  QByteArray raw;
  // Timeout, closure and unusable replies all come back as failures, which is enough for the
  // handshake; the loop further down must tell a timeout from a closed link and so calls the link
  // directly.
  auto receive = [&](int timeout_ms) -> std::optional<Json> {
    if (link.receive(timeout_ms, &raw, &error) != ObsSocketLink::Recv::Message) return std::nullopt;
    return json_parse_range(raw.constData(), raw.constData() + raw.size());
  };
  const auto hello = receive(5000);
  // The default of -1 keeps a message without an op from passing as Hello, which is op 0.
  if (!hello || json_int(*hello, "op", -1, JsonNumber::Integer) != 0) return;
  _subscription_changed.store(false);
  // Read after the flag was cleared: a switch in between is sent by the loop below.
  int subs = _active.load() ? _EVENT_INPUT_VOLUME_METERS : 0;
  Json identify_d = {{"rpcVersion", 1}, {"eventSubscriptions", subs}};
  const Json* hd = json_member(*hello, "d");
  const Json* auth = hd ? json_member(*hd, "authentication") : nullptr;
  if (auth && auth->is_object() && !password.isEmpty())
    identify_d["authentication"] =
        to_std(_obs_auth_answer(password, json_string(*auth, "salt"), json_string(*auth, "challenge")));
  if (!link.send(QByteArray::fromStdString(Json{{"op", 1}, {"d", identify_d}}.dump()))) return;
  const auto identified = receive(5000);
  if (!identified || json_int(*identified, "op", -1, JsonNumber::Integer) != 2) return;
  emit subscribed(subs);

  ObsMeterLevels levels;
  auto last_emit = std::chrono::steady_clock::time_point{};
  while (running()) {
    if (_subscription_changed.exchange(false)) {
      subs = _active.load() ? _EVENT_INPUT_VOLUME_METERS : 0;
      if (!link.send(QByteArray::fromStdString(Json{{"op", 3}, {"d", {{"eventSubscriptions", subs}}}}.dump()))) return;
      emit subscribed(subs);
    }
    // The 2 s limit also bounds how long a stop or a switch can wait here while OBS sends nothing.
    const auto r = link.receive(2000, &raw, &error);
    if (r == ObsSocketLink::Recv::TimedOut) continue;
    if (r == ObsSocketLink::Recv::Closed) return;
    bool parsed = false;
    const Json msg = json_parse_range(raw.constData(), raw.constData() + raw.size(), &parsed);
    if (!parsed) continue;
    if (!_active.load() || json_int(msg, "op", -1, JsonNumber::Integer) != 5) continue;
    const Json* d = json_member(msg, "d");
    if (!d || json_string(*d, "eventType") != QLatin1String("InputVolumeMeters")) continue;
    const Json* data = json_member(*d, "eventData");
    const Json* inputs = data ? json_member(*data, "inputs") : nullptr;
    if (inputs && inputs->is_array()) {
      // The levels kept are of as many inputs as an OBS has, not one more for each name a
      // stream of events makes up.
      for (const Json& in : json_first(*inputs, OBSWebSocketClient::kMaxListItems)) {
        const QString name = json_string(in, "inputName");
        if (levels.size() >= int(OBSWebSocketClient::kMaxListItems) && !levels.contains(name)) continue;
        const Json* mul = json_member(in, "inputLevelsMul");
        levels[name] = _meter_level(mul ? _input_peak(*mul) : 0.0);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // Updates inside the 100 ms window stay in the map, so an emission carries each input's latest
    // level, not its highest since the last one.
    if (now - last_emit >= std::chrono::milliseconds(100)) {
      last_emit = now;
      emit meters(levels);
    }
  }
}

}  // namespace ostrel
