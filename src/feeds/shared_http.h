#pragma once
// The one pooled HTTP session of the process (covers, thumbnails, widget images, lyrics,
// weather) and the guarded download of a picture from outside.
#include "core/fetch_failures.h"
#include "core/http_session.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace ostrel {

// Longest picture body accepted from outside: a hostile server must not fill memory.
inline constexpr qint64 kMaxImageBodyBytes = 8 * 1024 * 1024;

// Created on the first call (concurrent first calls share one); any thread.
HttpSession& _get_spot_http_session();

// GET `url` through the shared session for a picture: the body when the answer is 200 and
// at most kMaxImageBodyBytes long, else nothing, and then `why` (when given) says how the
// failure counts. `keep_going` (when set) is asked while the body arrives; false gives up.
std::optional<QByteArray> _fetch_image_body(const QString& url, double timeout_s = 5.0,
                                            const std::function<bool()>& keep_going = {},
                                            FetchFailure* why = nullptr);

}  // namespace ostrel
