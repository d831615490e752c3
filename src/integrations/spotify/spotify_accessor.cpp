#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "integrations/client_cache.h"
#include "integrations/spotify/spotify_client.h"

#include <QSettings>

namespace ostrel {

namespace {
// Keyed by (client id, refresh token, client secret): a refresh that brought a new refresh
// token makes the next accessor call build a client on the newly stored pair.
ClientCache<SpotifyClient>& spotify_cache() {
  static ClientCache<SpotifyClient> cache;
  return cache;
}
}  // namespace

std::shared_ptr<SpotifyClient> _get_spotify_client(QSettings* settings) {
  if (!settings) return spotify_cache().get();
  // Where the Web API and the accounts service live, when the settings name other places
  // (the tests' loopback fake); the service's own addresses otherwise.
  const QString api = settings->value(QStringLiteral("spotify_api_base")).toString().trimmed();
  const QString token_url = settings->value(QStringLiteral("spotify_token_url")).toString().trimmed();
  if (!api.isEmpty() || !token_url.isEmpty())
    SpotifyClient::_set_endpoints_for_tests(api.isEmpty() ? SpotifyClient::API() : api,
                                            token_url.isEmpty() ? SpotifyClient::TOKEN_URL() : token_url);
  const QString access = _get_secret(QStringLiteral("spotify_access_token"));
  const QString refresh = _get_secret(QStringLiteral("spotify_refresh_token"));
  const QString client_id = _get_secret(QStringLiteral("spotify_client_id"));
  const QString secret = _get_secret(QStringLiteral("spotify_client_secret"));
  if (access.isEmpty() || refresh.isEmpty() || client_id.isEmpty()) return nullptr;
  const QString key = client_id + QChar(0x1f) + refresh + QChar(0x1f) + secret;
  return spotify_cache().refresh(key, [&] {
    auto client = std::make_shared<SpotifyClient>(access, refresh, client_id, secret);
    // A renewed pair the keyring refuses stays in use for the run (the old refresh token may
    // no longer be valid) and the window says it was not saved.
    client->set_settings_cb([](const QString& a, const QString& r) {
      const QString what = QStringLiteral("the Spotify sign-in");
      _set_secret_for_the_run(QStringLiteral("spotify_access_token"), a, what);
      _set_secret_for_the_run(QStringLiteral("spotify_refresh_token"), r, what);
    });
    return client;
  });
}

QStringList _spotify_client_secret_keys() {
  return {QStringLiteral("spotify_access_token"), QStringLiteral("spotify_refresh_token"),
          QStringLiteral("spotify_client_id"), QStringLiteral("spotify_client_secret")};
}

void _clear_spotify_client_cache() { spotify_cache().clear(); }

void _close_spotify_client() {
  if (auto c = spotify_cache().get()) c->close();
  spotify_cache().clear();
}

}  // namespace ostrel
