#include "core/whole_characters.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace ostrel {

namespace {

bool _pair_at(const QString& s, int i) {
  return i + 1 < s.size() && s[i].isHighSurrogate() && s[i + 1].isLowSurrogate();
}

// The last boundary between seen characters at or before `units`; `units` itself when there
// is none after the start. Whether a boundary lies at a place depends on the text before it
// and on the one character after it, so the text past that is not looked at.
int _whole_end_at_or_before(const QString& s, int units) {
  if (units <= 0 || units >= s.size()) return units;
  const int seen = std::min<int>(s.size(), units + 2);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s.constData(), seen);
  finder.setPosition(units);
  if (finder.isAtBoundary()) return units;
  const int before = finder.toPreviousBoundary();
  return before > 0 ? before : units;
}

// The first boundary between seen characters at or after `units`; `units` itself when there
// is none before the end.
int _whole_start_at_or_after(const QString& s, int units) {
  if (units <= 0 || units >= s.size()) return units;
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s);
  finder.setPosition(units);
  if (finder.isAtBoundary()) return units;
  const int after = finder.toNextBoundary();
  return after > 0 && after < s.size() ? after : units;
}

}  // namespace

int _code_point_count(const QString& s) {
  int n = 0;
  for (int i = 0; i < s.size(); ++i, ++n)
    if (_pair_at(s, i)) ++i;
  return n;
}

QString _first_code_points(const QString& s, int n) {
  int units = 0, chars = 0;
  while (units < s.size() && chars < n) {
    units += _pair_at(s, units) ? 2 : 1;
    ++chars;
  }
  return s.left(_whole_end_at_or_before(s, units));
}

QString _last_code_points(const QString& s, int n) {
  int start = s.size(), chars = 0;
  while (start > 0 && chars < n) {
    start -= (start >= 2 && _pair_at(s, start - 2)) ? 2 : 1;
    ++chars;
  }
  return s.mid(_whole_start_at_or_after(s, start));
}

QString _shortened(const QString& s, int n, const QString& mark) {
  if (s.size() <= n || _code_point_count(s) <= n) return s;
  QString cut = _first_code_points(s, std::max(0, n - _code_point_count(mark)));
  while (!cut.isEmpty() && cut.back().isSpace()) cut.chop(1);
  return cut + mark;
}

QString _breakable(const QString& text, int run, int step) {
  constexpr QChar kBreak(0x200B);
  step = std::max(1, step);
  QString out;
  out.reserve(text.size() + text.size() / step);
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int seen = 0, start = 0;
  for (int end = finder.toNextBoundary(); end > start; start = end, end = finder.toNextBoundary()) {
    const QChar first = text[start];
    if (first.isSpace() || first == kBreak) {
      seen = 0;
    } else if (++seen > run && (seen - run - 1) % step == 0) {
      out += kBreak;
    }
    out += QStringView(text).mid(start, end - start);
  }
  return out;
}

}  // namespace ostrel
