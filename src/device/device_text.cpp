/*
 * Converts between the raw bytes of the device link and text. Inbound bytes are decoded as UTF-8
 * and trimmed to one line, and integer fields are parsed strictly, with nullopt for whatever does
 * not fit. Outbound text has its control characters blanked before the closing newline goes on, so
 * one call yields one line. The remaining helpers clean and shorten single fields. The only state
 * kept between calls is the set of cuts already logged, which a mutex guards.
 */
#include "device/device_text.h"

#include <QDebug>

#include <limits>
#include <mutex>
#include <set>
#include <utility>

namespace ostrel {

namespace {

inline bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

inline bool is_blank(QChar c) {
  const ushort u = c.unicode();
  return u == ' ' || u == '\t' || u == '\n' || u == '\r' || u == '\f' || u == '\v';
}

}  // namespace

QString _decode_device_bytes(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const int n = bytes.size();
  int i = 0;
  while (i < n && p[i] < 0x80) ++i;
  if (i == n) return QString::fromLatin1(bytes);  // plain ASCII, the usual case

  QString out;
  out.reserve(n);
  // The ASCII bytes counted above are copied as they are; decoding proper starts at the first byte
  // of 0x80 or more.
  for (int k = 0; k < i; ++k) out.append(QChar(p[k]));
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.append(QChar(c));
      ++i;
      continue;
    }
    // Well-formed sequences only (no overlongs, no surrogates, nothing above U+10FFFF);
    // an ill-formed lead byte or a truncated sequence is dropped byte by byte.
    int len = 0;
    // The range for the second byte only. Narrowing it per lead byte is what rejects overlongs,
    // surrogates and values above U+10FFFF; later bytes need only be continuation bytes.
    unsigned lo = 0x80, hi = 0xBF;
    uint cp = 0;
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c == 0xE0) { len = 3; lo = 0xA0; cp = c & 0x0F; }
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c == 0xED) { len = 3; hi = 0x9F; cp = c & 0x0F; }
    else if (c == 0xF0) { len = 4; lo = 0x90; cp = c & 0x07; }
    else if (c >= 0xF1 && c <= 0xF3) { len = 4; cp = c & 0x07; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; cp = c & 0x07; }
    if (len == 0) { ++i; continue; }
    int j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      if (i + j >= n) { ok = false; break; }
      const unsigned char d = p[i + j];
      if (j == 1 ? (d < lo || d > hi) : !is_cont(d)) { ok = false; break; }
      // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and ends as 3 * 64 + 0x29 =
      // 0xE9.
      cp = (cp << 6) | (d & 0x3F);
    }
    // The byte that broke the sequence is not skipped, as it may start a character itself: in E2
    // 82 41, j is 2 and 41 is still read as "A".
    if (!ok) { i += j; continue; }  // drop the lead and the valid part of the sequence
    out.append(QString::fromUcs4(&cp, 1));
    i += len;
  }
  return out;
}

QString _frame_device_line(const QByteArray& bytes) { return _decode_device_bytes(bytes).trimmed(); }

std::optional<int> _parse_device_int(QStringView text) {
  int b = 0, e = text.size();
  while (b < e && is_blank(text[b])) ++b;
  while (e > b && is_blank(text[e - 1])) --e;
  if (b == e) return std::nullopt;
  bool neg = false;
  if (text[b] == QLatin1Char('+') || text[b] == QLatin1Char('-')) {
    neg = text[b] == QLatin1Char('-');
    ++b;
  }
  if (b == e) return std::nullopt;
  long long v = 0;
  for (int i = b; i < e; ++i) {
    const ushort u = text[i].unicode();
    if (u < '0' || u > '9') return std::nullopt;
    v = v * 10 + (u - '0');
    // Checked after each digit, so v stays small enough that the next multiplication cannot
    // overflow however long the text is. The bound is one above the int maximum to let the digits
    // of -2147483648 through; the range check below then refuses the same digits without a minus.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(v);
}

QString _deck_line_text(const QString& line) {
  QString out = line;
  // Taken off first, or the loop would turn the line's own end into a trailing blank.
  if (out.endsWith(QLatin1Char('\n'))) out.chop(1);
  for (QChar& c : out) {
    const ushort u = c.unicode();
    if ((u < 0x20 && u != 0x1F) || u == 0x7F) c = QLatin1Char(' ');
  }
  return out;
}

QString _without_unit_separator(QString text) {
  text.remove(QChar(kDeckUnitSeparator));
  return text;
}

QByteArray _deck_line_bytes(const QString& line) {
  QByteArray bytes = _deck_line_text(line).toUtf8();
  bytes.append('\n');
  return bytes;
}

QString _deck_text_cut(const QString& text, int max_chars, const QString& what) {
  // Cheap test first: a text of no more UTF-16 units than the bound has no more characters.
  if (text.size() <= max_chars || _code_point_count(text) <= max_chars) return text;
  const int chars = _code_point_count(text);
  static std::mutex m;
  static std::set<std::pair<QString, int>> told;
  bool tell = false;
  {
    std::lock_guard<std::mutex> lock(m);
    if (told.size() >= 1024) told.clear();  // a bound of its own: the texts change with edits
    // insert reports true only for a new pair of label and length, so a repeated cut stays silent.
    tell = told.insert({what, chars}).second;
  }
  if (tell)
    qWarning().noquote() << QStringLiteral("%1 is %2 characters long; the deck is sent its first %3")
                                .arg(what)
                                .arg(chars)
                                .arg(max_chars);
  return _first_code_points(text, max_chars);
}

QString _deck_profile_name(const QString& name) {
  QString out = name;
  // Removing the carriage return before the newline is replaced makes "A\r\nB" become "A B" with a
  // single blank.
  out.remove(QLatin1Char('\r'));
  out.replace(QLatin1Char('\n'), QLatin1Char(' '));
  out.replace(QLatin1Char(','), QLatin1Char(' '));
  return _deck_text_cut(out, kDeckLabelChars, QStringLiteral("A profile name"));
}

}  // namespace ostrel
