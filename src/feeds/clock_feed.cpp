/*
 * Formats the clock line and keeps it coming while the widget is up. Starting sets up a repeating
 * timer; each tick, each start and each arrival of sun times end in the same send method, which
 * rereads the user's switches and formats the current time with the last sun times kept. The fetch
 * runs beside the timer and hands its result back through a queued signal, so those kept strings
 * change on the feed's own thread.
 */
#include "feeds/clock_feed.h"

#include "core/settings.h"
#include "feeds/sun_time_fetcher.h"
#include "feeds/weather_data.h"
#include "feeds/weather_services.h"

#include <QLocale>

namespace ostrel {

QString _multi_time_line(const QDateTime& now, bool h24, bool with_date, const QString& sunrise, const QString& sunset) {
  const QTime t = now.time();
  QString time;
  QString ampm;
  if (h24) {
    time = QStringLiteral("%1:%2").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(t.minute(), 2, 10, QLatin1Char('0'));
  } else {
    // Hours 0 and 12 both leave remainder 0 and must read 12: 00:05 gives "12:05" with AM, 13:05
    // gives "1:05" with PM.
    const int h = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
    time = QStringLiteral("%1:%2").arg(h).arg(t.minute(), 2, 10, QLatin1Char('0'));
    ampm = t.hour() < 12 ? QStringLiteral("AM") : QStringLiteral("PM");
  }
  QString date;
  if (with_date) {
    const QLocale en(QLocale::English, QLocale::UnitedStates);
    const QDate d = now.date();
    date = en.dayName(d.dayOfWeek(), QLocale::LongFormat) + QStringLiteral(", ") +
           en.monthName(d.month(), QLocale::ShortFormat) + QLatin1Char(' ') + QString::number(d.day());
  }
  // An unused date or AM/PM stays as an empty field between its bars, so the later fields keep
  // their positions.
  return QStringLiteral("MULTITIME=") + time + QLatin1Char('|') + date + QLatin1Char('|') + ampm + QLatin1Char('|') +
         _multi_field(sunrise) + QLatin1Char('|') + _multi_field(sunset);
}

ClockFeed::ClockFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {}

ClockFeed::~ClockFeed() { shutdown(); }

void ClockFeed::_start_clock_sender() {
  _stop_clock_sender();
  _clock_timer = std::make_unique<QTimer>();
  connect(_clock_timer.get(), &QTimer::timeout, this, &ClockFeed::_send_clock_time);
  _clock_timer->start(_timings.clock_ms);
  // The timer first fires after a full interval, so the first line is sent by hand.
  _send_clock_time();
  _fetch_sun_times();
}

void ClockFeed::_stop_clock_sender() {
  // A sun-time fetch under way is left to finish: its times are kept for the next start.
  _clock_timer.reset();
}

void ClockFeed::shutdown() {
  _stop_clock_sender();
  _fetches.abort_and_join();
}

void ClockFeed::_send_clock_time() {
  if (!_view->widget_shown(kWidget)) return;
  const bool h24 = settings_flag(*_settings, QStringLiteral("widget_clock_24h"), false);
  const bool with_date = settings_flag(*_settings, QStringLiteral("widget_clock_date"), true);
  _view->send_widget_line(kWidget, _multi_time_line(_timings.now().toLocalTime(), h24, with_date, _last_sunrise, _last_sunset));
}

void ClockFeed::_fetch_sun_times() {
  // A quick stop and start finds the earlier fetch still running and relies on its result instead
  // of starting a second one.
  if (_sun_fetcher && !_sun_fetcher->isFinished()) return;
  const QString location =
      _settings->value(QStringLiteral("widget_weather_location"), QString::fromLatin1(AUTO_DETECT_LOCATION)).toString();
  auto* fetcher = new SunTimeFetcher(location, WeatherServices::from_settings(*_settings));
  connect(fetcher, &SunTimeFetcher::sun_times_fetched, this, &ClockFeed::_on_sun_times, Qt::QueuedConnection);
  _sun_fetcher = fetcher;
  _fetches.adopt(fetcher);
}

void ClockFeed::_on_sun_times(const QString& sunrise, const QString& sunset) {
  _last_sunrise = sunrise;
  _last_sunset = sunset;
  // Shows the new times at once instead of at the next tick.
  _send_clock_time();
}

}  // namespace ostrel
