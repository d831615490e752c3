#pragma once
// Periods of the built-in feeds; tests shorten them.
#include <QDateTime>

#include <functional>

namespace ostrel {

struct FeedTimings {
  int clock_ms = 15000;          // MULTITIME while the TIME widget shows
  int weather_ms = 900000;       // a weather fetch every 15 minutes
  int weather_first_ms = 1200;   // the first fetch after the WEATHER widget came up
  double stats_widget_s = 1.0;       // the STATS widget's sampler
  double stats_page_s = 3.0;         // the Stats page's sampler
  double stats_first_wait_s = 0.5;   // before a sampler's first sample
  double stats_gpu_every_s = 3.0;
  double stats_net_every_s = 10.0;   // network throughput and ping
  double stats_sweep_every_s = 3.0;  // the process sweep
  double ha_poll_s = 2.0;            // Home Assistant states while the SMARTHOME widget shows
  double printer_poll_s = 3.0;       // the printer's status while the PRINTER widget shows
  int stocks_ms = 60000;             // a quote fetch every minute
  int stocks_first_ms = 1200;        // the first fetch after the STOCKS widget came up
  std::function<QDateTime()> now = &QDateTime::currentDateTime;  // the computer's clock
};

}  // namespace ostrel
