#include "core/credential_migrations.h"

#include "core/secrets.h"

#include <QStringList>

namespace ostrel {

namespace {
QString text_setting(const QSettings& s, const QString& key) { return s.value(key).toString(); }
}  // namespace

void _migrate_secrets_to_keyring(QSettings& settings) {
  const QString marker = QStringLiteral("_secrets_migrated");
  if (settings.value(marker, false).toBool()) return;
  static const char* const keys[] = {"discord_access_token", "discord_client_secret", "obs_password", "ha_token",
                                     "spotify_access_token", "spotify_refresh_token", "spotify_client_id"};
  bool left_behind = false;
  for (const char* k : keys) {
    const QString key = QString::fromLatin1(k);
    const QString value = text_setting(settings, key);
    if (value.isEmpty()) continue;
    if (_set_secret(key, value)) {
      settings.remove(key);
    } else {
      left_behind = true;
    }
  }
  if (!left_behind) settings.setValue(marker, true);
  settings.sync();
}

void _migrate_printer_keys(QSettings& settings) {
  const QString marker = QStringLiteral("_printer_keys_migrated");
  if (settings.value(marker, false).toBool()) return;
  const QString type = text_setting(settings, QStringLiteral("printer_type"));
  const QString host = text_setting(settings, QStringLiteral("printer_host"));
  if (!type.isEmpty() && !host.isEmpty()) {
    settings.setValue(_printer_host_key(type), host);
    if (type == QLatin1String("bambu")) {
      const QString serial = text_setting(settings, QStringLiteral("printer_serial"));
      if (!serial.isEmpty()) settings.setValue(QStringLiteral("printer_bambu_serial"), serial);
      const QString code = _get_secret(QStringLiteral("printer_access_code"));
      if (!code.isEmpty()) _set_secret(QStringLiteral("printer_bambu_access_code"), code);
    } else if (type == QLatin1String("octoprint")) {
      const QString api_key = _get_secret(QStringLiteral("printer_api_key"));
      if (!api_key.isEmpty()) _set_secret(QStringLiteral("printer_octoprint_api_key"), api_key);
    }
  }
  settings.setValue(marker, true);
  settings.sync();
}

}  // namespace ostrel
