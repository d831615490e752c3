// From a button press handed to the executor to the first key event arriving back from the X
// server in a focused window. Run on a private X server:
//   tests/support/run-x11.sh build/bench/bench_macro_press
#include "core/file_config.h"
#include "core/settings.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace ostrel;
using clock_type = std::chrono::steady_clock;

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

  const int runs = 60;
  std::vector<double> ms;
  for (int i = 0; i < runs + 5; ++i) {
    probe.seen = false;
    const auto t0 = clock_type::now();
    exec.execute(0, true);
    QElapsedTimer guard;
    guard.start();
    while (!probe.seen && guard.elapsed() < 2000) app.processEvents(QEventLoop::AllEvents, 1);
    if (!probe.seen) {
      std::fprintf(stderr, "no key event arrived\n");
      return 1;
    }
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(probe.at - t0).count());
    QTest::qWait(60);  // let the key release and the runner end
    edit.clear();
  }
  std::sort(ms.begin(), ms.end());
  std::printf("execute(button, true) -> first key event in the window, %d runs\n", runs);
  std::printf("  median %.2f ms, p95 %.2f ms, max %.2f ms (goal: under 5 ms)\n", ms[ms.size() / 2],
              ms[size_t(ms.size() * 0.95)], ms.back());
  return 0;
}
