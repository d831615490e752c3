#include "feeds/lyric_lines.h"

#include "device/device_text.h"

#include <QRegularExpression>

#include <algorithm>
#include <limits>

namespace ostrel {

namespace {

constexpr int kLyricTextMax = 380;

}  // namespace

LyricLines _parse_lrc(const QString& text) {
  static const QRegularExpression tag(QStringLiteral("\\[(\\d+):(\\d+)(?:\\.(\\d+))?\\]"));
  // Line ends as any editor writes them: "\r\n", "\n" or a bare "\r".
  static const QRegularExpression line_end(QStringLiteral("\\r\\n|\\r|\\n"));
  LyricLines out;
  for (const QString& raw : text.split(line_end)) {
    if (out.size() >= kLyricLinesMax) break;
    const QString line = raw.trimmed();
    if (line.isEmpty()) continue;
    std::vector<qint64> times;
    auto it = tag.globalMatch(line);
    while (it.hasNext()) {
      const QRegularExpressionMatch m = it.next();
      QString frac = m.captured(3);
      frac = (frac + QStringLiteral("000")).left(3);
      // A time beyond what a millisecond count holds is no time: such a tag gives no line.
      bool minutes_ok = false, seconds_ok = false;
      const qint64 minutes = m.captured(1).toLongLong(&minutes_ok);
      const qint64 seconds = m.captured(2).toLongLong(&seconds_ok);
      const qint64 frac_ms = frac.toLongLong();
      constexpr qint64 kMax = std::numeric_limits<qint64>::max();
      if (!minutes_ok || !seconds_ok || minutes > kMax / 60000) continue;
      const qint64 rest = kMax - minutes * 60000;
      if (frac_ms > rest || seconds > (rest - frac_ms) / 1000) continue;
      times.push_back(minutes * 60000 + seconds * 1000 + frac_ms);
    }
    if (times.empty()) continue;
    QString body = line;
    body.remove(tag);
    body = body.trimmed();
    if (body.isEmpty()) body = QStringLiteral("♪");
    body.replace(QLatin1Char('|'), QLatin1Char('/'));
    body.remove(QLatin1Char('#'));
    for (qint64 t : times) {
      if (out.size() >= kLyricLinesMax) break;
      out.emplace_back(t, body);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

QString _spotify_lyrics_line(int index, const QString& text) {
  // The separator is the line's own: one in the lyric's text would give the deck a field more.
  return QStringLiteral("SPOTIFYLYRICS=") + QString::number(index) + QChar(kDeckUnitSeparator) +
         _first_code_points(_without_unit_separator(text), kLyricTextMax);
}

}  // namespace ostrel
