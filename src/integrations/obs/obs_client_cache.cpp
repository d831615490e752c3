#include "integrations/obs/obs_client_cache.h"

#include "core/cancel_flag.h"
#include "core/secrets.h"
#include "integrations/client_cache.h"

#include <QCryptographicHash>

#include <atomic>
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
// Raised by every clear. The cached client belongs to the clear count it was built under
// (`cached_clears`, under the lock): a clear that finds the lock held (a caller connecting to
// an OBS that does not answer) does not wait for it, and what was cached or is being built
// then counts as cleared all the same.
std::atomic<quint64> g_clears{0};
quint64 cached_clears = 0;
// Under the lock: forgets a client that a clear has made stale.
void drop_if_stale_locked() {
  if (cached_clears == g_clears.load()) return;
  cache().clear();
  cached_clears = g_clears.load();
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
    drop_if_stale_locked();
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
  drop_if_stale_locked();
  // A clear asked for while this call connects makes its client stale at once.
  const quint64 clears = g_clears.load();
  if (auto current = cache().get(); current && cache().key() == key) return current;
  bool built = false;
  auto fresh = cache().refresh(key, [&]() -> std::shared_ptr<OBSWebSocketClient> {
    auto c = std::make_shared<OBSWebSocketClient>(host, port, password);
    if (!c->connect().first) return nullptr;
    built = true;
    return c;
  });
  if (!built) return nullptr;
  cached_clears = clears;
  return fresh;
}

void _clear_obs_client() {
  ++g_clears;
  // Forgotten now when nobody holds the lock; else by the holder's next call.
  std::unique_lock<std::timed_mutex> lock(_obs_client_lock, std::try_to_lock);
  if (lock.owns_lock()) drop_if_stale_locked();
}

void _close_obs_client() {
  std::lock_guard<std::timed_mutex> lock(_obs_client_lock);
  if (auto c = cache().get()) c->close();
  cache().clear();
}

}  // namespace ostrel
