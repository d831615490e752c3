/*
 * Answers whether a maker account is signed in by decoding the stored token's middle part and
 * comparing its expiry with the clock. The token is read first; then, under g_cache_mutex,
 * decode_locked either reuses g_cache or refills it. The signed-in questions, direct or queued,
 * end in _ostrel_login_from, which also drops an expired token from the cache and then from the
 * store.
 */
#include "core/account_token.h"

#include "core/json.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>

#include <atomic>
#include <mutex>

namespace ostrel {

namespace {

const QString kJwtKey = QStringLiteral("ostrel_jwt");

std::mutex g_cache_mutex;
JwtCache g_cache;
std::atomic<int> g_decode_count{0};

void reset_locked() { g_cache = JwtCache(); }

bool is_b64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// base64url with or without "=" padding; nullopt when it is not valid base64url.
std::optional<QByteArray> decode_b64url(QByteArray seg) {
  int pad = 0;
  while (seg.endsWith('=') && pad < 2) {
    seg.chop(1);
    ++pad;
  }
  // One character left over after whole groups of four carries 6 bits, less than a byte, so no
  // encoder produces that length.
  if (seg.size() % 4 == 1) return std::nullopt;
  // Padding may be left out, but if given it must complete the group: "QQ" and "QQ==" pass, while
  // "QQ=" (2 + 1 = 3) is refused.
  if (pad && (seg.size() + pad) % 4 != 0) return std::nullopt;
  for (char c : seg)
    if (!is_b64url_char(c)) return std::nullopt;
  while (seg.size() % 4) seg.append('=');
  auto res = QByteArray::fromBase64Encoding(seg, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!res) return std::nullopt;
  return res.decoded;
}

}  // namespace

QString _get_ostrel_jwt() { return _get_secret(kJwtKey); }
bool _set_ostrel_jwt(const QString& token) { return _set_secret(kJwtKey, token); }
void _del_ostrel_jwt() { _del_secret(kJwtKey); }

// Brings the cache up to date with `token` (as read from the store). Under the cache's lock;
// the keyring is never waited for while it is held.
static JwtCache decode_locked(const QString& token) {
  if (token.isEmpty()) {
    reset_locked();
    return g_cache;
  }
  // Only a token that decoded is remembered. A malformed one leaves the cache empty, so a
  // three-part token with a bad payload is decoded and counted again on each call.
  if (g_cache.token && *g_cache.token == token) return g_cache;
  const QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 3) {
    reset_locked();
    return g_cache;
  }
  ++g_decode_count;
  const std::optional<QByteArray> bytes = decode_b64url(parts[1].toLatin1());
  try {
    if (!bytes) throw std::runtime_error("invalid base64url");
    bool ok = false;
    const Json payload = json_parse_range(bytes->constData(), bytes->constData() + bytes->size(), &ok);
    if (!ok || !payload.is_object()) throw std::runtime_error("payload is not an object");
    JwtCache c;
    c.token = token;
    // A payload without a numeric "exp" keeps 0, which _ostrel_login_from treats as long expired.
    if (const auto exp = json_number(payload, "exp", JsonNumber::Number)) c.exp = *exp;
    c.email = json_string(payload, "email", c.email);
    g_cache = c;
  } catch (...) {
    reset_locked();
  }
  return g_cache;
}

JwtCache _decode_jwt_payload() {
  const QString token = _get_ostrel_jwt();
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  return decode_locked(token);
}

OstrelLogin _ostrel_login_from(const QString& token) {
  OstrelLogin out;
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    const JwtCache c = decode_locked(token);
    const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    // An expiry equal to the current time already counts as expired.
    if (c.exp <= now) {
      // No cached token means the input was empty or malformed: the answer is signed out, but the
      // store is left untouched.
      if (c.token) {
        expired = true;
        reset_locked();
      }
    } else {
      out.logged_in = true;
      out.email = c.email;
    }
  }
  // Deleted once the lock is let go (on the window's thread, queued).
  if (expired) _del_ostrel_jwt();
  return out;
}

bool _is_ostrel_logged_in() { return _ostrel_login_from(_get_ostrel_jwt()).logged_in; }

QString _get_ostrel_username() { return _ostrel_login_from(_get_ostrel_jwt()).email; }

void _ostrel_login_later(QObject* asker, std::function<void(const OstrelLogin&)> done) {
  _get_secrets_later(asker, {kJwtKey}, [done = std::move(done)](const SecretValues& values) {
    done(_ostrel_login_from(values.value(kJwtKey)));
  });
}

int _jwt_decode_count() { return g_decode_count.load(); }

void _reset_jwt_cache() {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  reset_locked();
}

}  // namespace ostrel
