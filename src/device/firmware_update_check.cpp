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
  if (!resp.ok() || (keep_going && !keep_going())) return answer;
  bool ok = false;
  const Json reply = json_parse(resp.body.toStdString(), &ok);
  if (!ok || !reply.is_object()) return answer;
  const Json* success = json_member(reply, "success");
  if (success && !json_truthy(*success)) return answer;
  const Json* available = json_member(reply, "update_available");
  if (!available || available->is_null()) return answer;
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

}  // namespace ostrel
