#pragma once
// What Spotify's currently-playing answer says of its track, read without the client or the
// poller's thread.
#include "core/json.h"

#include <QString>

namespace ostrel {

// What a currently-playing answer says of its track: the texts, the cover's address, the
// play state, the position (never before the start) and the length (at least 1 ms).
struct SpotifyPlayback {
  QString track_id, title, artists, album, art_url;
  bool playing = false;
  qint64 position_ms = 0;
  qint64 duration_ms = 1;
};
SpotifyPlayback _spotify_playback(const Json& data);

// The poller's context label reads the album's name the same way; a namespace of its own
// keeps the short name out of the files that read this header.
namespace spotify_item {

// The name of a track's album, or `fallback` when it has none.
QString album_name(const Json& item, const QString& fallback);

}  // namespace spotify_item

}  // namespace ostrel
