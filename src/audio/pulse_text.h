#pragma once
// Reading and writing the text of the PulseAudio tools (pactl, parec), apart from running
// them, so the rules are checked against canned output.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace ostrel {

// One playing stream of `pactl list sink-inputs`: its index and its lower-case identifiers
// (application name, process binary, media name, node name).
struct SinkInput {
  QString index;
  QStringList ids;
};

// The volume argument for pactl: the fraction clamped, as the nearest whole percent, plus
// "%". (A bare number would be taken as a linear factor.) Rounding, not truncation: 0.57
// is 56.99999... in binary and must still set 57%.
QString _pct(double fraction);

std::vector<SinkInput> _parse_sink_inputs(const QString& text);

// The first run of digits followed by "%" (the first channel), divided by 100; -1 when none.
double _parse_volume(const QString& text);

// 1 when the output says "yes", 0 when it says anything else, -1 for no output at all.
int _parse_mute(const QString& text);

// Keywords as matched against stream identifiers: lower-cased, every ".exe" removed, empty
// ones dropped.
QStringList _stream_keywords(const QStringList& keywords);

// Indices of the streams in which any keyword is a substring of any identifier.
QStringList _matching_streams(const std::vector<SinkInput>& streams, const QStringList& keywords);

// Largest absolute sample of a chunk of signed 16-bit little-endian samples / 32768.0.
double _chunk_peak(const QByteArray& chunk);

// Instant rise, fall by the factor 0.6 per chunk.
double _smooth_level(double level, double peak);

}  // namespace ostrel
