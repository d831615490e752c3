#pragma once
// An in-memory credential store for tests: a map per service, plus switches that make the
// store refuse writes (all, or for chosen keys), refuse removals or reads of chosen keys, or act unreachable, or act as the system's
// store, which may wait (`slow`: the window's thread then reaches it only off the thread, as
// it reaches a keyring).
#include "core/credential_store.h"

#include <QMap>
#include <QSet>

#include <atomic>
#include <functional>
#include <mutex>

namespace ostrel::test {

class MemoryCredentialStore : public CredentialStore {
 public:
  CredentialResult read(const QString& service, const QString& key) override {
    if (on_read) on_read(key);
    std::lock_guard<std::mutex> lock(_m);
    ++reads;
    CredentialResult r;
    if (unreachable) {
      r.error = QStringLiteral("store unreachable");
      r.failure = CredentialFailure::NoStore;
      return r;
    }
    if (unreadable_keys.contains(key)) {
      r.error = QStringLiteral("store could not read the entry");
      return r;
    }
    const auto it = _data.find(service + QLatin1Char('\n') + key);
    if (it == _data.end()) {
      r.not_found = true;
      r.error = QStringLiteral("entry not found");
      return r;
    }
    r.ok = true;
    r.value = it.value();
    return r;
  }
  CredentialResult write(const QString& service, const QString& key, const QString& value) override {
    if (on_write) on_write(key);
    std::lock_guard<std::mutex> lock(_m);
    ++writes;
    CredentialResult r;
    if (unreachable) {
      // What the system's store says on a desktop without a keyring.
      r.error = QStringLiteral("store unreachable");
      r.failure = CredentialFailure::NoStore;
      return r;
    }
    if (refuse_all || refused_keys.contains(key)) {
      r.error = QStringLiteral("store refused the entry");
      return r;
    }
    _data[service + QLatin1Char('\n') + key] = value;
    r.ok = true;
    return r;
  }
  CredentialResult remove(const QString& service, const QString& key) override {
    if (on_write) on_write(key);
    std::lock_guard<std::mutex> lock(_m);
    CredentialResult r;
    if (unreachable) {
      r.error = QStringLiteral("store unreachable");
      r.failure = CredentialFailure::NoStore;
      return r;
    }
    if (refused_removals.contains(key)) {
      r.error = QStringLiteral("store refused the removal");
      return r;
    }
    if (_data.remove(service + QLatin1Char('\n') + key) == 0) {
      r.not_found = true;
      r.error = QStringLiteral("entry not found");
      return r;
    }
    r.ok = true;
    return r;
  }
  bool answers_at_once() const override { return !slow.load(); }
  bool contains(const QString& service, const QString& key) {
    std::lock_guard<std::mutex> lock(_m);
    return _data.contains(service + QLatin1Char('\n') + key);
  }
  int size() {
    std::lock_guard<std::mutex> lock(_m);
    return _data.size();
  }
  // Every entry, as "<service>\n<key>" to its value.
  QMap<QString, QString> entries() {
    std::lock_guard<std::mutex> lock(_m);
    return _data;
  }

  std::atomic<bool> slow{false};
  std::atomic<bool> unreachable{false};
  std::atomic<bool> refuse_all{false};
  QSet<QString> refused_keys;  // set before use
  QSet<QString> refused_removals;  // keys whose removal it refuses; set before use
  QSet<QString> unreadable_keys;   // keys whose read fails (not as absent); set before use
  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  // Called on the reading thread before every read, and before every write or removal (set
  // before use).
  std::function<void(const QString& key)> on_read;
  std::function<void(const QString& key)> on_write;

 private:
  std::mutex _m;
  QMap<QString, QString> _data;
};

}  // namespace ostrel::test
