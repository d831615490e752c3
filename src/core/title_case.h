#pragma once
// Names made from file and entity ids ("living_room_lamp") read as titles the way the
// service and plugin makers expect from their own tools: every run of letters starts upper
// case and goes on lower case; anything else (digits, blanks, marks) starts a new run.
#include <QString>

namespace ostrel {

inline QString title_case_words(QString s) {
  s.replace(QLatin1Char('_'), QLatin1Char(' '));
  QString out;
  out.reserve(s.size());
  bool after_letter = false;
  for (const QChar c : s) {
    if (c.isLetter()) {
      out += after_letter ? c.toLower() : c.toUpper();
      after_letter = true;
    } else {
      out += c;
      after_letter = false;
    }
  }
  return out;
}

}  // namespace ostrel
