// Lines per second through the line parser on one core, over a mix of lines like a busy
// deck sends (slider moves dominate). Goal: at least 5 million lines per second.
#include "bench_goals.h"
#include "device/cdc_reader.h"
#include "device/device_line_parser.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <cstdio>

using namespace ostrel;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  CDCReader reader(QStringLiteral("/bench/no-port"));
  int sink = 0;
  // A connected slider handler, as in the program (the others stay unconnected).
  QObject::connect(&reader, &CDCReader::slider_changed, [&](int s, int p) { sink += s + p; });
  const QStringList mix = {
      "SLIDER,1,50", "SLIDER,2,51", "SLIDER,3,52", "SLIDER,4,53", "SLIDER,1,54", "SLIDER,2,55",
      "SLIDER:1:100", "SLIDER:2:64", "MACRO:3:ON", "MACRO:3:OFF", "MACRO,2", "PONG", "PONG",
      "STATE,PAGE,home", "STATE,WIDGET,clock", "SPOT_PLAYPAUSE", "SPOT_SEEK,42",
      "SPOT_BROWSE,playlists,20", "WEVENT,w1,btn,press", "HA_BRIGHT,1,80", "HA_COLOR,2,FF8000",
      "OBS_VOL,3,-12", "MASTER_VOL,40", "STATE,MASTER_MUTE,0", "METER_EN,1", "WLIST,clock,3",
      "VER,1.4.0", "CAL_RAW,100,200", "UNKNOWN_LINE,1,2", "SLIDER,1,101", "STATS_SUB,2",
      "PAGE_LEFT"};
  const long long rounds = argc > 1 ? atoll(argv[1]) : 400000;
  QElapsedTimer t;
  // Warm-up.
  for (int i = 0; i < 10000; ++i)
    for (const QString& l : mix) _parse_device_line(reader, l);
  // One run's throughput, which a busy moment of the machine can lower: the best of a few runs.
  bench::Goals goals;
  goals.at_least_best_of(
      "_parse_device_line throughput",
      [&] {
        t.start();
        for (long long i = 0; i < rounds; ++i)
          for (const QString& l : mix) _parse_device_line(reader, l);
        const double secs = t.nsecsElapsed() / 1e9;
        const double lines = double(rounds) * mix.size();
        std::printf("_parse_device_line: %.0f lines in %.3f s = %.2f million lines/s [sink %d]\n", lines, secs,
                    lines / secs / 1e6, sink);
        return lines / secs / 1e6;
      },
      5, "M lines/s");
  return goals.finish();
}
