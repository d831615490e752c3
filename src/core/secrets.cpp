#include "core/secrets.h"

#include "core/credential_store.h"

#include <QDebug>

namespace ostrel {

namespace {
QString service() { return QString::fromLatin1(_KEYRING_SERVICE); }
}  // namespace

QString _get_secret(const QString& key) {
  try {
    const CredentialResult r = credential_store()->read(service(), key);
    return r.ok ? r.value : QString();
  } catch (...) {
    return QString();
  }
}

bool _set_secret(const QString& key, const QString& value) {
  QString error;
  try {
    const CredentialResult r = credential_store()->write(service(), key, value);
    if (r.ok) return true;
    error = r.error;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("unknown error");
  }
  qWarning().noquote() << QStringLiteral("Could not store credential '%1' in the credential store: %2").arg(key, error);
  return false;
}

void _del_secret(const QString& key) {
  QString error;
  try {
    const CredentialResult r = credential_store()->remove(service(), key);
    if (r.ok) return;
    error = r.error;
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  } catch (...) {
    error = QStringLiteral("unknown error");
  }
  qDebug().noquote() << QStringLiteral("Could not delete credential '%1' from the credential store: %2").arg(key, error);
}

QString _masked_hint(const QString& value) {
  if (value.isEmpty()) return QString();
  const QString dots(12, QChar(0x2022));
  if (value.size() <= 4) return dots;
  return dots + value.right(4);
}

QString _printer_host_key(const QString& type) { return QStringLiteral("printer_") + type + QStringLiteral("_host"); }

QString _printer_secret_key(const QString& type) {
  if (type == QLatin1String("octoprint")) return QStringLiteral("printer_octoprint_api_key");
  if (type == QLatin1String("bambu")) return QStringLiteral("printer_bambu_access_code");
  if (type == QLatin1String("bambu_cloud")) return QStringLiteral("printer_bambu_cloud_token");
  return QString();
}

}  // namespace ostrel
