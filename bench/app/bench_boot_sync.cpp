// From the deck's "DEV_TYPE,R5K" to its "READY": the window against a fake deck on a
// pseudo-terminal, with production intervals. The boot sync starts 500 ms after the device
// type and is then paced by the command queue; what is left over is the program's own cost.
#include "bench_goals.h"
#include "session/command_queue.h"
#include "app/main_window.h"
#include "core/file_config.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using namespace ostrel;

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  test::TestEnv env;  // private HOME: never the user's configuration
  QApplication app(argc, argv);
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  {
    // The queue alone, writing nowhere: what the chain of single-shot timers costs.
    QElapsedTimer t;
    int written = 0;
    CommandQueue q([&](const QString&) { ++written; return true; });
    QStringList lines;
    for (int k = 0; k < 44; ++k) lines << QStringLiteral("MCSET 0 0 0 FFFFFFFF ;\n");
    t.start();
    q._send_command_queue(lines);
    QEventLoop loop;
    QObject::connect(&q, &CommandQueue::list_sent, &loop, &QEventLoop::quit);
    loop.exec();
    std::printf("queue alone: 44 lines in %lld ms (planned waits %d ms)\n", static_cast<long long>(t.elapsed()),
                43 * 5);
  }
  // The median overhead beyond the planned waits of `runs` connections, NaN when one failed.
  const auto measure = [&]() -> double {
    std::vector<double> overhead_ms, total_ms;
    for (int run = 0; run < runs; ++run) {
      test::FakeDeck deck;
      if (!deck.start()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return NAN;
      }
      QSettings settings(env.settings_file(), QSettings::IniFormat);
      settings.setValue("setup_complete", true);
      settings.setValue("selected_port", deck.path());
      MainWindowOptions o;
      o.start_monitoring_ms = 0;
      auto w = std::make_unique<MainWindow>(&settings, nullptr, o);
      // Wait in a plain event loop: a polling wait that sleeps between passes would delay the
      // queue's own timers and be measured as the program's cost.
      {
        QEventLoop loop;
        deck.set_line_hook([&loop](const test::FakeDeck::Line& l) {
          if (l.text == "READY") QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        });
        QTimer::singleShot(15000, &loop, &QEventLoop::quit);
        loop.exec();
        deck.set_line_hook({});
      }
      if (deck.count("READY") == 0) {
        std::fprintf(stderr, "no READY\n");
        return NAN;
      }
      double t_type = -1, t_ready = -1, t_first = -1;
      QStringList sent;
      for (const auto& l : deck.lines()) {
        if (l.text == "DEV_TYPE" && t_type < 0) t_type = l.t;
        if (t_type >= 0 && l.text != "DEV_TYPE" && l.text != "PING" && t_ready < 0) sent << l.text;
        if (l.text == "READY") t_ready = l.t;
        if (l.text == "LABEL,1,Master" && t_first < 0) t_first = l.t;
      }
      double waits = w->session()->intervals().boot_sync_ms;
      for (int k = 0; k + 1 < sent.size(); ++k) waits += CommandQueue::_line_delay_ms(sent.at(k));
      const double total = (t_ready - t_type) * 1000.0;
      total_ms.push_back(total);
      overhead_ms.push_back(total - waits);
      std::printf("run %2d: %d lines, DEV_TYPE->READY %.1f ms (to the first line %.1f ms), planned waits %.0f ms, "
                  "overhead %.1f ms\n",
                  run + 1, int(sent.size()), total, (t_first - t_type) * 1000.0, waits, total - waits);
      w.reset();
    }
    std::sort(overhead_ms.begin(), overhead_ms.end());
    std::printf("overhead beyond the planned waits: min %.1f ms, median %.1f ms, max %.1f ms\n", overhead_ms.front(),
                overhead_ms[overhead_ms.size() / 2], overhead_ms.back());
    return overhead_ms[overhead_ms.size() / 2];
  };
  bench::Goals goals;
  const double empty = measure();
  if (std::isnan(empty)) return 1;
  goals.at_most("boot sync overhead beyond the planned waits, median", empty, 20, "ms");
  // Every macro button labelled with 100 KB of text: a label is cut to what the deck takes, so
  // the deck is greeted as soon (sent whole, the governor held READY back by seconds).
  Json labels = Json::object();
  for (int g = 0; g < 24; ++g) labels["mac_label_" + std::to_string(g)] = std::string(100 * 1024, 'L');
  _mac_set_many(labels);
  std::printf("24 macro labels of 100 KB:\n");
  const double long_labels = measure();
  if (std::isnan(long_labels)) return 1;
  // Held to the empty stores' own figure: what the labels add is the program's cost.
  goals.at_most("what 24 labels of 100 KB add to the boot sync, median", std::max(0.0, long_labels - empty), 20, "ms");
  return goals.finish();
}
