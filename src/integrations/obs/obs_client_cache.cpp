#include "integrations/obs/obs_client_cache.h"

#include "core/cancel_flag.h"
#include "core/secrets.h"
#include "integrations/client_cache.h"

#include <QCryptographicHash>

#include <mutex>

namespace ostrel {

namespace {
// _obs_client_lock: held for the whole call, connection attempt included, so two callers
// never connect two clients for one configuration.
std::timed_mutex _obs_client_lock;
ClientCache<OBSWebSocketClient>& cache() {
  static ClientCache<OBSWebSocketClient> c;
  return c;
}
}  // namespace

bool _obs_stored_port(QSettings* settings, int* port) {
  const QString text = settings->value(QStringLiteral("obs_port"), 4455).toString().trimmed();
  bool ok = false;
  const int p = text.toInt(&ok);
  if (!ok || p <= 0 || p > 65535) return false;
  *port = p;
  return true;
}

std::shared_ptr<OBSWebSocketClient> _get_obs_client(QSettings* settings) {
  if (!settings) {
    if (!_lock_unless_cancelled(_obs_client_lock)) return nullptr;
    std::lock_guard<std::timed_mutex> lock(_obs_client_lock, std::adopt_lock);
    return cache().get();
  }
  const QString host = settings->value(QStringLiteral("obs_host"), QStringLiteral("localhost")).toString();
  int port = 4455;
  // A stored port that is no whole number cannot be connected to: nothing, as for any
  // failed connection.
  if (!_obs_stored_port(settings, &port)) return nullptr;
  // Read before the lock is taken: the keyring may take its whole time-out, and the window's
  // thread takes this lock too (a form's Save or Forget).
  const QString password = _get_secret(QStringLiteral("obs_password"));
  if (!_lock_unless_cancelled(_obs_client_lock)) return nullptr;
  std::lock_guard<std::timed_mutex> lock(_obs_client_lock, std::adopt_lock);
  const QString key = QStringList{host, QString::number(port),
                                  QString::fromLatin1(QCryptographicHash::hash(password.toUtf8(),
                                                                               QCryptographicHash::Sha256)
                                                          .toHex())}
                          .join(QChar(0x1f));
  if (auto current = cache().get(); current && cache().key() == key) return current;
  bool built = false;
  auto fresh = cache().refresh(key, [&]() -> std::shared_ptr<OBSWebSocketClient> {
    auto c = std::make_shared<OBSWebSocketClient>(host, port, password);
    if (!c->connect().first) return nullptr;
    built = true;
    return c;
  });
  return built ? fresh : nullptr;
}

void _clear_obs_client() {
  std::lock_guard<std::timed_mutex> lock(_obs_client_lock);
  cache().clear();
}

void _close_obs_client() {
  std::lock_guard<std::timed_mutex> lock(_obs_client_lock);
  if (auto c = cache().get()) c->close();
  cache().clear();
}

}  // namespace ostrel
