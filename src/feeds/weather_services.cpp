/*
 * Fetches JSON answers over HTTP and turns a location text into coordinates and a label. Requests
 * here go through _feed_get_json, which builds the address, waits for the reply and parses it
 * under a JsonKeep that says which members survive. _resolve_place uses it for either the
 * IP-geolocation or the geocoding service, and its coordinates are what a forecast request needs
 * next. Failures leave as FetchError, so callers have no partial result to handle.
 */
#include "feeds/weather_services.h"

#include "core/json.h"
#include "feeds/shared_http.h"

#include <QUrl>

namespace ostrel {

QString _service_base(const QSettings& s, const char* key, const char* def) {
  QString v = s.value(QString::fromLatin1(key)).toString().trimmed();
  // The default is chosen after trimming, so a setting of blanks counts as unset. Trailing slashes
  // go because the paths appended later start with one; otherwise a request would contain
  // "//v1/search".
  if (v.isEmpty()) v = QString::fromLatin1(def);
  while (v.endsWith(QLatin1Char('/'))) v.chop(1);
  return v;
}

// Copies the three addresses out of the store, so a fetch on another thread can work from the
// result without touching QSettings.
WeatherServices WeatherServices::from_settings(const QSettings& settings) {
  WeatherServices w;
  w.forecast = _service_base(settings, WEATHER_FORECAST_BASE_KEY, DEFAULT_WEATHER_FORECAST_BASE);
  w.geocoding = _service_base(settings, WEATHER_GEOCODING_BASE_KEY, DEFAULT_WEATHER_GEOCODING_BASE);
  w.ip_geolocation = _service_base(settings, IP_GEOLOCATION_BASE_KEY, DEFAULT_IP_GEOLOCATION_BASE);
  return w;
}

Json _feed_get_json(const QString& base, const QString& path, const QList<QPair<QString, QString>>& query,
                    double timeout_s, const std::function<bool()>& keep_going,
                    const QList<QPair<QByteArray, QByteArray>>& private_headers, const JsonKeep* keep) {
  QByteArray q;
  for (const auto& kv : query) {
    // The first pair opens the query and later ones extend it: name=Oslo and count=1 give
    // "?name=Oslo&count=1". Encoding keeps an "&" inside a value from starting a new pair, while
    // commas stay readable as list separators.
    q += q.isEmpty() ? '?' : '&';
    q += QUrl::toPercentEncoding(kv.first) + '=' + QUrl::toPercentEncoding(kv.second, ",");
  }
  HttpRequest req;
  req.url = base + path + QString::fromLatin1(q);
  req.timeout_s = timeout_s;
  req.headers = {{"User-Agent", FEEDS_USER_AGENT}, {"Accept", "application/json"}};
  // A private header is entered twice, in full among the headers and by name in the sensitive
  // list. One added to the headers alone would not be marked as private.
  for (const auto& h : private_headers) {
    req.headers.append(h);
    req.sensitive_headers.append(h.first);
  }
  // The callback is set only when there is something to call, since invoking an empty
  // std::function throws. The byte counts are ignored; only the caller's answer is passed on.
  if (keep_going) req.on_progress = [keep_going](qint64, qint64) { return keep_going(); };
  HttpResponse resp = _get_spot_http_session().request(req);
  // The transport error is checked before the status, which means little when no reply came. The
  // messages built here name base + path without the query, which keeps coordinates and place
  // names out of them.
  if (!resp.error.isEmpty()) throw FetchError(resp.error);
  if (resp.status != 200) throw FetchError(QStringLiteral("HTTP %1 from %2").arg(resp.status).arg(base + path));
  JsonLimits limits;
  limits.keep = keep;
  bool ok = false;
  std::string why;
  Json j = json_parse_limited(resp.body.constData(), resp.body.constData() + resp.body.size(), limits, &ok, &why);
  // Nothing below reads the raw reply, so its memory is given back before the parsed value is
  // returned.
  resp.body.clear();
  resp.body.squeeze();
  // A reply over the budget is told apart from malformed JSON by its error text, so the comparison
  // needs the same limits the parse was given.
  if (!ok && why == json_budget_error(limits))
    throw FetchError(QStringLiteral("reply of %1 refused: %2").arg(base + path, QString::fromStdString(why)));
  if (!ok) throw FetchError(QStringLiteral("reply of %1 is not JSON").arg(base + path));
  return j;
}

// A member not named here is dropped by the parse and looks missing to _weather_from_forecast, so
// a newly read field has to be added here as well. The bounds are 16 days: 384 entries for an
// hourly series and 16 for a daily one.
const JsonKeep& _forecast_keep() {
  static const JsonKeep k = [] {
    const JsonKeep v = JsonKeep::scalar();
    const JsonKeep hours = JsonKeep::array(16 * 24, v);
    const JsonKeep days = JsonKeep::array(16, v);
    return JsonKeep::object({{"utc_offset_seconds", v},
                             {"current", JsonKeep::object({{"temperature_2m", v},
                                                           {"weather_code", v},
                                                           {"is_day", v},
                                                           {"wind_speed_10m", v},
                                                           {"uv_index", v}})},
                             {"hourly", JsonKeep::object({{"time", hours},
                                                          {"temperature_2m", hours},
                                                          {"weather_code", hours},
                                                          {"precipitation_probability", hours}})},
                             {"daily", JsonKeep::object({{"precipitation_probability_max", days},
                                                         {"temperature_2m_max", days},
                                                         {"temperature_2m_min", days},
                                                         {"sunrise", days},
                                                         {"sunset", days}})}});
  }();
  return k;
}

namespace {

// What the place's resolution reads of the IP-geolocation and geocoding answers.
const JsonKeep& ip_place_keep() {
  // Both spellings of the coordinates and both region members are kept because _resolve_place
  // tries one after the other.
  static const JsonKeep k = [] {
    const JsonKeep v = JsonKeep::scalar();
    return JsonKeep::object({{"latitude", v},
                             {"lat", v},
                             {"longitude", v},
                             {"lon", v},
                             {"city", v},
                             {"region_code", v},
                             {"region", v}});
  }();
  return k;
}

const JsonKeep& geocoding_keep() {
  static const JsonKeep k = [] {
    const JsonKeep v = JsonKeep::scalar();
    // One result is enough: the request asks for a count of 1 and only the first element is read.
    return JsonKeep::object(
        {{"results", JsonKeep::array(1, JsonKeep::object({{"latitude", v}, {"longitude", v}, {"name", v}}))}});
  }();
  return k;
}

}  // namespace

Place _resolve_place(const QString& location, const WeatherServices& services,
                     const std::function<bool()>& keep_going) {
  const QString loc = location.trimmed();
  Place place;
  if (loc.isEmpty() || loc == QLatin1String(AUTO_DETECT_LOCATION)) {
    const Json j =
        _feed_get_json(services.ip_geolocation, QStringLiteral("/json/"), {}, 5.0, keep_going, {}, &ip_place_keep());
    // Latitude and longitude fall back to their short names independently, and both must be found
    // in the end.
    std::optional<double> lat = json_number(j, "latitude", JsonNumber::Text);
    if (!lat) lat = json_number(j, "lat", JsonNumber::Text);
    std::optional<double> lon = json_number(j, "longitude", JsonNumber::Text);
    if (!lon) lon = json_number(j, "lon", JsonNumber::Text);
    if (!lat || !lon) throw FetchError(QStringLiteral("Could not auto-detect location"));
    const QString city = json_text(j, "city", QStringLiteral("Unknown"));
    // The short code is preferred, giving a label like "Austin, TX"; without a code or a region
    // name the label is the city alone.
    QString region = json_text(j, "region_code");
    if (region.isEmpty()) region = json_text(j, "region");
    place.latitude = *lat;
    place.longitude = *lon;
    place.label = region.isEmpty() ? city : city + QStringLiteral(", ") + region;
    return place;
  }
  const Json j = _feed_get_json(services.geocoding, QStringLiteral("/v1/search"),
                                {{QStringLiteral("name"), loc},
                                 {QStringLiteral("count"), QStringLiteral("1")},
                                 {QStringLiteral("language"), QStringLiteral("en")},
                                 {QStringLiteral("format"), QStringLiteral("json")}},
                                5.0, keep_going, {}, &geocoding_keep());
  const Json* results = json_member(j, "results");
  // Points into j, so j has to stay alive until the label is read. A missing, non-array or empty
  // result list gives null and ends in the same "not found" error as absent coordinates.
  const Json* first = (results && results->is_array() && !results->empty()) ? &(*results)[0] : nullptr;
  std::optional<double> lat = first ? json_number(*first, "latitude", JsonNumber::Text) : std::nullopt;
  std::optional<double> lon = first ? json_number(*first, "longitude", JsonNumber::Text) : std::nullopt;
  if (!lat || !lon) throw FetchError(QStringLiteral("Location '%1' not found").arg(loc));
  place.latitude = *lat;
  place.longitude = *lon;
  // first cannot be null here, because the coordinates were read through it. Without a name the
  // label is the location as it was entered, untrimmed.
  place.label = json_text(*first, "name", location);
  return place;
}

}  // namespace ostrel
