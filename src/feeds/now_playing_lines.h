#pragma once
// The deck's now-playing lines of a record: which texts and states changed since the record
// sent before, each as one line cut to what the deck shows. Nothing here touches the network,
// a thread or the deck.
#include "feeds/now_playing_record.h"

#include <QString>
#include <QStringList>

namespace ostrel {

// "m:ss / m:ss" of a position and a duration in milliseconds.
QString _np_time_text(qint64 position_ms, qint64 duration_ms);
// The deck lines of a record's texts and states that differ from the record last sent (`last`,
// null for none): title, artist, album (while the page shows), next song, time, play state,
// liked, shuffle, repeat and device. Every text is one line, cut to what the deck shows.
QStringList _now_playing_lines(const NowPlayingRecord& r, const NowPlayingRecord* last, bool on_page);

// The feed's other lines cut their texts the same way; a namespace of their own keeps these
// short names out of the files that read this header.
namespace now_playing_text {

// A service's text as the deck shows it in one of its lines: a line break inside becomes a
// blank (the writer would blank it too, but the line is whole before it gets there), and the
// lyrics line's separator goes.
QString one_line(const QString& s);
// The same, cut to its first `n` characters.
QString cut(const QString& s, int n);

}  // namespace now_playing_text

}  // namespace ostrel
