// libFuzzer target: Spotify's currently-playing answer through the now-playing record and the
// deck's SPOTIFY lines, first for a new track and then against the record before it. Beyond
// "no crash": every line is one line, whatever the titles, names and figures.
//
// Input: JSON with the currently-playing answer under "now" and an earlier one under "before";
// "device", "repeat_state" and "next" stand for the player and queue answers.
#include "core/json.h"
#include "feeds/now_playing_lines.h"
#include "feeds/spotify_playback.h"

#include "support/fuzz_checks.h"

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

NowPlayingRecord record_of(const Json& answer, const Json& extras) {
  const SpotifyPlayback p = _spotify_playback(answer);
  require(p.position_ms >= 0 && p.duration_ms > 0, "a position before the start or a track without length");
  NowPlayingRecord r;
  r.track_id = p.track_id;
  r.title = p.title;
  r.artist = p.artists;
  r.album = p.album;
  r.art_url = p.art_url;
  r.position_ms = p.position_ms;
  r.duration_ms = p.duration_ms;
  r.is_playing = p.playing;
  const Json* dev = json_member(extras, "device");
  r.device = dev ? json_string(*dev, "name") : QString();
  r.repeat = json_string(extras, "repeat_state", QStringLiteral("off"));
  r.shuffle = json_bool(extras, "shuffle_state", false);
  const Json* next = json_member(extras, "next");
  r.next_song = next ? json_string(*next, "name") : QString();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ok = false;
  const Json j = json_parse(std::string(reinterpret_cast<const char*>(data), size), &ok);
  if (!ok) return 0;
  static const Json none = Json::object();
  const Json* now = json_member(j, "now");
  const Json* before = json_member(j, "before");
  const NowPlayingRecord r = record_of(now ? *now : j, j);
  const NowPlayingRecord last = record_of(before ? *before : none, none);
  for (const NowPlayingRecord* c : {static_cast<const NowPlayingRecord*>(nullptr), &last})
    for (const QString& line : _now_playing_lines(r, c, true)) fuzz::require_one_line(line, "the now-playing record");
  return 0;
}
