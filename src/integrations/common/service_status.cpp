/*
 * Decides whether each service counts as set up by looking only at stored settings and
 * credentials. One function holds the rule for each name, another lists the credentials that rule
 * reads, and the two must agree because callers use the list to fetch credentials ahead of asking.
 * Names are matched exactly, so an unknown one is simply not connected.
 */
#include "integrations/common/service_status.h"

#include "core/account_token.h"
#include "core/secrets.h"

namespace ostrel {

namespace {
bool has_setting(const QSettings& s, const QString& key) { return !s.value(key, QString()).toString().isEmpty(); }
bool has_secret(const QString& key) { return !_get_secret(key).isEmpty(); }
}  // namespace

QStringList _service_names() {
  return {QLatin1String(SVC_SPOTIFY), QLatin1String(SVC_SMART_HOME), QLatin1String(SVC_DISCORD),
          QLatin1String(SVC_OBS),     QLatin1String(SVC_PRINTER),    QLatin1String(SVC_ACCOUNT)};
}

bool _svc_connected(const QSettings& settings, const QString& name) {
  if (name == QLatin1String(SVC_OBS)) return has_setting(settings, QStringLiteral("obs_host"));
  if (name == QLatin1String(SVC_PRINTER)) {
    const QString type = settings.value(QStringLiteral("printer_type"), QString()).toString();
    // The cloud type is judged by its stored serial, every other type by the host under the key
    // that belongs to it; no type at all means not connected.
    if (type == QLatin1String("bambu_cloud")) return has_setting(settings, QStringLiteral("printer_bambu_cloud_serial"));
    return !type.isEmpty() && has_setting(settings, _printer_host_key(type));
  }
  if (name == QLatin1String(SVC_SMART_HOME)) {
    // The address is tested first, so without one the keyring is not read.
    return has_setting(settings, QStringLiteral("ha_url")) && has_secret(QStringLiteral("ha_token"));
  }
  if (name == QLatin1String(SVC_DISCORD)) return has_secret(QStringLiteral("discord_access_token"));
  if (name == QLatin1String(SVC_SPOTIFY)) return has_secret(QStringLiteral("spotify_access_token"));
  if (name == QLatin1String(SVC_ACCOUNT)) return _is_ostrel_logged_in();
  return false;
}

// A credential added to a rule above must be added here too. OBS and the printer rest on settings
// alone and get an empty list, like an unknown name.
QStringList _svc_secret_keys(const QString& name) {
  if (name == QLatin1String(SVC_SMART_HOME)) return {QStringLiteral("ha_token")};
  if (name == QLatin1String(SVC_DISCORD)) return {QStringLiteral("discord_access_token")};
  if (name == QLatin1String(SVC_SPOTIFY)) return {QStringLiteral("spotify_access_token")};
  if (name == QLatin1String(SVC_ACCOUNT)) return {QStringLiteral("ostrel_jwt")};
  return {};
}

}  // namespace ostrel
