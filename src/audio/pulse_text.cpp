/*
 * Turns the sound tools' text and raw sample bytes into values, and a volume into an argument,
 * keeping no state between calls. Stream listings become indices with lower-case identifiers,
 * keywords are brought into the same form, and a substring match between the two gives the indices
 * of the streams wanted.
 */
#include "audio/pulse_text.h"

#include "audio/audio_backend.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdlib>

namespace ostrel {

QString _pct(double fraction) {
  // nearbyint rounds halves to even in the default rounding mode, so 0.125 becomes 12.5 and then
  // 12; lround only converts the whole result to an integer.
  const long v = std::lround(std::nearbyint(_clamp01(fraction) * 100.0));
  return QString::fromLatin1("%1%").arg(v);
}

namespace {

void strip_quotes(QString& s) {
  while (s.startsWith(QLatin1Char('"'))) s.remove(0, 1);
  while (s.endsWith(QLatin1Char('"'))) s.chop(1);
}

}  // namespace

std::vector<SinkInput> _parse_sink_inputs(const QString& text) {
  static const char* const kProps[] = {"application.name", "application.process.binary", "media.name",
                                       "node.name"};
  std::vector<SinkInput> out;
  bool open = false;
  SinkInput cur;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (const QString& raw : lines) {
    const QString line = raw.trimmed();
    if (line.startsWith(QLatin1String("Sink Input #"))) {
      // A new header closes the block before it; the last block has no header after it and is
      // added once the loop ends.
      if (open) out.push_back(cur);
      cur = SinkInput();
      cur.index = line.mid(line.indexOf(QLatin1Char('#')) + 1).trimmed();
      open = true;
      continue;
    }
    if (!open) continue;
    for (const char* prop : kProps) {
      const QString key = QLatin1String(prop);
      if (!line.startsWith(key)) continue;
      // The property name must be followed by " =" ("media.name" is not "media.name.x =").
      if (line.mid(key.size()).startsWith(QLatin1String(" ="))) {
        QString id = line.mid(line.indexOf(QLatin1Char('=')) + 1).trimmed();
        strip_quotes(id);
        id = id.toLower();
        if (!id.isEmpty()) cur.ids.append(id);
        break;
      }
    }
  }
  if (open) out.push_back(cur);
  return out;
}

double _parse_volume(const QString& text) {
  // In "37356 / 57% / -14.64 dB" the first number has no "%" behind it, so 57 is taken and gives
  // 0.57. A boosted 150% gives 1.5, unclamped.
  static const QRegularExpression re(QStringLiteral("(\\d+)%"));
  const QRegularExpressionMatch m = re.match(text);
  if (!m.hasMatch()) return -1.0;
  bool ok = false;
  const int v = m.captured(1).toInt(&ok);
  return ok ? v / 100.0 : -1.0;
}

int _parse_mute(const QString& text) {
  if (text.trimmed().isEmpty()) return -1;
  return text.toLower().contains(QLatin1String("yes")) ? 1 : 0;
}

QStringList _stream_keywords(const QStringList& keywords) {
  QStringList out;
  for (const QString& k : keywords) {
    if (k.isEmpty()) continue;
    // Lower-casing comes first so that "Firefox.EXE" also loses its ending and becomes "firefox".
    QString s = k.toLower();
    s.remove(QStringLiteral(".exe"));
    if (!s.isEmpty()) out.append(s);
  }
  return out;
}

QStringList _matching_streams(const std::vector<SinkInput>& streams, const QStringList& keywords) {
  QStringList out;
  for (const SinkInput& s : streams) {
    bool hit = false;
    for (const QString& k : keywords) {
      for (const QString& id : s.ids) {
        // Keywords must have been through _stream_keywords: an empty one would match any
        // identifier, and one with capitals would match none.
        if (id.contains(k)) {
          hit = true;
          break;
        }
      }
      if (hit) break;
    }
    if (hit) out.append(s.index);
  }
  return out;
}

double _chunk_peak(const QByteArray& chunk) {
  int peak = 0;
  // An odd byte at the end is ignored, and an empty chunk gives 0.
  const int n = chunk.size() / 2;
  const auto* b = reinterpret_cast<const unsigned char*>(chunk.constData());
  for (int i = 0; i < n; ++i) {
    const auto sample = static_cast<int16_t>(static_cast<uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    // Widened to int before abs, so the sample -32768 gives 32768 and a peak of exactly 1.0.
    const int a = std::abs(static_cast<int>(sample));
    if (a > peak) peak = a;
  }
  return peak / 32768.0;
}

double _smooth_level(double level, double peak) {
  if (peak >= level) return peak;
  // After a peak of 1.0, silence gives 0.6, then 0.36.
  return level * 0.6 + peak * 0.4;
}

}  // namespace ostrel
