#include "integrations/printers/printer_client_cache.h"

#include "core/cancel_flag.h"
#include "core/capabilities.h"
#include "core/off_gui.h"
#include "core/secrets.h"
#include "integrations/client_cache.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "integrations/printers/flashforge_client.h"
#include "integrations/printers/moonraker_client.h"
#include "integrations/printers/octoprint_client.h"

#include <QCryptographicHash>

#include <atomic>
#include <mutex>

namespace ostrel {

namespace {
// _printer_client_lock: held for a whole accessor call, so the key check, the stop of the
// old client and the build of the new one happen as one step.
std::timed_mutex _printer_client_lock;
// Raised by every reset. The cached client belongs to the reset count it was built under
// (`cached_resets`, under the lock): one built before the latest reset is gone, whoever
// still holds the lock when the reset is asked for.
std::atomic<quint64> g_resets{0};
quint64 cached_resets = 0;
ClientCache<PrinterClient>& cache() {
  static ClientCache<PrinterClient> c;
  return c;
}
QString text(QSettings* s, const QString& key, const QString& def = QString()) {
  return s->value(key, def).toString();
}
// Secrets take part in the key only as digests: the key may be logged or compared freely.
QString digest(const QString& secret) {
  return QString::fromLatin1(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}
QString join(const QStringList& parts) { return parts.join(QChar(0x1f)); }

// Under the lock: forgets a cached client that a reset has made stale, and gives it back to
// be stopped.
std::shared_ptr<PrinterClient> take_if_stale_locked() {
  if (cached_resets == g_resets.load()) return nullptr;
  std::shared_ptr<PrinterClient> old = cache().get();
  cache().clear();
  cached_resets = g_resets.load();
  return old;
}
// A stale client is stopped beside its finder: a thread still connecting it may hold it a
// while yet, and the finder may be the window's thread.
void stop_later(std::shared_ptr<PrinterClient> stale) {
  if (stale) _start_off_gui([stale] { stale->stop(); });
}
}  // namespace

std::shared_ptr<PrinterClient> _get_printer_client(QSettings* settings) {
  if (!settings) {
    if (!_lock_unless_cancelled(_printer_client_lock)) return nullptr;
    std::lock_guard<std::timed_mutex> lock(_printer_client_lock, std::adopt_lock);
    stop_later(take_if_stale_locked());
    return cache().get();
  }
  const QString type = text(settings, QStringLiteral("printer_type"));
  if (type.isEmpty()) return nullptr;

  // Everything is read before the lock is taken: the keyring may take its whole time-out, and
  // the window's thread takes this lock too (the printer widget's start, a form's Save).
  QString key;
  std::function<std::shared_ptr<PrinterClient>()> build;
  if (type == QLatin1String("bambu_cloud")) {
    const QString serial = text(settings, QStringLiteral("printer_bambu_cloud_serial"));
    const QString region = text(settings, QStringLiteral("printer_bambu_cloud_region"), QStringLiteral("global"));
    if (serial.isEmpty()) return nullptr;
    const QString token = _get_secret(QStringLiteral("printer_bambu_cloud_token"));
    if (token.isEmpty()) return nullptr;
    key = join({type, digest(token), serial, region});
    build = [=] { return std::make_shared<BambuCloudClient>(serial, region, token); };
  } else {
    const QString host = text(settings, _printer_host_key(type));
    if (host.isEmpty()) return nullptr;
    if (type == QLatin1String("octoprint")) {
      const QString api_key = _get_secret(_printer_secret_key(type));
      key = join({type, host, digest(api_key)});
      build = [=]() -> std::shared_ptr<PrinterClient> {
        if (!HAS_HTTP) return nullptr;
        return std::make_shared<OctoPrintClient>(host, api_key);
      };
    } else if (type == QLatin1String("bambu")) {
      const QString code = _get_secret(_printer_secret_key(type));
      const QString serial = text(settings, QStringLiteral("printer_bambu_serial"));
      const QString ca_file = text(settings, QStringLiteral("printer_bambu_ca_file"));
      key = join({type, host, digest(code), serial, ca_file});
      build = [=] {
        auto c = std::make_shared<BambuClient>(host, code, serial);
        c->ca_file = ca_file;
        return c;
      };
    } else if (type == QLatin1String("moonraker")) {
      key = join({type, host});
      build = [=]() -> std::shared_ptr<PrinterClient> {
        if (!HAS_HTTP) return nullptr;
        return std::make_shared<MoonrakerClient>(host);
      };
    } else if (type == QLatin1String("flashforge")) {
      key = join({type, host});
      build = [=] { return std::make_shared<FlashForgeClient>(host); };
    } else {
      key = join({type, host});
      build = [] { return nullptr; };
    }
  }

  if (!_lock_unless_cancelled(_printer_client_lock)) return nullptr;
  std::lock_guard<std::timed_mutex> lock(_printer_client_lock, std::adopt_lock);
  stop_later(take_if_stale_locked());
  if (auto current = cache().get(); current && cache().key() == key) return current;
  if (auto old = cache().get()) old->stop();
  bool built = false;
  auto fresh = cache().refresh(key, [&]() -> std::shared_ptr<PrinterClient> {
    auto c = build();
    built = c != nullptr;
    return c;
  });
  return built ? fresh : nullptr;
}

QStringList _printer_client_secret_keys(QSettings* settings) {
  if (!settings) return {};
  const QString key = _printer_secret_key(text(settings, QStringLiteral("printer_type")));
  return key.isEmpty() ? QStringList() : QStringList{key};
}

void _reset_printer_client() {
  std::lock_guard<std::timed_mutex> lock(_printer_client_lock);
  if (auto old = cache().get()) old->stop();
  cache().clear();
  cached_resets = g_resets.load();
}

void _reset_printer_client_later() {
  ++g_resets;
  // Only a client built before this reset goes: one built since, from the new settings, stays.
  _start_off_gui([] {
    std::shared_ptr<PrinterClient> stale;
    {
      if (!_lock_unless_cancelled(_printer_client_lock)) return;  // quit: the quit's reset stops it
      std::lock_guard<std::timed_mutex> lock(_printer_client_lock, std::adopt_lock);
      stale = take_if_stale_locked();
    }
    // Outside the lock: a thread still connecting it may hold the client a while yet.
    if (stale) stale->stop();
  });
}

}  // namespace ostrel
