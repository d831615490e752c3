#pragma once
// The TIME widget: the time, the date and today's sunrise and sunset, sent at once when the
// widget comes up and every 15 s while it stays. The sun times are fetched once per start
// and kept across stops ("--" until a fetch succeeded).
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/fetch_thread.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <memory>

namespace ostrel {

class SunTimeFetcher;

// "MULTITIME=<time>|<date>|<ampm>|<sunrise>|<sunset>" for the local time `now`: 24-hour
// "09:05" with an empty AM/PM field, or 12-hour "9:05" with "AM"/"PM"; the date as
// "Monday, Jan 5" (English) or "".
QString _multi_time_line(const QDateTime& now, bool h24, bool with_date, const QString& sunrise, const QString& sunset);

class ClockFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("TIME");

  ClockFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~ClockFeed() override;

  // DeviceFeed.
  void start(const ViewChange&) override { _start_clock_sender(); }
  void stop() override { _stop_clock_sender(); }
  void shutdown() override;

  void _start_clock_sender();
  void _stop_clock_sender();
  // Writes MULTITIME now, when TIME is shown and a reader exists (the settings view calls it
  // after a clock switch changed).
  void _send_clock_time();
  void _fetch_sun_times();

  bool running() const { return _clock_timer != nullptr; }
  QString _last_sunrise = QStringLiteral("--");
  QString _last_sunset = QStringLiteral("--");

 public slots:
  void _on_sun_times(const QString& sunrise, const QString& sunset);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<QTimer> _clock_timer;
  QPointer<SunTimeFetcher> _sun_fetcher;
  FetchThreads _fetches;
};

}  // namespace ostrel
