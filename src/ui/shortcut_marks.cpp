/*
 * Escapes a copy, so applying it twice shows two ampersands.
 */
#include "ui/shortcut_marks.h"

namespace ostrel {

QString _literal_ampersands(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return out;
}

}  // namespace ostrel
