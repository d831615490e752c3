#pragma once
// Requests to the maker's web service. Its base address is the setting `maker_base_url`
// (default DEFAULT_MAKER_BASE_URL), so a deployment or a test can point the program
// elsewhere.
#include "core/json_fwd.h"

#include <QString>

#include <atomic>
#include <optional>
#include <string>

namespace ostrel {

inline constexpr const char* DEFAULT_MAKER_BASE_URL = "https://ostrel.io";
inline constexpr const char* MAKER_BASE_URL_KEY = "maker_base_url";

// The base address without a trailing "/". Any thread.
QString maker_base_url();

// JSON text with ", " between members, ": " after keys and every non-ASCII character as a
// \u escape (surrogate pairs above U+FFFF), the form the web service has always received.
std::string _ascii_json_dumps(const Json& value);

// One blocking request to <base>/dashboard/api/<path> (the path may carry a query). `data`
// becomes the JSON body when present (an empty object counts); `token`, when not empty, is
// sent as a bearer token and never to another origin. Returns the reply as JSON, or nothing
// on any failure (connection, 10 s time-out, status outside 200-299, empty or non-JSON
// body), which is logged at debug level. Worker threads only. A set `cancel` flag ends the
// request early (as a failure).
std::optional<Json> _ostrel_api_request(const QString& path, const QString& method, const std::optional<Json>& data,
                                        const QString& token = QString(),
                                        const std::atomic<bool>* cancel = nullptr);
// The same without a body or a token.
std::optional<Json> _ostrel_api_request(const QString& path, const QString& method = QStringLiteral("GET"));

}  // namespace ostrel
