#pragma once
// The process-wide cached service clients (_get_ha_client, _get_discord_client, ...).
// Called with the settings store, an accessor refreshes from the stored keys and rebuilds the
// client only when the cache key changed; called without, it hands out what is cached (or
// nothing). Missing credentials or a failed rebuild keep the previous client. A client handed
// out stays usable by its holder after the cache moved on (shared ownership).
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace ostrel {

template <class Client>
class ClientCache {
 public:
  std::shared_ptr<Client> get() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _client;
  }

  // `key` identifies the configuration (e.g. url + "\x1f" + token). An empty key means the
  // credentials are missing: the cached client is kept. `make` builds a new client; returning
  // null (or throwing) keeps the previous one.
  std::shared_ptr<Client> refresh(const QString& key, const std::function<std::shared_ptr<Client>()>& make) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (key.isEmpty()) return _client;
    if (_client && key == _key) return _client;
    std::shared_ptr<Client> fresh;
    try {
      fresh = make();
    } catch (...) {
      fresh.reset();
    }
    if (fresh) {
      _client = std::move(fresh);
      _key = key;
    }
    return _client;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _client.reset();
    _key.clear();
  }

  QString key() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _key;
  }

 private:
  mutable std::mutex _mutex;
  std::shared_ptr<Client> _client;
  QString _key;
};

}  // namespace ostrel
