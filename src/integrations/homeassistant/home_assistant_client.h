#pragma once
// Home Assistant over its REST API with a long-lived access token. One client is shared by
// every thread: its calls are serialised, and the state list is cached for a few seconds so
// entity lists and lookups share one fetch of /api/states.
#include "core/json.h"
#include "integrations/common/service_clock.h"

#include <QSettings>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

class HttpClient;

class HomeAssistantClient {
 public:
  static constexpr double STATES_TTL_S = 5.0;
  static constexpr double TIMEOUT_S = 5.0;
  // The most entities of the state list that are kept, in its order: an installation's list,
  // not one a server without bounds could make.
  static constexpr std::size_t kMaxEntities = 10000;

  HomeAssistantClient(const QString& url, const QString& token);
  ~HomeAssistantClient();
  HomeAssistantClient(const HomeAssistantClient&) = delete;
  HomeAssistantClient& operator=(const HomeAssistantClient&) = delete;

  const QString& base_url() const { return _base_url; }
  const QString& token() const { return _token; }

  bool check_connection();
  // The same check, saying why it failed ("connection refused", "HTTP 401 (unauthorized)",
  // ...); empty when it succeeded. Ends early, like every request, once the calling thread's
  // work is given up (CancelScope).
  QString check_connection_error();
  // Each state object holds what the program reads of it: `entity_id`, `state` and the
  // attributes the smart-home tiles and entity lists show (friendly name, brightness,
  // temperature and its unit, fan speed and preset, cover position), as the answer gave them.
  // `why`, when given, says why a fetch this call made failed ("connection refused", "HTTP 401
  // (unauthorized)", ...) and stays empty otherwise: the list is then the cache, as ever.
  std::vector<Json> get_states(bool force = false, QString* why = nullptr);
  // The same list without a copy, for readers that only look.
  std::shared_ptr<const std::vector<Json>> states(bool force = false, QString* why = nullptr);
  // `fields` is a JSON object of service data, sent after "entity_id" in its own order;
  // without it the body holds "entity_id" alone.
  void call_service(const QString& domain, const QString& service, const QString& entity_id);
  void call_service(const QString& domain, const QString& service, const QString& entity_id, const Json& fields);
  QStringList get_entities(const QString& domain = QString());
  // The entity's state object, or null.
  Json get_entity_state(const QString& entity_id);

  // For tests: the clock the states cache reads.
  void set_clock(ServiceClock clock);
  // What reading the last state list kept and cost (the parse's own accounting).
  JsonParseReport last_states_read() const;

  // Base URL without trailing slashes.
  static QString normalise_url(const QString& url);
  // Body of a service call: "entity_id" first, then the fields in order.
  static Json service_body(const QString& entity_id, const Json& fields);

 private:
  QList<QPair<QByteArray, QByteArray>> _default_headers() const;
  HttpClient& _session();  // call with _sess_lock held

  QString _base_url;
  QString _token;
  // Timed, so that work which may be given up does not wait out another caller's request.
  mutable std::timed_mutex _sess_lock;
  std::unique_ptr<HttpClient> _pool;
  std::shared_ptr<const std::vector<Json>> _states_cache;  // never null
  double _states_time = 0.0;
  // Fetches of the list begun so far, and the number of the last one that succeeded: a forced
  // caller that waited while another fetch ran is served by one begun after it asked.
  std::atomic<unsigned long long> _fetches_begun{0};
  unsigned long long _last_good_fetch = 0;
  JsonParseReport _last_read;
  bool _told_left_out = false;
  ServiceClock _clock;
};

// The process-wide client. Without settings: whatever is cached (any thread). With settings:
// refreshed from `ha_url` and the credential `ha_token` first; null when either is missing
// (the cached client then stays for callers without settings).
std::shared_ptr<HomeAssistantClient> _get_ha_client(QSettings* settings = nullptr);
// The same for a `ha_url` read beforehand: work off the GUI thread gets its settings that way.
std::shared_ptr<HomeAssistantClient> _get_ha_client_for_url(const QString& url);
// Drops the cached client; the next call with settings builds a fresh one.
void _reset_ha_client();

}  // namespace ostrel
