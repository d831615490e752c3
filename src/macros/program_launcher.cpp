/*
 * Splits a typed command line into words with a three-state scanner, starts programs from a ready
 * argument list, and opens web pages through the desktop's opener outside Windows. Failures leave
 * as exceptions: std::invalid_argument for text that cannot be split, std::runtime_error for a
 * program that does not start. The browser opener uses the same start routine, so its failures
 * look the same to a caller.
 */
#include "macros/program_launcher.h"

#include <QStandardPaths>
#include <QUrl>

#include <stdexcept>

namespace ostrel {

QStringList _split_command_line(const QString& line) {
  QStringList words;
  QString word;
  // Kept apart from whether `word` is empty, so that quotes alone make a word: a "" b gives three
  // words with an empty middle one, while extra blanks give none.
  bool in_word = false;
  enum class Mode { Plain, Single, Double } mode = Mode::Plain;
  const int n = line.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = line.at(i);
    switch (mode) {
      case Mode::Plain:
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
          if (in_word) {
            words.append(word);
            word.clear();
            in_word = false;
          }
        } else if (c == QLatin1Char('\\')) {
          if (i + 1 >= n) throw std::invalid_argument("no character after a backslash");
          ++i;
          if (line.at(i) != QLatin1Char('\n')) {  // backslash-newline joins lines
            word.append(line.at(i));
            in_word = true;
          }
        } else if (c == QLatin1Char('\'')) {
          mode = Mode::Single;
          in_word = true;
        } else if (c == QLatin1Char('"')) {
          mode = Mode::Double;
          in_word = true;
        } else {
          word.append(c);
          in_word = true;
        }
        break;
      case Mode::Single:
        if (c == QLatin1Char('\'')) {
          // Closing a quote does not end the word; only a blank or the end of the line does, so
          // a'b c'd is the single word ab cd.
          mode = Mode::Plain;
        } else {
          word.append(c);
        }
        break;
      case Mode::Double:
        if (c == QLatin1Char('"')) {
          mode = Mode::Plain;
        } else if (c == QLatin1Char('\\') && i + 1 < n) {
          const QChar next = line.at(i + 1);
          if (next == QLatin1Char('"') || next == QLatin1Char('\\') || next == QLatin1Char('$') ||
              next == QLatin1Char('`')) {
            word.append(next);
            ++i;
          } else if (next == QLatin1Char('\n')) {
            ++i;
          } else {
            // Before any other character the backslash itself stays: "C:\dir" keeps it, while
            // "a\\b" becomes a\b.
            word.append(c);
          }
        } else {
          word.append(c);
        }
        break;
    }
  }
  if (mode != Mode::Plain) throw std::invalid_argument("no closing quotation");
  if (in_word) words.append(word);
  return words;
}

void _start_program_detached(const QString& program, const QStringList& args) {
  QString error;
  if (_spawn_detached(program, args, ChildOutput::Inherit, &error) < 0)
    throw std::runtime_error(("the program could not be started: " + error).toStdString());
}

bool _is_web_url(const QString& url) {
  if (url.isEmpty()) return false;
  const QString scheme = QUrl(url).scheme().toLower();
  return scheme == QStringLiteral("http") || scheme == QStringLiteral("https");
}

#if !defined(Q_OS_WIN)
void _open_in_browser(const QString& url) {
#if defined(Q_OS_MACOS)
  _start_program_detached(QStringLiteral("open"), {url});
#else
  // The desktop's own opener, given the address as one argument.
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) throw std::runtime_error("xdg-open not found");
  _start_program_detached(opener, {url});
#endif
}
#endif

}  // namespace ostrel
