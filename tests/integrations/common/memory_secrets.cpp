// An in-memory credential store for the service-client tests: the real store needs a desktop
// keyring, and these tests are about the clients.
#include "integrations/common/credentials.h"

#include <QMap>
#include <mutex>

namespace ostrel {

namespace {
std::mutex& mem_lock() {
  static std::mutex m;
  return m;
}
QMap<QString, QString>& mem() {
  static QMap<QString, QString> m;
  return m;
}
}  // namespace

QString _get_secret(const QString& key) {
  std::lock_guard<std::mutex> l(mem_lock());
  return mem().value(key);
}

bool _set_secret(const QString& key, const QString& value) {
  std::lock_guard<std::mutex> l(mem_lock());
  mem()[key] = value;
  return true;
}

void _del_secret(const QString& key) {
  std::lock_guard<std::mutex> l(mem_lock());
  mem().remove(key);
}

QString _masked_hint(const QString& value) {
  if (value.isEmpty()) return QString();
  const QString dots(12, QChar(0x2022));
  return value.size() > 4 ? dots + value.right(4) : dots;
}

}  // namespace ostrel
