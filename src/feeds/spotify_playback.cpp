/*
 * Turns one currently-playing answer into a plain SpotifyPlayback value, without network calls or
 * state kept between answers. The track's fields come from the answer's item, while play state and
 * position come from its top level. When the item is missing or no object, an empty one stands in,
 * so the track's texts come out empty and its length falls to 1.
 */
#include "feeds/spotify_playback.h"

#include "integrations/spotify/spotify_client.h"

#include <QStringList>

#include <algorithm>

namespace ostrel {

namespace spotify_item {

QString album_name(const Json& item, const QString& fallback) {
  const Json* album = json_member(item, "album");
  const QString n = album ? json_string(*album, "name") : QString();
  return n.isEmpty() ? fallback : n;
}

}  // namespace spotify_item

namespace {

using spotify_item::album_name;

QString artists_text(const Json& item) {
  QStringList names;
  if (const Json* a = json_member(item, "artists"); a && a->is_array())
    for (const Json& artist : json_first(*a, SpotifyClient::kMaxArtists)) {
      const QString n = json_string(artist, "name");
      if (!n.isEmpty()) names << n;
    }
  return names.join(QStringLiteral(", "));
}

}  // namespace

SpotifyPlayback _spotify_playback(const Json& data) {
  static const Json kEmpty = Json::object();
  const Json* item_p = json_member(data, "item");
  const Json& item = item_p && item_p->is_object() ? *item_p : kEmpty;
  SpotifyPlayback p;
  p.track_id = json_string(item, "id");
  p.title = json_string(item, "name");
  p.artists = artists_text(item);
  p.album = album_name(item, QString());
  if (const Json* album = json_member(item, "album"))
    if (const Json* images = json_member(*album, "images")) p.art_url = SpotifyClient::_smallest_art(*images, 150);
  p.playing = json_bool(data, "is_playing", false);
  // A position before the start is the start: the deck's clock and its seek test count from 0.
  p.position_ms = std::max<qint64>(0, json_int64(data, "progress_ms", 0, JsonNumber::Number));
  p.duration_ms = json_int64(item, "duration_ms", 0, JsonNumber::Number);
  // A missing, zero or negative length becomes 1 ms, so dividing a position by it stays defined.
  if (p.duration_ms <= 0) p.duration_ms = 1;
  return p;
}

}  // namespace ostrel
