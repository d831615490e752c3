/*
 * Speaks the obs-websocket 5 protocol as a client: connect opens a link and goes through the
 * Hello, Identify and Identified handshake, after which requests are sent and matched to their
 * answers by id. The commands and list getters mostly just name a request type and build its JSON
 * data. One mutex, _exchange, covers a whole exchange, so requests from several threads take turns
 * and none reads another's answer. A lost link or a timeout surfaces as OBSError from a request,
 * while connect reports it in the pair it returns.
 */
#include "integrations/obs/obs_websocket_client.h"

#include "core/capabilities.h"
#include "core/json.h"
#include "integrations/obs/obs_auth.h"
#include "integrations/obs/obs_socket_link.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QUuid>

#include <algorithm>

namespace ostrel {

namespace {

Json parse_message(const QByteArray& raw) {
  // The parser's own message ("parse error at line 1, ...") is the failure's text.
  bool ok = false;
  std::string why;
  Json msg = json_parse_range(raw.constData(), raw.constData() + raw.size(), &ok, &why);
  if (!ok) throw OBSError(why);
  return msg;
}

// The message's opcode; -1 when it has none.
int op_of(const Json& msg) { return json_int(msg, "op", -1, JsonNumber::Integer); }

// Returns a reference into d, or the shared empty object when there is no such data, so d must
// outlive its use.
const Json& response_data(const Json& d) {
  static const Json empty = Json::object();
  if (!d.is_object()) return empty;
  auto it = d.find("responseData");
  if (it == d.end() || !it->is_object()) return empty;
  return *it;
}

}  // namespace

// Port 4456 selects wss and any other port ws. A host that strict parsing rejects leaves the host
// part empty, and the invalid URL returned for it makes connect fail before a socket is made.
QUrl _obs_ws_url(const QString& host, int port) {
  QUrl url;
  url.setScheme(port == 4456 ? QStringLiteral("wss") : QStringLiteral("ws"));
  url.setHost(host, QUrl::StrictMode);
  url.setPort(port);
  if (host.isEmpty() || url.host().isEmpty()) return QUrl();
  return url;
}

OBSWebSocketClient::OBSWebSocketClient(const QString& host, int port, const QString& password, int timeout_ms)
    : _host(host), _port(port), _password(password), _timeout_ms(timeout_ms) {}

OBSWebSocketClient::~OBSWebSocketClient() { close(); }

// Replaces any earlier link and holds _exchange throughout. A failure leaves no link behind, so
// later requests throw rather than use a half-open connection. The time-out applies to the opening
// and to each of the two replies: with 3000 ms the call may take about 9 seconds.
std::pair<bool, QString> OBSWebSocketClient::connect() {
  std::lock_guard<std::mutex> lock(_exchange);
  close_locked();
  if (!HAS_WEBSOCKET) return {false, QStringLiteral("WebSocket support is not available in this build")};
  const QUrl url = _obs_ws_url(_host, _port);
  if (!url.isValid() || _port <= 0 || _port > 65535)
    return {false, QStringLiteral("Invalid address: %1:%2").arg(_host).arg(_port)};

  _link = std::make_unique<ObsSocketLink>();
  QString error;
  if (!_link->open(url, _timeout_ms, &error)) {
    close_locked();
    return {false, error};
  }
  try {
    // Opcodes in the handshake: 0 is Hello from OBS, 1 Identify from here, 2 Identified from OBS.
    const Json hello = receive_json();
    if (op_of(hello) != 0) {
      close_locked();
      return {false, QStringLiteral("Unexpected response")};
    }
    Json identify_d = Json::object();
    identify_d["rpcVersion"] = 1;
    const Json& hd = hello.contains("d") ? hello["d"] : Json();
    // OBS sends this field only when it wants a password; without it a configured password is
    // simply not used.
    if (hd.is_object() && hd.contains("authentication") && !hd["authentication"].is_null()) {
      if (_password.isEmpty()) {
        close_locked();
        return {false, QStringLiteral("OBS requires a password")};
      }
      const Json& auth = hd["authentication"];
      identify_d["authentication"] =
          to_std(_obs_auth_answer(_password, json_string(auth, "salt"), json_string(auth, "challenge")));
    }
    Json identify = {{"op", 1}, {"d", identify_d}};
    if (!_link->send(QByteArray::fromStdString(identify.dump()))) throw OBSError("Connection closed");
    const Json identified = receive_json();
    // A server that closes the connection instead ends up in the catch below, with its close
    // reason as the error text.
    if (op_of(identified) != 2) {
      close_locked();
      return {false, QStringLiteral("Authentication failed")};
    }
  } catch (const std::exception& e) {
    close_locked();
    return {false, QString::fromUtf8(e.what())};
  }
  return {true, QString()};
}

Json OBSWebSocketClient::receive_json() { return receive_json(_timeout_ms); }

Json OBSWebSocketClient::receive_json(int timeout_ms) {
  if (!_link) throw OBSError("Not connected to OBS");
  QByteArray raw;
  QString error;
  switch (_link->receive(timeout_ms, &raw, &error)) {
    case ObsSocketLink::Recv::Message:
      return parse_message(raw);
    case ObsSocketLink::Recv::Closed:
      throw OBSError(error.toStdString());
    case ObsSocketLink::Recv::TimedOut:
      break;
  }
  throw OBSError("timed out");
}

std::optional<Json> OBSWebSocketClient::request(const QString& request_type) {
  return request(request_type, std::nullopt);
}

// Takes _exchange, which is not recursive: a method that already holds it must call request_locked
// instead.
std::optional<Json> OBSWebSocketClient::request(const QString& request_type, const std::optional<Json>& request_data) {
  std::lock_guard<std::mutex> lock(_exchange);
  return request_locked(request_type, request_data);
}

// The caller holds _exchange. Returns the answer's whole "d" object, or nothing when
// MAX_SKIPPED_MESSAGES messages went by without it; a closed link or an expired deadline throws
// instead.
std::optional<Json> OBSWebSocketClient::request_locked(const QString& request_type,
                                                       const std::optional<Json>& request_data) {
  if (!_link || !_link->is_open()) throw OBSError("Not connected to OBS");
  // Whatever arrived before this request was sent (events while idle, the late answer of a
  // request that timed out) can never be its answer: don't let it eat the budget below.
  _link->drop_backlog();
  const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  Json d = {{"requestType", to_std(request_type)}, {"requestId", id}};
  if (request_data) d["requestData"] = *request_data;
  const Json msg = {{"op", 6}, {"d", d}};
  // Set after the backlog is dropped and before the send, so a burst of events cannot push out an
  // answer that comes in at once.
  _link->await(QByteArray::fromStdString(id));
  if (!_link->send(QByteArray::fromStdString(msg.dump()))) throw OBSError("Connection closed");
  // One deadline for the whole search: messages that are not the answer (a server may drip
  // them) do not buy the request more time while it holds the client.
  QDeadlineTimer deadline(_timeout_ms);
  for (int i = 0; i < MAX_SKIPPED_MESSAGES; ++i) {
    const Json in = receive_json(static_cast<int>(std::max<qint64>(0, deadline.remainingTime())));
    // Opcode 7 is a response; events and other messages are skipped, as is a response with a
    // different id.
    if (op_of(in) != 7) continue;
    auto rd = in.find("d");
    if (rd != in.end() && rd->is_object() && rd->contains("requestId") && (*rd)["requestId"] == id) return *rd;
  }
  return std::nullopt;
}

void OBSWebSocketClient::close() {
  std::lock_guard<std::mutex> lock(_exchange);
  close_locked();
}

void OBSWebSocketClient::close_locked() {
  if (!_link) return;
  try {
    _link->close();
  } catch (...) {
    qDebug() << "OBS websocket close failed";
  }
  // Destroying the link also joins its thread. With no link, requests throw until connect succeeds
  // again.
  _link.reset();
}

// Waits for _exchange, so it can block while another thread is connecting or awaiting an answer.
bool OBSWebSocketClient::is_connected() const {
  std::lock_guard<std::mutex> lock(_exchange);
  return _link && _link->is_open();
}

std::vector<Json> OBSWebSocketClient::list_of(const QString& request_type, const char* field) {
  return list_of(request_type, field, std::nullopt);
}

// An unanswered request, a missing field and one that is not an array each give an empty list, the
// same as a truly empty one. A failed link still throws.
std::vector<Json> OBSWebSocketClient::list_of(const QString& request_type, const char* field,
                                              const std::optional<Json>& request_data) {
  std::vector<Json> out;
  const auto d = request(request_type, request_data);
  if (!d) return out;
  const Json& data = response_data(*d);
  auto it = data.find(field);
  // Scenes, inputs, filters and the like of one OBS, as far as a list can show them.
  if (it != data.end() && it->is_array())
    for (const auto& v : json_first(*it, kMaxListItems)) out.push_back(v);
  return out;
}

std::vector<Json> OBSWebSocketClient::get_scene_list() { return list_of("GetSceneList", "scenes"); }
void OBSWebSocketClient::set_current_scene(const QString& name) {
  request("SetCurrentProgramScene", Json{{"sceneName", to_std(name)}});
}
// These commands ignore what the answer says, yet they wait for it, and an OBSError still reaches
// their caller.
void OBSWebSocketClient::toggle_record() { request("ToggleRecord"); }
void OBSWebSocketClient::start_record() { request("StartRecord"); }
void OBSWebSocketClient::stop_record() { request("StopRecord"); }
void OBSWebSocketClient::pause_record() { request("PauseRecord"); }
void OBSWebSocketClient::resume_record() { request("ResumeRecord"); }
void OBSWebSocketClient::toggle_stream() { request("ToggleStream"); }
void OBSWebSocketClient::start_stream() { request("StartStream"); }
void OBSWebSocketClient::stop_stream() { request("StopStream"); }
void OBSWebSocketClient::toggle_source_mute(const QString& source_name) {
  request("ToggleInputMute", Json{{"inputName", to_std(source_name)}});
}
void OBSWebSocketClient::set_source_mute(const QString& source_name, bool muted) {
  request("SetInputMute", Json{{"inputName", to_std(source_name)}, {"inputMuted", muted}});
}
void OBSWebSocketClient::set_source_volume(const QString& source_name, double db) {
  request("SetInputVolume", Json{{"inputName", to_std(source_name)}, {"inputVolumeDb", db}});
}
void OBSWebSocketClient::toggle_virtual_cam() { request("ToggleVirtualCam"); }
void OBSWebSocketClient::toggle_replay_buffer() { request("ToggleReplayBuffer"); }
void OBSWebSocketClient::save_replay_buffer() { request("SaveReplayBuffer"); }
std::vector<Json> OBSWebSocketClient::get_input_list() { return list_of("GetInputList", "inputs"); }

// Reads the mode and writes its opposite under one lock, so no other request through this client
// falls between the two. Without an answer nothing is changed; an answer lacking the field counts
// as off, and the mode is switched on.
void OBSWebSocketClient::toggle_studio_mode() {
  std::lock_guard<std::mutex> lock(_exchange);
  const auto d = request_locked("GetStudioModeEnabled", std::nullopt);
  if (!d) return;
  const bool on = json_bool(response_data(*d), "studioModeEnabled", false);
  request_locked("SetStudioModeEnabled", Json{{"studioModeEnabled", !on}});
}

void OBSWebSocketClient::trigger_studio_transition() { request("TriggerStudioModeTransition"); }

// Visibility is set by item id, so the scene's items are fetched first to find the one with this
// source name, all under one lock. Without a match nothing is sent.
void OBSWebSocketClient::toggle_scene_item_visibility(const QString& scene, const QString& source) {
  std::lock_guard<std::mutex> lock(_exchange);
  const auto d = request_locked("GetSceneItemList", Json{{"sceneName", to_std(scene)}});
  if (!d) return;
  const Json& data = response_data(*d);
  auto items = data.find("sceneItems");
  if (items == data.end() || !items->is_array()) return;
  for (const auto& item : *items) {
    if (!item.is_object() || json_string(item, "sourceName") != source || !item.contains("sceneItemId")) continue;
    const bool enabled = json_bool(item, "sceneItemEnabled", true);
    request_locked("SetSceneItemEnabled", Json{{"sceneName", to_std(scene)},
                                               {"sceneItemId", item["sceneItemId"]},
                                               {"sceneItemEnabled", !enabled}});
    // A source placed twice in the scene is switched only at its first listed place.
    return;
  }
}

// Reads the filter's state and sends the opposite under one lock. An answer that lacks the state
// counts as on, so the filter is then turned off.
void OBSWebSocketClient::toggle_filter(const QString& source, const QString& filter_name) {
  std::lock_guard<std::mutex> lock(_exchange);
  const Json ids = {{"sourceName", to_std(source)}, {"filterName", to_std(filter_name)}};
  const auto d = request_locked("GetSourceFilter", ids);
  if (!d) return;
  Json set = ids;
  set["filterEnabled"] = !json_bool(response_data(*d), "filterEnabled", true);
  request_locked("SetSourceFilterEnabled", set);
}

std::vector<Json> OBSWebSocketClient::get_scene_collection_list() {
  return list_of("GetSceneCollectionList", "sceneCollections");
}
void OBSWebSocketClient::set_scene_collection(const QString& name) {
  request("SetCurrentSceneCollection", Json{{"sceneCollectionName", to_std(name)}});
}
std::vector<Json> OBSWebSocketClient::get_profile_list() { return list_of("GetProfileList", "profiles"); }
void OBSWebSocketClient::set_profile(const QString& name) {
  request("SetCurrentProfile", Json{{"profileName", to_std(name)}});
}
std::vector<Json> OBSWebSocketClient::get_transition_list() {
  return list_of("GetSceneTransitionList", "transitions");
}
void OBSWebSocketClient::set_transition(const QString& name) {
  request("SetCurrentSceneTransition", Json{{"transitionName", to_std(name)}});
}
std::vector<Json> OBSWebSocketClient::get_filter_list(const QString& source) {
  return list_of("GetSourceFilterList", "filters", Json{{"sourceName", to_std(source)}});
}
// Cut to kMaxListItems like the other lists, whereas toggle_scene_item_visibility searches the
// whole answer to the same request.
std::vector<Json> OBSWebSocketClient::get_scene_item_list(const QString& scene) {
  return list_of("GetSceneItemList", "sceneItems", Json{{"sceneName", to_std(scene)}});
}

}  // namespace ostrel
