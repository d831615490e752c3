/*
 * Sends the REST requests for the Bambu Lab cloud and reads a user name, a printer list or a
 * stored token out of JSON. A request takes its base address from the region table, where an
 * override set at run time wins over the built-in default, and goes through one helper that sets
 * the timeout, the size cap and the headers. That table is the only state kept between calls, and
 * a mutex guards it. The sign-in calls hand back the raw reply, while the lookups turn a failure
 * into an empty result.
 */
#include "integrations/printers/bambu_cloud_api.h"

#include "core/json.h"

#include <QDir>
#include <QFile>
#include <QMap>

#include <mutex>

namespace ostrel {

namespace {
constexpr double kTimeout = 10.0;
constexpr qint64 kMaxReply = 4 * 1024 * 1024;

std::mutex g_regions_m;
// Holds only overrides, keyed by the names region_name() gives. It does not lock, so callers hold
// g_regions_m for as long as they use the reference.
QMap<QString, BambuRegion>& regions() {
  static QMap<QString, BambuRegion> r;
  return r;
}
// Sets only the two addresses; the port and the empty ca_file come from the struct's own defaults.
BambuRegion default_region(const QString& name) {
  BambuRegion r;
  if (name == QLatin1String("china")) {
    r.mqtt_host = QStringLiteral("cn.mqtt.bambulab.com");
    r.api_base = QStringLiteral("https://api.bambulab.cn");
  } else {
    r.mqtt_host = QStringLiteral("us.mqtt.bambulab.com");
    r.api_base = QStringLiteral("https://api.bambulab.com");
  }
  return r;
}
// The match is exact and case-sensitive: "China" gives "global". Setting and looking up both pass
// through here, so they agree on the key.
QString region_name(const QString& region) {
  return region == QLatin1String("china") ? QStringLiteral("china") : QStringLiteral("global");
}
HttpResponse call(const QString& method, const QString& url, const QByteArray& body, const QString& token) {
  HttpRequest req;
  req.method = method;
  req.url = url;
  req.timeout_s = kTimeout;
  req.max_body_bytes = kMaxReply;
  // The sign-in calls have no token yet and pass an empty one, which leaves the header out.
  if (!token.isEmpty()) req.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token.toUtf8()));
  // Null, not empty, means no body: the GET calls pass QByteArray() and so send no Content-Type
  // either.
  if (!body.isNull()) {
    req.body = body;
    req.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  }
  HttpClient c;
  return c.request(req);
}
// Ids and names arrive as text or as numbers; anything else names nothing.
QString text_or_number(const Json& v) { return v.is_string() || v.is_number() ? json_to_qstring(v) : QString(); }
}  // namespace

// Returns a copy made under the lock, so a later override cannot change a region that a caller is
// already using.
BambuRegion _bambu_region(const QString& region) {
  const QString name = region_name(region);
  std::lock_guard<std::mutex> l(g_regions_m);
  auto it = regions().find(name);
  return it != regions().end() ? *it : default_region(name);
}

// Replaces the whole entry: a field left empty in `where` stays empty and is not filled from
// default_region().
void _set_bambu_region(const QString& region, const BambuRegion& where) {
  std::lock_guard<std::mutex> l(g_regions_m);
  regions()[region_name(region)] = where;
}

void _reset_bambu_regions() {
  std::lock_guard<std::mutex> l(g_regions_m);
  regions().clear();
}

// Asks the account service first; a failed request, a bad reply or a missing uid falls through to
// the token itself.
QString _bambu_fetch_username(const QString& token, const QString& region) {
  if (token.isEmpty()) return QString();
  const HttpResponse r =
      call(QStringLiteral("GET"), _bambu_region(region).api_base + QStringLiteral("/v1/design-user-service/my/preference"),
           QByteArray(), token);
  if (r.error.isEmpty() && r.status == 200) {
    bool ok = false;
    const Json j = json_parse(r.body.toStdString(), &ok);
    if (ok && j.is_object() && j.contains("uid")) {
      const QString uid = text_or_number(j["uid"]);
      if (!uid.isEmpty()) return QStringLiteral("u_") + uid;
    }
  }
  // The token is a JSON Web Token: its payload may name the user.
  const QStringList parts = token.split(QLatin1Char('.'));
  // A token without a dot has no payload segment, and the result is then empty.
  if (parts.size() >= 2) {
    // JSON Web Tokens leave out the base64 padding, so it is put back up to a multiple of four: 10
    // characters get two '='.
    QByteArray seg = parts[1].toLatin1();
    while (seg.size() % 4) seg += '=';
    // With the abort flag, a character outside the alphabet gives no result instead of a partly
    // decoded payload.
    const auto decoded = QByteArray::fromBase64Encoding(seg, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (decoded) {
      bool ok = false;
      const Json p = json_parse(decoded.decoded.toStdString(), &ok);
      if (ok && p.is_object() && p.contains("username")) {
        const QString name = text_or_number(p["username"]);
        // The prefix is added only where it is missing: "42" becomes "u_42", and "u_42" stays as
        // it is.
        if (!name.isEmpty()) return name.startsWith(QLatin1String("u_")) ? name : QStringLiteral("u_") + name;
      }
    }
  }
  return QString();
}

QString _bambu_cloud_detect_token() {
  const QString appdata = qEnvironmentVariable("APPDATA");
  // Without APPDATA the folder name is relative, so it is looked for in the working directory.
  const QDir root(appdata.isEmpty() ? QStringLiteral("BambuStudio") : QDir(appdata).filePath(QStringLiteral("BambuStudio")));
  if (!root.exists()) return QString();
  // The first of the listed keys that a file holds decides for that file; an empty value
  // there sends the search on to the next file.
  auto from_file = [](const QString& path, const QList<const char*>& keys) -> QString {
    QFile f(path);
    // A missing, unreadable or over 1 MiB file counts as holding no token, and the search goes on.
    if (!f.exists() || f.size() > 1024 * 1024 || !f.open(QIODevice::ReadOnly)) return QString();
    bool ok = false;
    const Json j = json_parse(f.readAll().toStdString(), &ok);
    if (!ok || !j.is_object()) return QString();
    for (const char* k : keys) {
      if (const Json* v = json_member(j, k)) return json_string_value(*v);
    }
    return QString();
  };
  const QList<const char*> two = {"token", "access_token"};
  for (const char* name : {"cameratools.json", "camera_tools.json"}) {
    const QString t = from_file(root.filePath(QString::fromLatin1(name)), two);
    if (!t.isEmpty()) return t;
  }
  const QList<const char*> three = {"token", "access_token", "accessToken"};
  const QDir users(root.filePath(QStringLiteral("user")));
  // Sorting by name makes the choice repeatable: with tokens in several user folders, the first
  // folder by name wins.
  for (const QString& entry : users.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
    for (const char* name : {"token.json", "credentials.json"}) {
      const QString t = from_file(users.filePath(entry + QLatin1Char('/') + QString::fromLatin1(name)), three);
      if (!t.isEmpty()) return t;
    }
  }
  return QString();
}

QList<QPair<QString, QString>> _bambu_cloud_fetch_devices(const QString& token, const QString& region) {
  QList<QPair<QString, QString>> out;
  const HttpResponse r = call(QStringLiteral("GET"),
                              _bambu_region(region).api_base + QStringLiteral("/v1/iot-service/api/user/bind"),
                              QByteArray(), token);
  if (!r.error.isEmpty() || r.status != 200) return out;
  bool ok = false;
  const Json body = json_parse_range(r.body.constData(), r.body.constData() + r.body.size(), &ok);
  if (!ok) return out;
  // Points into `body` or at it, so `body` has to outlive the loop. Both an object with a
  // "devices" array and a bare array are accepted.
  const Json* list = nullptr;
  if (body.is_object() && body.contains("devices") && body["devices"].is_array()) list = &body["devices"];
  else if (body.is_array()) list = &body;
  else return out;
  // An account's printers, as many as the choice of a printer can list.
  for (const auto& d : json_first(*list, 100)) {
    if (!d.is_object() || !d.contains("dev_id")) continue;
    const QString serial = text_or_number(d["dev_id"]);
    if (serial.isEmpty()) continue;
    QString name;
    // A missing or null name moves on to the product name and then to the serial; an empty text
    // counts as present and is kept.
    if (d.contains("name") && !d["name"].is_null()) name = text_or_number(d["name"]);
    else if (d.contains("dev_product_name") && !d["dev_product_name"].is_null()) name = text_or_number(d["dev_product_name"]);
    else name = serial;
    out.append(qMakePair(serial, name));
  }
  return out;
}

// Building the body as Json lets dump() escape quotes and backslashes in what the user typed.
HttpResponse _bambu_cloud_send_code(const QString& email, const QString& region) {
  const Json body = {{"email", to_std(email)}, {"type", "codeLogin"}};
  return call(QStringLiteral("POST"), _bambu_region(region).api_base + QStringLiteral("/v1/user-service/user/sendemail/code"),
              QByteArray::fromStdString(body.dump()), QString());
}

// The e-mail goes under "account" here, not "email" as in the request for the code. The reply is
// not interpreted, so the caller checks both error and status.
HttpResponse _bambu_cloud_login(const QString& email, const QString& code, const QString& region) {
  const Json body = {{"account", to_std(email)}, {"code", to_std(code)}};
  return call(QStringLiteral("POST"), _bambu_region(region).api_base + QStringLiteral("/v1/user-service/user/login"),
              QByteArray::fromStdString(body.dump()), QString());
}

}  // namespace ostrel
