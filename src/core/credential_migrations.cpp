#include "core/credential_migrations.h"

#include "core/secret_keeper.h"
#include "core/secrets.h"

#include <QPointer>
#include <memory>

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
  QList<QPair<QString, QString>> moves;
  for (const char* k : keys) {
    const QString key = QString::fromLatin1(k);
    const QString value = text_setting(settings, key);
    if (!value.isEmpty()) moves.append({key, value});
  }
  if (moves.isEmpty()) {
    settings.setValue(marker, true);
    settings.sync();
    return;
  }
  // The keyring answers later (start-up does not wait for it); meanwhile every reader sees the
  // values queued. A setting goes once the keyring holds its value; the marker once all went.
  struct Progress {
    int open = 0;
    bool left_behind = false;
  };
  auto progress = std::make_shared<Progress>();
  progress->open = moves.size();
  const QPointer<QSettings> guard(&settings);
  for (const auto& [key, value] : moves) {
    _set_secret_later(key, value, &settings, [guard, key = key, marker, progress](bool ok) {
      if (!guard) return;
      if (ok) guard->remove(key);
      else progress->left_behind = true;
      if (--progress->open == 0 && !progress->left_behind) guard->setValue(marker, true);
      guard->sync();
    });
  }
}

void _migrate_printer_keys(QSettings& settings) {
  const QString marker = QStringLiteral("_printer_keys_migrated");
  if (settings.value(marker, false).toBool()) return;
  const QString type = text_setting(settings, QStringLiteral("printer_type"));
  const QString host = text_setting(settings, QStringLiteral("printer_host"));
  QString old_key, new_key;
  if (!type.isEmpty() && !host.isEmpty()) {
    settings.setValue(_printer_host_key(type), host);
    if (type == QLatin1String("bambu")) {
      const QString serial = text_setting(settings, QStringLiteral("printer_serial"));
      if (!serial.isEmpty()) settings.setValue(QStringLiteral("printer_bambu_serial"), serial);
      old_key = QStringLiteral("printer_access_code");
      new_key = QStringLiteral("printer_bambu_access_code");
    } else if (type == QLatin1String("octoprint")) {
      old_key = QStringLiteral("printer_api_key");
      new_key = QStringLiteral("printer_octoprint_api_key");
    }
  }
  if (old_key.isEmpty()) {
    settings.setValue(marker, true);
    settings.sync();
    return;
  }
  settings.sync();
  // The old secret is read without start-up waiting for the keyring; the marker follows the
  // copy (a start that ends before the keyring answered copies at the next one).
  const QPointer<QSettings> guard(&settings);
  _get_secrets_later(&settings, {old_key}, [guard, old_key, new_key, marker](const SecretValues& values) {
    const QString old_value = values.value(old_key);
    if (!old_value.isEmpty()) _set_secret_later(new_key, old_value);
    if (!guard) return;
    guard->setValue(marker, true);
    guard->sync();
  });
}

}  // namespace ostrel
