#include "device/firmware_update_check.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/json_truth.h"

#include <QUrl>

namespace ostrel {

QString _firmware_check_url(const QString& base, const QString& device_type, const QString& version) {
  return base + QStringLiteral("/dashboard/api/check-update.php?action=check_update&device_type=") +
         QString::fromLatin1(QUrl::toPercentEncoding(device_type)) + QStringLiteral("&current_version=") +
         QString::fromLatin1(QUrl::toPercentEncoding(version));
}

FirmwareCheckAnswer _ask_firmware_update(const QString& base, const QString& device_type, const QString& version,
                                         double timeout_s, const std::function<bool()>& keep_going) {
  FirmwareCheckAnswer answer;
  HttpClient http;
  HttpRequest req;
  req.url = _firmware_check_url(base, device_type, version);
  req.timeout_s = timeout_s;
  if (keep_going) req.on_progress = [keep_going](qint64, qint64) { return keep_going(); };
  const HttpResponse resp = http.request(req);
  // Only an answer counts: an error page (even one with a JSON body), a service that says it
  // failed, or a reply that does not say whether an update exists is "could not check", never
  // "up to date".
  auto failed = [&answer](const QString& why) {
    answer.failure = why;
    return answer;
  };
  if (keep_going && !keep_going()) return failed(QStringLiteral("cancelled"));
  if (!resp.ok()) return failed(_http_failure_text(resp));
  bool ok = false;
  const Json reply = json_parse(resp.body.toStdString(), &ok);
  if (!ok || !reply.is_object()) return failed(QStringLiteral("the answer is not JSON"));
  const Json* success = json_member(reply, "success");
  if (success && !json_truthy(*success)) {
    const QString message = json_text(reply, "message").simplified();
    return failed(message.isEmpty() ? QStringLiteral("the update service reported an error") : message);
  }
  const Json* available = json_member(reply, "update_available");
  if (!available || available->is_null()) return failed(QStringLiteral("the answer does not say whether an update exists"));
  // Only JSON true is an update: "false" as text is no update, and nor is anything else.
  if (available->is_boolean() && available->get<bool>()) {
    answer.kind = FirmwareCheckAnswer::Kind::Available;
    answer.latest_version = json_text(reply, "latest_version", QStringLiteral("?"));
    answer.firmware_url = json_text(reply, "firmware_url");
  } else {
    answer.kind = FirmwareCheckAnswer::Kind::UpToDate;
  }
  return answer;
}

QString _firmware_download_fault(const HttpResponse& resp) {
  // The bytes are the image only when nothing coded them: every coding any header names, in
  // every header of that name and every item of a list, must be identity (or, for the
  // transfer, chunked, which the client undoes).
  for (const auto& h : resp.headers) {
    const QByteArray name = h.first.trimmed().toLower();
    const bool transfer = name == "transfer-encoding";
    if (!transfer && name != "content-encoding") continue;
    for (const QByteArray& item : h.second.split(',')) {
      const QByteArray coding = item.trimmed().toLower();
      if (coding.isEmpty() || coding == "identity" || (transfer && coding == "chunked")) continue;
      return QStringLiteral("firmware sent with %1 %2")
          .arg(transfer ? QStringLiteral("Transfer-Encoding") : QStringLiteral("Content-Encoding"),
               QString::fromLatin1(coding.left(64)));
    }
  }
  int lengths = 0;
  QByteArray length;
  for (const auto& h : resp.headers) {
    if (h.first.toLower() != "content-length") continue;
    ++lengths;
    length = h.second.trimmed();
  }
  if (lengths == 0) return QStringLiteral("firmware answer without a length");
  bool ok = !length.isEmpty();
  for (const char ch : length) ok = ok && ch >= '0' && ch <= '9';
  const qint64 expected = ok && length.size() <= 18 ? length.toLongLong(&ok) : -1;
  if (lengths > 1 || !ok || expected < 0) return QStringLiteral("firmware answer with an unreadable length");
  if (expected != resp.body.size())
    return QStringLiteral("firmware cut short: %1 of %2 bytes arrived").arg(resp.body.size()).arg(expected);
  return QString();
}

}  // namespace ostrel
