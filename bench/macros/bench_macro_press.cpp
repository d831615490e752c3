// From a button press handed to the executor to the first key event arriving back from the X
// server in a focused window, alone in its macros folder and beside two thousand recordings
// (158 MB); then, in the built program on the fake deck, from the press line written to the
// deck's end of the link to the start of a run-command step's program, with the small folder
// and again with the large one (single presses, and three in a row).
// Run on a private X server:
//   tests/support/run-x11.sh build/bench/bench_macro_press
#include "bench_goals.h"
#include "core/file_config.h"
#include "core/settings.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace ostrel;
using clock_type = std::chrono::steady_clock;

// Recordings beside the pressed macro in the large folder (79 KB each, 158 MB in all).
constexpr int kRecordings = 2000;

namespace {
class FirstKey : public QObject {
 public:
  bool seen = false;
  clock_type::time_point at;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress && !seen) {
      seen = true;
      at = clock_type::now();
    }
    return false;
  }
};
}  // namespace

int main(int argc, char** argv) {
  test::TestEnv env;  // private HOME and configuration
  QApplication app(argc, argv);
  QLineEdit edit;
  edit.show();
  edit.activateWindow();
  if (!QTest::qWaitForWindowActive(&edit, 5000)) {
    std::fprintf(stderr, "no active window (run under an X server)\n");
    return 1;
  }
  FirstKey probe;
  edit.installEventFilter(&probe);

  MacroConfigManager mgr;
  MacroRecord rec = {{"id", "bench"}, {"name", "Bench"},
                     {"steps", Json::array({Json{{"type", "keyboard"}, {"keys", {"a"}}}})}};
  mgr.save_macro(rec);
  _mac_set("mac_action_0", "macro:bench");
  auto settings = open_settings();
  MacroExecutor exec(nullptr, settings.get(), &mgr);

  // One press of button 0: how long until its first key event arrived, and how long the press
  // itself held this (the window's) thread; false when no key came within `wait_ms`.
  const auto press = [&](int wait_ms, double* first_key_ms, double* held_ms) {
    probe.seen = false;
    const auto t0 = clock_type::now();
    exec.execute(0, true);
    const auto t_call = clock_type::now();
    QElapsedTimer guard;
    guard.start();
    while (!probe.seen && guard.elapsed() < wait_ms) app.processEvents(QEventLoop::AllEvents, 1);
    if (!probe.seen) return false;
    *first_key_ms = std::chrono::duration<double, std::milli>(probe.at - t0).count();
    *held_ms = std::chrono::duration<double, std::milli>(t_call - t0).count();
    QTest::qWait(60);  // let the key release and the runner end
    edit.clear();
    return true;
  };
  // `runs` presses after five to warm up.
  const int runs = 60;
  const auto presses = [&](std::vector<double>* first_key, std::vector<double>* held) {
    for (int i = 0; i < runs + 5; ++i) {
      double key = 0, call = 0;
      if (!press(5000, &key, &call)) {
        std::fprintf(stderr, "press %d: no key event arrived within 5 s\n", i);
        continue;
      }
      if (i < 5) continue;
      first_key->push_back(key);
      held->push_back(call);
    }
  };
  std::vector<double> ms, call_ms;
  presses(&ms, &call_ms);
  // Prints the spread and returns the median.
  auto report = [](const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%s\n  median %.2f ms, p95 %.2f ms, max %.2f ms\n", what, v[v.size() / 2], v[size_t(v.size() * 0.95)],
                v.back());
    return v[v.size() / 2];
  };
  bench::Goals goals;
  if (ms.empty()) {
    goals.not_measured("press to the first key event (no key event arrived)");
    return goals.finish();
  }
  std::printf("%d presses measured\n", int(ms.size()));
  goals.at_most("press to the first key event in the window, median",
                report("execute(button, true) -> first key event in the window", ms), 5, "ms");
  report("execute(button, true) itself (slot, load, prime, runner start)", call_ms);

  // Two thousand recordings beside the pressed macro, 79 KB each: a press reads its own macro,
  // never the folder, and holds the window's thread no longer than the press's goal.
  std::vector<double> big_ms, big_call_ms;
  {
    Json timeline = Json::array();
    for (int i = 0; i < 4600; ++i) timeline.push_back(Json::array({10 * i, i % 2 ? "ku" : "kd", "a"}));
    const QDir dir(mgr._dir);
    qint64 bytes = 0;
    for (int i = 0; i < kRecordings; ++i) {
      const std::string id = QStringLiteral("rec%1").arg(i, 4, 10, QLatin1Char('0')).toStdString();
      const Json rec = {{"id", id}, {"name", "Recording " + id},
                        {"steps", Json::array({Json{{"type", "raw_replay"}, {"timeline", timeline}}})}};
      const QByteArray text = QByteArray::fromStdString(rec.dump());
      QFile f(dir.filePath(QString::fromStdString(id) + ".json"));
      if (f.open(QIODevice::WriteOnly)) bytes += f.write(text);
    }
    std::printf("%d recordings beside the pressed macro, %.0f MB\n", kRecordings, bytes / 1e6);
    // A press while the folder's new files are not yet in the index: read off the window's
    // thread (the first one reads the folder there, as the program does at its start).
    double key = 0, call = 0;
    if (press(30000, &key, &call))
      std::printf("a press while the index reads the folder: the window's thread held %.2f ms, first key after %.0f ms\n",
                  call, key);
    presses(&big_ms, &big_call_ms);
  }
  if (big_ms.empty()) {
    goals.not_measured("beside 2,000 recordings: press to the first key event");
  } else {
    goals.at_most("beside 2,000 recordings: press to the first key event in the window, median",
                  report("beside 2,000 recordings: execute(button, true) -> first key event", big_ms), 5, "ms");
    goals.at_most("beside 2,000 recordings: the window's thread held by the press, median",
                  report("beside 2,000 recordings: execute(button, true) itself", big_call_ms), 5, "ms");
  }

  // Timeline replay: 40 taps 25 ms apart, judged by the X server's time stamps.
  std::vector<ulong> stamps;
  struct Stamps : QObject {
    std::vector<ulong>* out;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::KeyPress) out->push_back(static_cast<QKeyEvent*>(e)->timestamp());
      return false;
    }
  } stamp_filter;
  stamp_filter.out = &stamps;
  edit.removeEventFilter(&probe);
  edit.installEventFilter(&stamp_filter);
  Json timeline = Json::array();
  for (int i = 0; i < 40; ++i) {
    timeline.push_back(Json::array({500 + 25 * i, "kd", "k"}));
    timeline.push_back(Json::array({505 + 25 * i, "ku", "k"}));
  }
  MacroRecord replay = {{"id", "replay"}, {"steps", Json::array({Json{{"type", "raw_replay"}, {"timeline", timeline}}})}};
  mgr.save_macro(replay);
  _mac_set("mac_action_1", "macro:replay");
  exec.execute(1, true);
  QElapsedTimer guard;
  guard.start();
  while (stamps.size() < 40 && guard.elapsed() < 5000) app.processEvents(QEventLoop::AllEvents, 5);
  std::vector<double> err;
  for (size_t i = 1; i < stamps.size(); ++i) err.push_back(std::abs(double(long(stamps[i]) - long(stamps[0])) - 25.0 * i));
  if (err.empty()) return 1;
  report("timeline replay: offset error of each event against its recorded offset", err);

  // The built program: "MACRO:2:ON" from the deck to the execve of the step's command (a
  // static program that notes the monotonic clock first thing).
  const QString exec_probe = QDir(test::build_dir()).filePath("bench/helpers/bench_exec_probe");
  const QString stamps_file = QDir(env.home()).filePath("exec_stamps");
  MacroRecord run = {{"id", "run"}, {"name", "Run"},
                     {"steps", Json::array({Json{{"type", "run_command"},
                                                 {"command", (exec_probe + " " + stamps_file).toStdString()}}})}};
  mgr.save_macro(run);
  _mac_set("mac_action_1", "macro:run");
  // The built program on the fake deck: single presses, then three in a row (each pair of
  // lines sent back to back), each to the execve of its run-command step. With the recordings
  // moved aside first (the small folder), then with them.
  const QString aside = QDir(env.home()).filePath("recordings-aside");
  QDir().mkpath(aside);
  const auto move_recordings = [&](const QString& from, const QString& to) {
    for (int i = 0; i < kRecordings; ++i) {
      const QString name = QStringLiteral("rec%1.json").arg(i, 4, 10, QLatin1Char('0'));
      QFile::rename(QDir(from).filePath(name), QDir(to).filePath(name));
    }
  };
  move_recordings(mgr._dir, aside);
  const auto read_stamps = [&] {
    QFile f(stamps_file);
    std::vector<long long> v;
    if (f.open(QIODevice::ReadOnly))
      for (const QByteArray& line : f.readAll().split('\n'))
        if (!line.isEmpty()) v.push_back(line.toLongLong());
    return v;
  };
  const auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
  };
  for (const bool large : {false, true}) {
    if (large) move_recordings(aside, mgr._dir);
    const std::string folder = large ? "beside 2,000 recordings" : "small folder";
    test::FakeDeck deck;
    if (!deck.start()) return 1;
    test::AppProcess program;
    if (!program.start({{"setup_complete", "true"}, {"selected_port", deck.path()}})) return 1;
    if (!deck.wait_for_line("READY", 30000)) {
      std::fprintf(stderr, "the program did not finish its boot sync\n");
      return 1;
    }
    QTest::qWait(3000);  // past the start's own work
    std::vector<double> exec_ms, third_ms;
    for (int i = 0; i < 45; ++i) {
      const size_t before = read_stamps().size();
      const long long t0 = now_ns();
      deck.send_line("MACRO:2:ON");
      deck.send_line("MACRO:2:OFF");
      QElapsedTimer wait;
      wait.start();
      std::vector<long long> v;
      while ((v = read_stamps()).size() <= before && wait.elapsed() < 5000) QTest::qWait(5);
      if (v.size() <= before) {
        std::fprintf(stderr, "press %d: the command did not start within 5 s\n", i);
        continue;
      }
      if (i >= 5) exec_ms.push_back((v[before] - t0) / 1e6);
      QTest::qWait(150);
    }
    for (int i = 0; i < 12; ++i) {
      const size_t before = read_stamps().size();
      const long long t0 = now_ns();
      for (int k = 0; k < 3; ++k) {
        deck.send_line("MACRO:2:ON");
        deck.send_line("MACRO:2:OFF");
      }
      QElapsedTimer wait;
      wait.start();
      std::vector<long long> v;
      while ((v = read_stamps()).size() < before + 3 && wait.elapsed() < 10000) QTest::qWait(5);
      if (v.size() < before + 3) {
        std::fprintf(stderr, "three presses %d: the commands did not all start within 10 s\n", i);
        continue;
      }
      if (i >= 2) third_ms.push_back((v[before + 2] - t0) / 1e6);
      QTest::qWait(300);
    }
    program.stop();
    if (exec_ms.empty() || third_ms.empty()) {
      goals.not_measured("built program, " + folder + ": press line to the execve of the run-command step");
      continue;
    }
    goals.at_most("built program, " + folder + ": press line on the deck to the execve of the run-command step, median",
                  report(("built program, " + folder + ": press line on the deck -> execve of the run-command step").c_str(),
                         exec_ms),
                  5, "ms");
    goals.at_most("built program, " + folder + ": three presses in a row, the third's execve, median",
                  report(("built program, " + folder + ": three presses in a row -> the third's execve").c_str(), third_ms),
                  3 * 5, "ms");
  }
  return goals.finish();
}
