/*
 * Builds the deck's time strings by hand from the hour, minute and second numbers, so no locale
 * takes part.
 */
#include "feeds/deck_time.h"

namespace ostrel {

namespace {
QString two_digits(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }
}  // namespace

QString _hour_12(int hour) {
  // Hour 0 gives "12 AM", 12 gives "12 PM" and 15 gives "3 PM".
  const int h = hour % 12 == 0 ? 12 : hour % 12;
  return QString::number(h) + (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString _clock_12(const QTime& t) {
  const int h = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
  return QString::number(h) + QLatin1Char(':') + two_digits(t.minute()) +
         (t.hour() < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString _clock_24_seconds(const QTime& t) {
  return two_digits(t.hour()) + QLatin1Char(':') + two_digits(t.minute()) + QLatin1Char(':') + two_digits(t.second());
}

}  // namespace ostrel
