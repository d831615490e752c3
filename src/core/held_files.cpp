#include "core/held_files.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

struct Watcher {
  QPointer<QObject> receiver;
  std::function<void(const QString&)> on_held;
};

struct Held {
  std::mutex m;
  QStringList files;
  std::vector<Watcher> watchers;
};

Held& held() {
  static Held h;
  return h;
}

QString key_of(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

}  // namespace

bool _hold_unreadable_file(const QString& path, const QString& why) {
  const QString key = key_of(path);
  std::vector<Watcher> tell;
  {
    Held& h = held();
    std::lock_guard<std::mutex> lock(h.m);
    if (h.files.contains(key)) return false;
    h.files << key;
    for (const Watcher& w : h.watchers)
      if (w.receiver) tell.push_back(w);
  }
  qWarning().noquote() << QStringLiteral(
                              "Configuration file %1 cannot be opened (%2): it is left as it is, and nothing is "
                              "saved over it until the program starts again")
                              .arg(key, why);
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return true;  // before the window exists: it reads _held_files() when it is built
  for (const Watcher& w : tell) {
    QMetaObject::invokeMethod(
        app,
        [guard = w.receiver, fn = w.on_held, key] {
          if (guard) fn(key);
        },
        Qt::QueuedConnection);
  }
  return true;
}

bool _is_held_file(const QString& path) {
  const QString key = key_of(path);
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.m);
  return h.files.contains(key);
}

QStringList _held_files() {
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.m);
  return h.files;
}

void _refuse_if_held(const QString& path) {
  if (_is_held_file(path))
    throw std::runtime_error(key_of(path).toStdString() + " could not be opened in this run and is left as it is");
}

void _watch_held_files(QObject* receiver, std::function<void(const QString&)> on_held) {
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.m);
  h.watchers.erase(std::remove_if(h.watchers.begin(), h.watchers.end(), [](const Watcher& w) { return !w.receiver; }),
                   h.watchers.end());
  h.watchers.push_back({QPointer<QObject>(receiver), std::move(on_held)});
}

void _reset_held_files_for_tests() {
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.m);
  h.files.clear();
}

}  // namespace ostrel
