/*
 * Builds the endpoint path of a slot: a pipe name on Windows, otherwise a file in the directory
 * named by the first non-empty variable, or in /tmp.
 */
#include "integrations/discord/discord_ipc_stream.h"

namespace ostrel {

QString _discord_ipc_path(int n, bool windows, const std::function<QByteArray(const char*)>& env) {
  const QString name = QStringLiteral("discord-ipc-%1").arg(n);
  if (windows) return QStringLiteral("\\\\.\\pipe\\") + name;
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
    const QByteArray v = env(var);
    if (v.isEmpty()) continue;
    // Trailing slashes are dropped: "/run/user/1000/" with slot 0 gives
    // "/run/user/1000/discord-ipc-0".
    QString dir = QString::fromLocal8Bit(v);
    while (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) dir.chop(1);
    return dir + QLatin1Char('/') + name;
  }
  return QStringLiteral("/tmp/") + name;
}

}  // namespace ostrel
