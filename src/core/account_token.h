#pragma once
// The maker-account token: a JSON Web Token kept in the credential store. Only its expiry
// and e-mail are read, from the payload, without checking the signature (the web service
// checks it); the decoded payload is cached per token. Thread-safe; the calls that read the
// stored token wait for the keyring (core/secrets.h), so the window's thread asks with
// _ostrel_login_later.
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace ostrel {

struct JwtCache {
  std::optional<QString> token;  // the token the fields were read from; none when nothing valid
  double exp = 0;                // expiry, seconds since 1970-01-01 UTC; 0 when absent
  QString email;
};

QString _get_ostrel_jwt();
bool _set_ostrel_jwt(const QString& token);
void _del_ostrel_jwt();

// The cache, brought up to date with the stored token.
JwtCache _decode_jwt_payload();
// True while the stored token's expiry lies in the future; an expired token is deleted.
bool _is_ostrel_logged_in();
// The token's e-mail while signed in, else empty.
QString _get_ostrel_username();

struct OstrelLogin {
  bool logged_in = false;
  QString email;  // while signed in
};
// The signed-in test on a token already read (an expired one is deleted, as above).
OstrelLogin _ostrel_login_from(const QString& token);
// GUI thread: the signed-in test without waiting for the keyring; `done` runs on this thread
// once the token was read, provided `asker` still exists.
void _ostrel_login_later(QObject* asker, std::function<void(const OstrelLogin&)> done);

// How many times a payload was actually decoded (the cache is meant to keep this low).
int _jwt_decode_count();
// Forgets the cache (tests that swap the credential store).
void _reset_jwt_cache();

}  // namespace ostrel
