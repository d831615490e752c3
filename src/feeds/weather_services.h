#pragma once
// The outside services of the clock and weather feeds and how both find the user's place.
// Every address is a setting, its default the public service.
#include "core/json_fwd.h"

#include <QSettings>
#include <QString>

#include <functional>
#include <stdexcept>

namespace ostrel {

class JsonKeep;

inline constexpr const char* WEATHER_FORECAST_BASE_KEY = "weather_forecast_base";
inline constexpr const char* DEFAULT_WEATHER_FORECAST_BASE = "https://api.open-meteo.com";
inline constexpr const char* WEATHER_GEOCODING_BASE_KEY = "weather_geocoding_base";
inline constexpr const char* DEFAULT_WEATHER_GEOCODING_BASE = "https://geocoding-api.open-meteo.com";
inline constexpr const char* IP_GEOLOCATION_BASE_KEY = "ip_geolocation_base";
inline constexpr const char* DEFAULT_IP_GEOLOCATION_BASE = "https://ipapi.co";

inline constexpr const char* FEEDS_USER_AGENT = "OstrelDuoControl/1.0";
inline constexpr const char* AUTO_DETECT_LOCATION = "Auto-detect";

struct WeatherServices {
  QString forecast = QString::fromLatin1(DEFAULT_WEATHER_FORECAST_BASE);
  QString geocoding = QString::fromLatin1(DEFAULT_WEATHER_GEOCODING_BASE);
  QString ip_geolocation = QString::fromLatin1(DEFAULT_IP_GEOLOCATION_BASE);
  static WeatherServices from_settings(const QSettings& settings);
};

// A failed fetch; what() is the text logged.
class FetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  explicit FetchError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

struct Place {
  double latitude = 0;
  double longitude = 0;
  QString label;
};

// GET `base` + `path` with the query pairs (values percent-encoded, commas kept) through the
// shared session; the parsed JSON answer, of which only what `keep` names is kept (all of it
// within the parse's budgets when null). Throws FetchError on a network error, a status
// other than 200 or a reply that is not JSON or expands beyond the budgets.
// `private_headers` go with the request and never to another origin (keys, tokens).
Json _feed_get_json(const QString& base, const QString& path, const QList<QPair<QString, QString>>& query,
                    double timeout_s, const std::function<bool()>& keep_going = {},
                    const QList<QPair<QByteArray, QByteArray>>& private_headers = {},
                    const JsonKeep* keep = nullptr);

// What the weather feeds read of a forecast answer (Open-Meteo's /v1/forecast): the current
// conditions, the hourly and daily series (a fortnight at most) and the place's offset.
const JsonKeep& _forecast_keep();

// A service's base address from the settings: trimmed, without trailing "/", the default
// when unset.
QString _service_base(const QSettings& settings, const char* key, const char* def);

// The place of `location`: the IP-geolocation service for "" or "Auto-detect", else the first
// geocoding result. Throws FetchError ("Could not auto-detect location",
// "Location '<location>' not found", or the request's failure).
Place _resolve_place(const QString& location, const WeatherServices& services,
                     const std::function<bool()>& keep_going = {});

}  // namespace ostrel
