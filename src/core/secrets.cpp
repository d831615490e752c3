/*
 * Masks a stored secret for display and maps a printer type to the names its host and secret are
 * kept under.
 */
#include "core/secrets.h"

namespace ostrel {

QString _masked_hint(const QString& value) {
  if (value.isEmpty()) return QString();
  const QString dots(12, QChar(0x2022));
  // The last four of "abcd" would show it whole; "abcde" shows only "bcde".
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
