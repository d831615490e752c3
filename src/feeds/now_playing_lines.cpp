/*
 * Compares a record with the one sent before and builds one KEY=value line for each field that
 * differs, in a fixed order. Without an earlier record the fields count as changed, but the album
 * still needs the page to be shown, the next song must not be empty and the liked state must be
 * known. Texts go through cut or one_line first, so that a line break in a title cannot split a
 * line in two. No state is kept here: the caller passes the earlier record in.
 */
#include "feeds/now_playing_lines.h"

#include "device/device_text.h"

#include <cmath>

namespace ostrel {

namespace now_playing_text {

QString one_line(const QString& s) {
  QString out = _without_unit_separator(s);
  for (QChar& ch : out)
    if (ch == QLatin1Char('\n') || ch == QLatin1Char('\r')) ch = QLatin1Char(' ');
  return out;
}

QString cut(const QString& s, int n) { return _first_code_points(one_line(s), n); }

}  // namespace now_playing_text

namespace {

using now_playing_text::cut;
using now_playing_text::one_line;

// Whether two positions or lengths differ by more than `by`; in doubles, so that figures no
// player reports cannot overflow the difference (exact for any real track's milliseconds).
bool far_apart(qint64 a, qint64 b, qint64 by) {
  return std::fabs(static_cast<double>(a) - static_cast<double>(b)) > static_cast<double>(by);
}

}  // namespace

QString _np_time_text(qint64 position_ms, qint64 duration_ms) {
  auto fmt = [](qint64 ms) {
    // Minutes are not folded into hours and the rest of a second is dropped: 3725900 ms gives 3725
    // s and so "62:05".
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
  };
  return fmt(position_ms) + QStringLiteral(" / ") + fmt(duration_ms);
}

QStringList _now_playing_lines(const NowPlayingRecord& r, const NowPlayingRecord* c, bool on_page) {
  QStringList lines;
  const bool new_track = !c || c->track_id != r.track_id;
  // An unknown duration counts as 1 ms here and for the cached record, so two unknown ones compare
  // as equal.
  const qint64 duration = r.duration_ms > 0 ? r.duration_ms : 1;
  if (!c || c->title != r.title) lines << QStringLiteral("SPOTIFYTITLE=") + cut(r.title, 30);
  if (!c || c->artist != r.artist) lines << QStringLiteral("SPOTIFYARTIST=") + cut(r.artist, 30);
  if ((!c || c->album != r.album) && on_page) lines << QStringLiteral("SPOTIFYALBUM=") + cut(r.album, 40);
  if (!r.next_song.isEmpty() && (!c || c->next_song != r.next_song))
    lines << QStringLiteral("SPOTIFYNEXTSONG=Next Song: ") + cut(r.next_song, 40);
  const qint64 cached_duration = c ? (c->duration_ms > 0 ? c->duration_ms : 1) : 0;
  // Normal progress sends no time line: the position must be more than 5000 ms from the cached
  // one, so 5000 is still quiet and 5001 sends. The test of `c` stands before the first use of its
  // fields.
  if (new_track || !c || c->is_playing != r.is_playing || r._force_time_resync ||
      far_apart(duration, cached_duration, 1000) || far_apart(r.position_ms, c->position_ms, 5000))
    lines << QStringLiteral("SPOTIFYTIME=") + _np_time_text(r.position_ms, r.duration_ms);
  if (!c || c->is_playing != r.is_playing)
    lines << QStringLiteral("SPOTIFYPLAYING=") + (r.is_playing ? QLatin1Char('1') : QLatin1Char('0'));
  if (r.liked && (!c || c->liked != r.liked))
    lines << QStringLiteral("SPOTIFYLIKED=") + (*r.liked ? QLatin1Char('1') : QLatin1Char('0'));
  if (!c || c->shuffle != r.shuffle)
    lines << QStringLiteral("SPOTIFYSHUFFLE=") + (r.shuffle ? QLatin1Char('1') : QLatin1Char('0'));
  const QString repeat = r.repeat.isEmpty() ? QStringLiteral("off") : r.repeat;
  if (!c || c->repeat != r.repeat) lines << QStringLiteral("SPOTIFYREPEAT=") + one_line(repeat);
  if (!c || c->device != r.device) lines << QStringLiteral("SPOTIFYDEVICE=") + cut(r.device, 30);
  return lines;
}

}  // namespace ostrel
