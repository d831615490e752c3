#pragma once
// Periods of the built-in feeds; tests shorten them.
#include <QDateTime>

#include <functional>

namespace ostrel {

struct FeedTimings {
  int clock_ms = 15000;          // MULTITIME while the TIME widget shows
  int weather_ms = 900000;       // a weather fetch every 15 minutes
  int weather_first_ms = 1200;   // the first fetch after the WEATHER widget came up
  std::function<QDateTime()> now = &QDateTime::currentDateTime;  // the computer's clock
};

}  // namespace ostrel
