#include "integrations/spotify/spotify_art.h"

#include "integrations/spotify/spotify_client.h"

#include "core/json.h"

#include <algorithm>
#include <vector>

namespace ostrel {

namespace spotify_json {

qint64 jint(const Json& obj, const char* key, qint64 def) { return json_int64(obj, key, def, JsonNumber::Number); }

}  // namespace spotify_json

namespace {
using spotify_json::jint;
}  // namespace

QString SpotifyClient::_smallest_art(const Json& images, int min_size) {
  if (!images.is_array() || images.empty()) return QString();
  // An album has a few sizes of its picture; a list of thousands is read no further.
  const JsonItems first = json_first(images, 16);
  std::vector<Json> sorted(first.begin(), first.end());
  auto key = [](const Json& im) -> qint64 {
    const qint64 v = jint(im, "width", 9999);
    return v == 0 ? 9999 : v;
  };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  for (const Json& im : sorted) {
    if (jint(im, "width") >= min_size) return json_string(im, "url");
  }
  return json_string(sorted.back(), "url");
}

}  // namespace ostrel
