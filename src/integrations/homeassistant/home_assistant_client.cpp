/*
 * Talks to Home Assistant over HTTP with a bearer token: tests the connection, reads the state
 * list and posts service calls. Requests share one HttpClient under _sess_lock, so a client runs
 * them one at a time. states() does the reading for get_states, get_entities and get_entity_state,
 * and falls back on the last good list when a fetch fails. The functions at the end keep one
 * shared client, looked up under a separate lock by URL and token together.
 */
#include "integrations/homeassistant/home_assistant_client.h"

#include "core/cancel_flag.h"
#include "core/capabilities.h"
#include "core/http_client.h"
#include "core/json.h"
#include "integrations/client_cache.h"
#include "core/secrets.h"

#include <QUrl>
#include <QtDebug>

namespace ostrel {

namespace {

// Encodes a slash too, so a name stays one segment of the path.
QString path_part(const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); }

// Guards refreshing and clearing the shared client; timed so that a cancelled caller can stop
// waiting for it.
std::timed_mutex _ha_client_lock;

ClientCache<HomeAssistantClient>& ha_cache() {
  static ClientCache<HomeAssistantClient> cache;
  return cache;
}

}  // namespace

QString HomeAssistantClient::normalise_url(const QString& url) {
  QString u = url;
  while (u.endsWith(QLatin1Char('/'))) u.chop(1);
  return u;
}

// Fields that are not an object, such as null, add nothing. A field itself named "entity_id" would
// replace the one set here.
Json HomeAssistantClient::service_body(const QString& entity_id, const Json& fields) {
  Json body = Json::object();
  body["entity_id"] = to_std(entity_id);
  if (fields.is_object())
    for (auto it = fields.begin(); it != fields.end(); ++it) body[it.key()] = it.value();
  return body;
}

HomeAssistantClient::HomeAssistantClient(const QString& url, const QString& token)
    : _base_url(normalise_url(url)), _token(token), _clock(&_steady_seconds) {
  if (!_base_url.startsWith(QLatin1String("https://")))
    qWarning("Home Assistant URL is not HTTPS \u2014 bearer token sent in cleartext");
}

// Defined here because the header only forward-declares HttpClient, and destroying the unique_ptr
// needs the complete type.
HomeAssistantClient::~HomeAssistantClient() = default;

// An empty clock puts the steady one back. The lock is needed because states() calls _clock while
// holding it.
void HomeAssistantClient::set_clock(ServiceClock clock) {
  std::lock_guard<std::timed_mutex> lock(_sess_lock);
  _clock = clock ? std::move(clock) : ServiceClock(&_steady_seconds);
}

QList<QPair<QByteArray, QByteArray>> HomeAssistantClient::_default_headers() const {
  return {qMakePair(QByteArray("Authorization"), "Bearer " + _token.toUtf8()),
          qMakePair(QByteArray("Content-Type"), QByteArray("application/json"))};
}

// Built at the first request and reused after that; without the lock two threads could both build
// it.
HttpClient& HomeAssistantClient::_session() {
  if (!_pool) _pool = std::make_unique<HttpClient>();
  return *_pool;
}

bool HomeAssistantClient::check_connection() { return check_connection_error().isEmpty(); }

QString HomeAssistantClient::check_connection_error() {
  if (!HAS_HTTP) return QStringLiteral("no HTTP support");
  try {
    if (!_lock_unless_cancelled(_sess_lock)) return QStringLiteral("cancelled");
    // The mutex is already held at this point, so the guard adopts it and just releases it on the
    // way out.
    std::lock_guard<std::timed_mutex> lock(_sess_lock, std::adopt_lock);
    HttpRequest req;
    req.url = _base_url + QStringLiteral("/api/");
    req.headers = _default_headers();
    req.timeout_s = TIMEOUT_S;
    const HttpResponse r = _session().request(req);
    // Success is exactly 200. Otherwise the transport's failure text is preferred, with the status
    // text used when that is empty.
    if (r.error.isEmpty() && r.status == 200) return QString();
    const QString why = _http_failure_text(r);
    return why.isEmpty() ? _http_status_text(r.status) : why;
  } catch (...) {
    return QStringLiteral("request failed");
  }
}

namespace {

// What is kept of each state object: the members the program reads (HomeAssistantClient's
// header names them), each as a plain value. A state list lists every entity of the
// installation with every attribute; the rest of it is read past, not kept.
const JsonKeep& kept_of_states() {
  // Static because the parse limits hold a pointer to it; it is built once and shared by all
  // clients.
  static const JsonKeep s = [] {
    const JsonKeep v = JsonKeep::scalar();
    return JsonKeep::array(
        HomeAssistantClient::kMaxEntities,
        JsonKeep::object({{"entity_id", v},
                          {"state", v},
                          {"attributes", JsonKeep::object({{"friendly_name", v},
                                                           {"brightness", v},
                                                           {"current_temperature", v},
                                                           {"temperature_unit", v},
                                                           {"percentage", v},
                                                           {"preset_mode", v},
                                                           {"current_position", v}})}}));
  }();
  return s;
}

}  // namespace

JsonParseReport HomeAssistantClient::last_states_read() const {
  std::lock_guard<std::timed_mutex> lock(_sess_lock);
  return _last_read;
}

// Copies the whole list, so the caller may change its copy without touching the cache.
std::vector<Json> HomeAssistantClient::get_states(bool force, QString* why) { return *states(force, why); }

// The result is not null even on failure: it is the last good list, however old, or an empty one.
// Callers that must tell a failed fetch from a good one pass `why`.
std::shared_ptr<const std::vector<Json>> HomeAssistantClient::states(bool force, QString* why) {
  static const std::shared_ptr<const std::vector<Json>> none = std::make_shared<const std::vector<Json>>();
  auto failed = [why](const QString& text) {
    if (why) *why = text;
  };
  if (!HAS_HTTP) {
    failed(QStringLiteral("no HTTP support"));
    return none;
  }
  // A forced caller is served by any fetch begun after it asked (one that was already under
  // way when it asked may predate a change it waits for).
  const unsigned long long asked = _fetches_begun.load();
  try {
    // One lock over test, fetch and update: callers arriving during a fetch are then served
    // by it instead of each fetching again. Work given up while it waits gets nothing.
    if (!_lock_unless_cancelled(_sess_lock)) {
      failed(QStringLiteral("cancelled"));
      return none;
    }
    std::lock_guard<std::timed_mutex> lock(_sess_lock, std::adopt_lock);
    // A new client has no list yet; setting the empty one first lets the returns below hand out
    // the cache without a null check.
    if (!_states_cache) _states_cache = none;
    // Taken before the request, so the age counts from the start of the fetch: one that takes 2 s
    // leaves 3 s of the 5 s lifetime.
    const double now = _clock();
    // An empty list does not count as fresh, so it is fetched again at the next call.
    const bool fresh = !_states_cache->empty() && now - _states_time < STATES_TTL_S;
    if (!force && fresh) return _states_cache;
    // Say fetch 4 is running and two forced callers both read asked = 4. Its success sets
    // _last_good_fetch to 4, which is not above 4, so the first of them runs fetch 5. The second
    // then finds 5 > 4 and takes that list.
    if (force && !_states_cache->empty() && _last_good_fetch > asked) return _states_cache;
    // Numbered before the request goes out, so a caller arriving from now on reads this number and
    // will not accept this fetch as new enough. A failed fetch uses up its number but leaves
    // _last_good_fetch alone.
    const unsigned long long mine = ++_fetches_begun;
    HttpResponse r = _session().get(_base_url + QStringLiteral("/api/states"), _default_headers(), TIMEOUT_S);
    // The failure returns leave _states_time as it was, so an expired list stays expired and the
    // next call tries again.
    if (!r.error.isEmpty()) {
      qDebug().noquote() << QStringLiteral("Home Assistant get_states failed; serving cache\n") + r.error;
      const QString text = _http_failure_text(r);
      failed(text.isEmpty() ? r.error : text);
      return _states_cache;
    }
    if (r.status != 200) {
      failed(_http_status_text(r.status));
      return _states_cache;
    }
    JsonLimits limits;
    limits.keep = &kept_of_states();
    JsonParseReport report;
    bool ok = false;
    Json parsed = json_parse_limited(r.body.constData(), r.body.constData() + r.body.size(), limits, &ok, nullptr,
                                     &report);
    // The parsed values stand on their own, so the raw text is freed before the list is built.
    r.body.clear();
    r.body.squeeze();
    if (!ok || !parsed.is_array()) {
      qDebug("Home Assistant get_states failed; serving cache\nundecodable states list");
      failed(QStringLiteral("its answer was not a list of states"));
      return _states_cache;
    }
    // Warned once per client, as a large installation would otherwise repeat it at each fetch.
    if (report.top_left_out > 0 && !_told_left_out) {
      _told_left_out = true;
      qWarning("Home Assistant lists more than %llu entities: the first %llu are read, %llu left out",
               static_cast<unsigned long long>(kMaxEntities), static_cast<unsigned long long>(kMaxEntities),
               static_cast<unsigned long long>(report.top_left_out));
    }
    _last_read = report;
    auto fresh_list = std::make_shared<std::vector<Json>>();
    fresh_list->reserve(parsed.size());
    for (auto& st : parsed) fresh_list->push_back(std::move(st));
    // Swaps the pointer rather than editing the list: readers still holding the previous one go on
    // reading it unchanged, without a lock.
    _states_cache = std::move(fresh_list);
    _states_time = now;
    _last_good_fetch = mine;
    return _states_cache;
  } catch (const std::exception& e) {
    qDebug().noquote() << QStringLiteral("Home Assistant get_states failed; serving cache\n") + QString::fromUtf8(e.what());
  } catch (...) {
    qDebug("Home Assistant get_states failed; serving cache");
  }
  // Reached from the handlers above. Leaving the try block released its guard, so locking again
  // here does not deadlock.
  failed(QStringLiteral("request failed"));
  std::lock_guard<std::timed_mutex> lock(_sess_lock);
  return _states_cache ? _states_cache : none;
}

void HomeAssistantClient::call_service(const QString& domain, const QString& service, const QString& entity_id) {
  call_service(domain, service, entity_id, Json::object());
}

// Failures are logged and not reported to the caller. The state cache is left alone, so a plain
// states() call may show the old state until the list expires; a forced one fetches again.
void HomeAssistantClient::call_service(const QString& domain, const QString& service, const QString& entity_id,
                                       const Json& fields) {
  if (!HAS_HTTP) return;
  try {
    // The replace handler turns invalid UTF-8 into a substitute character; the default one would
    // throw and the call would not be sent.
    const QByteArray body = QByteArray::fromStdString(
        service_body(entity_id, fields).dump(-1, ' ', false, Json::error_handler_t::replace));
    const QString url = _base_url + QStringLiteral("/api/services/") + path_part(domain) + QLatin1Char('/') +
                        path_part(service);
    HttpRequest req;
    req.method = QStringLiteral("POST");
    req.url = url;
    req.headers = _default_headers();
    req.body = body;
    req.timeout_s = TIMEOUT_S;
    HttpResponse r;
    {
      // The block ends the lock with the request, so logging does not hold up other callers.
      std::lock_guard<std::timed_mutex> lock(_sess_lock);
      r = _session().request(req);
    }
    if (!r.error.isEmpty()) {
      qWarning().noquote() << QStringLiteral("Home Assistant %1.%2 on %3 failed\n%4")
                                  .arg(domain, service, entity_id, r.error);
    } else if (r.status >= 400) {
      qWarning().noquote() << QStringLiteral("Home Assistant %1.%2 on %3 failed: HTTP %4")
                                  .arg(domain, service, entity_id)
                                  .arg(r.status);
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Home Assistant %1.%2 on %3 failed\n%4")
                                .arg(domain, service, entity_id, QString::fromUtf8(e.what()));
  } catch (...) {
    qWarning().noquote() << QStringLiteral("Home Assistant %1.%2 on %3 failed").arg(domain, service, entity_id);
  }
}

// The dot is part of the prefix, so "light" matches "light.desk" but not "lightning.x". An empty
// domain returns the ids of all the state objects.
QStringList HomeAssistantClient::get_entities(const QString& domain) {
  QStringList out;
  const QString prefix = domain.isEmpty() ? QString() : domain + QLatin1Char('.');
  const auto list = states(false);
  for (const Json& s : *list) {
    if (!s.is_object()) continue;
    const QString id = json_to_qstring(s.value("entity_id", Json()));
    if (prefix.isEmpty() || id.startsWith(prefix)) out.append(id);
  }
  return out;
}

// Scans the list from the start and returns a copy of the first match. After a failed fetch that
// may be an old state.
Json HomeAssistantClient::get_entity_state(const QString& entity_id) {
  const auto list = states(false);
  for (const Json& s : *list) {
    if (s.is_object() && json_to_qstring(s.value("entity_id", Json())) == entity_id) return s;
  }
  return Json();
}

std::shared_ptr<HomeAssistantClient> _get_ha_client(QSettings* settings) {
  if (!settings) return ha_cache().get();
  return _get_ha_client_for_url(settings->value(QStringLiteral("ha_url"), QString()).toString());
}

std::shared_ptr<HomeAssistantClient> _get_ha_client_for_url(const QString& url) {
  // Read before the lock is taken: the keyring may take its whole time-out, and the window's
  // thread takes this lock too (a feed's start, a form's Save).
  const QString token = _get_secret(QStringLiteral("ha_token"));
  // Returns before the cache is touched, so a missing URL or token does not drop the client
  // already there.
  if (url.isEmpty() || token.isEmpty()) return nullptr;
  if (!_lock_unless_cancelled(_ha_client_lock)) return nullptr;
  std::lock_guard<std::timed_mutex> lock(_ha_client_lock, std::adopt_lock);
  // The separator keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give
  // the same key.
  const QString key = url + QChar(0x1f) + token;
  return ha_cache().refresh(key, [&] { return std::make_shared<HomeAssistantClient>(url, token); });
}

// Threads still holding the old client keep it alive through their shared_ptr until they let go of
// it.
void _reset_ha_client() {
  std::lock_guard<std::timed_mutex> lock(_ha_client_lock);
  ha_cache().clear();
}

}  // namespace ostrel
