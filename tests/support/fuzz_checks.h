#pragma once
// Checks shared by the libFuzzer targets: a broken property aborts with its name, so libFuzzer
// keeps the input that broke it.
#include <QString>

#include <cstdio>
#include <cstdlib>

namespace ostrel::fuzz {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// A line for the deck as its builder made it, before the writer's last guard: one line, no
// line break inside.
inline void require_one_line(const QString& line, const char* builder) {
  if (!line.contains(QLatin1Char('\n')) && !line.contains(QLatin1Char('\r'))) return;
  std::fprintf(stderr, "property broken: %s made a deck line with a line break inside: %s\n", builder,
               line.toUtf8().toPercentEncoding(" =|,:").constData());
  std::abort();
}

}  // namespace ostrel::fuzz
