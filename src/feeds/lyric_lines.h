#pragma once
// Synced lyrics as text lines: LRC text read into timed lines, and one of them as the deck's
// lyrics line. Nothing here touches the network or a thread.
#include <QString>

#include <cstddef>
#include <utility>
#include <vector>

namespace ostrel {

using LyricLines = std::vector<std::pair<qint64, QString>>;

// Timed lines a text is read for: a song has a few hundred; a text of 16 MB of time tags would
// otherwise make millions, each sorted, kept and looked up at every position report.
inline constexpr size_t kLyricLinesMax = 5000;

LyricLines _parse_lrc(const QString& text);
// The deck's line for lyric line `index`: "SPOTIFYLYRICS=", the index, U+001F and the text cut
// to its first 380 characters.
QString _spotify_lyrics_line(int index, const QString& text);

}  // namespace ostrel
