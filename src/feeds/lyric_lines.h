#pragma once
// Synced lyrics as text lines: LRC text read into timed lines, and one of them as the deck's
// lyrics line. Nothing here touches the network or a thread.
#include <QString>

#include <utility>
#include <vector>

namespace ostrel {

using LyricLines = std::vector<std::pair<qint64, QString>>;

LyricLines _parse_lrc(const QString& text);
// The deck's line for lyric line `index`: "SPOTIFYLYRICS=", the index, U+001F and the text cut
// to its first 380 characters.
QString _spotify_lyrics_line(int index, const QString& text);

}  // namespace ostrel
