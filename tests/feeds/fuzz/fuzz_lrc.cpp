// libFuzzer target: LRC text from the lyrics service through the parser and the deck's lyric
// line. Beyond "no crash": times are never negative and come in order, a lyric's text keeps
// none of the deck's field characters ("|", "#"), and every lyric line for the deck is one line
// whose only U+001F is its own separator.
// A text may be empty: "#" alone is taken out after the "♪" of an empty line is given.
#include "feeds/lyric_lines.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const LyricLines lines = _parse_lrc(text);
  qint64 last = 0;
  int index = 0;
  for (const auto& [ms, body] : lines) {
    require(ms >= 0, "a lyric time before the start");
    require(ms >= last, "lyric times out of order");
    last = ms;
    require(!body.contains(QLatin1Char('|')) && !body.contains(QLatin1Char('#')), "a field character in a lyric");
    const QString line = _spotify_lyrics_line(index++, body);
    fuzz::require_one_line(line, "the lyrics line");
    require(line.count(QChar(0x1F)) == 1, "a lyrics line with fields added");
  }
  return 0;
}
