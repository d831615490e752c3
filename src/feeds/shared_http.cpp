/*
 * Downloads pictures through one HTTP session shared by the whole process, returning either the
 * body or nothing plus an optional reason.
 */
#include "feeds/shared_http.h"

namespace ostrel {

HttpSession& _get_spot_http_session() {
  static HttpSession session(8, 16);
  return session;
}

std::optional<QByteArray> _fetch_image_body(const QString& url, double timeout_s,
                                            const std::function<bool()>& keep_going, FetchFailure* why) {
  HttpRequest req;
  req.url = url;
  req.timeout_s = timeout_s;
  req.max_body_bytes = kMaxImageBodyBytes;
  if (keep_going) req.on_progress = [keep_going](qint64, qint64) { return keep_going(); };
  HttpResponse resp = _get_spot_http_session().request(req);
  // Other success codes such as 204 count as failures too, and `why` is written only on this path.
  if (!resp.error.isEmpty() || resp.status != 200) {
    if (why) *why = _fetch_failure_of(resp);
    return std::nullopt;
  }
  return std::move(resp.body);
}

}  // namespace ostrel
