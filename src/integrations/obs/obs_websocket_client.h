#pragma once
// Blocking obs-websocket 5 client, usable from any thread. The WebSocket itself lives on a
// private thread (Qt sockets have thread affinity); callers wait on it through a small
// mailbox. One exchange at a time: a request holds the client from sending until its answer
// was found or the request failed, so threads never read each other's answers.
#include "core/json_fwd.h"

#include <QString>
#include <QUrl>

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel {

// Raised by request() and the operations when the connection is gone, a receive times out
// or a message is not JSON.
class OBSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "wss" on port 4456 (TLS), "ws" on every other port. Invalid when the host is not a host.
QUrl _obs_ws_url(const QString& host, int port);

class ObsSocketLink;

class OBSWebSocketClient {
 public:
  static constexpr int DEFAULT_TIMEOUT_MS = 5000;
  static constexpr int MAX_SKIPPED_MESSAGES = 50;

  explicit OBSWebSocketClient(const QString& host = QStringLiteral("localhost"), int port = 4455,
                              const QString& password = QString(), int timeout_ms = DEFAULT_TIMEOUT_MS);
  ~OBSWebSocketClient();
  OBSWebSocketClient(const OBSWebSocketClient&) = delete;
  OBSWebSocketClient& operator=(const OBSWebSocketClient&) = delete;

  QString host() const { return _host; }
  int port() const { return _port; }

  // (true, "") or (false, error text). Never raises.
  std::pair<bool, QString> connect();
  // The `d` of the matching RequestResponse, or nothing after 50 other messages. The time-out
  // is the whole request's, however many other messages arrive meanwhile.
  std::optional<Json> request(const QString& request_type, const std::optional<Json>& request_data);
  std::optional<Json> request(const QString& request_type);  // without request data
  void close();
  bool is_connected() const;

  // The most items a list request's answer is read for.
  static constexpr size_t kMaxListItems = 1000;
  std::vector<Json> get_scene_list();
  void set_current_scene(const QString& name);
  void toggle_record();
  void start_record();
  void stop_record();
  void pause_record();
  void resume_record();
  void toggle_stream();
  void start_stream();
  void stop_stream();
  void toggle_source_mute(const QString& source_name);
  void set_source_mute(const QString& source_name, bool muted);
  void set_source_volume(const QString& source_name, double db);
  void toggle_virtual_cam();
  void toggle_replay_buffer();
  void save_replay_buffer();
  std::vector<Json> get_input_list();
  void toggle_studio_mode();
  void trigger_studio_transition();
  void toggle_scene_item_visibility(const QString& scene, const QString& source);
  void toggle_filter(const QString& source, const QString& filter_name);
  std::vector<Json> get_scene_collection_list();
  void set_scene_collection(const QString& name);
  std::vector<Json> get_profile_list();
  void set_profile(const QString& name);
  std::vector<Json> get_transition_list();
  void set_transition(const QString& name);
  std::vector<Json> get_filter_list(const QString& source);
  std::vector<Json> get_scene_item_list(const QString& scene);

 private:
  std::optional<Json> request_locked(const QString& request_type, const std::optional<Json>& request_data);
  std::vector<Json> list_of(const QString& request_type, const char* field,
                            const std::optional<Json>& request_data);
  std::vector<Json> list_of(const QString& request_type, const char* field);
  Json receive_json();
  Json receive_json(int timeout_ms);
  void close_locked();

  QString _host;
  int _port;
  QString _password;
  int _timeout_ms;
  mutable std::mutex _exchange;  // held for a whole exchange (and both halves of a toggle)
  std::unique_ptr<ObsSocketLink> _link;
};

}  // namespace ostrel
