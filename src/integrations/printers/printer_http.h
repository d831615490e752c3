#pragma once
// The HTTP side of the REST printer clients: a small pool of blocking HTTP clients so a
// pause from one thread never waits behind a status poll on another, replies read with a
// size cap, and the check texts shared by OctoPrint and Moonraker.
#include "core/http_client.h"
#include "core/json_fwd.h"

#include <QString>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

class PrinterHttp {
 public:
  static constexpr qint64 MAX_REPLY_BYTES = 4 * 1024 * 1024;

  explicit PrinterHttp(QList<QPair<QByteArray, QByteArray>> headers = {});
  HttpResponse get(const QString& url, double timeout_s);
  HttpResponse post(const QString& url, const QByteArray& json_body, double timeout_s);
  // GET `url`: 200 is success; another status "HTTP <status>"; no connection at all
  // "Cannot reach <base> — check IP and port"; any other failure its own text.
  std::pair<bool, QString> check(const QString& url, const QString& base, double timeout_s);

 private:
  HttpResponse send(HttpRequest req);
  std::unique_ptr<HttpClient> take();
  void give_back(std::unique_ptr<HttpClient> c);

  QList<QPair<QByteArray, QByteArray>> _headers;
  std::mutex _m;
  std::vector<std::unique_ptr<HttpClient>> _idle;
};

// Parses the body of a 2xx reply as JSON; false for a failed call, another status or no JSON.
bool _printer_json(const HttpResponse& r, Json* out);

}  // namespace ostrel
