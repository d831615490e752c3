#include "integrations/printers/printer_client_cache.h"

#include "core/capabilities.h"
#include "core/secrets.h"
#include "integrations/client_cache.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "integrations/printers/flashforge_client.h"
#include "integrations/printers/moonraker_client.h"
#include "integrations/printers/octoprint_client.h"

#include <QCryptographicHash>

#include <mutex>

namespace ostrel {

namespace {
// _printer_client_lock: held for a whole accessor call, so the key check, the stop of the
// old client and the build of the new one happen as one step.
std::mutex _printer_client_lock;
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
}  // namespace

std::shared_ptr<PrinterClient> _get_printer_client(QSettings* settings) {
  if (!settings) {
    std::lock_guard<std::mutex> lock(_printer_client_lock);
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

  std::lock_guard<std::mutex> lock(_printer_client_lock);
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
  std::lock_guard<std::mutex> lock(_printer_client_lock);
  if (auto old = cache().get()) old->stop();
  cache().clear();
}

}  // namespace ostrel
