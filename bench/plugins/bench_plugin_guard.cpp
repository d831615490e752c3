// The capability guard's audit hook on the events it does not gate (a file open, an import of
// an ordinary module), measured as the interpreter's audit call with the hook in place against
// the same call before any hook was added; and the custom-widget pacer's throughput against
// the fake deck, as the mean spacing of the lines the deck received against 35 ms.
#include <Python.h>

#include "core/paths.h"
#include "device/cdc_reader.h"
#include "plugins/capability_guard.h"
#include "plugins/python_runtime.h"
#include "plugins/widget_bridge.h"
#include "support/fake_deck.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

// Median nanoseconds per audit call of `event` over rounds of 20,000 calls.
double ns_per_event(const char* event) {
  std::vector<double> rounds;
  py::Gil gil;
  PyObject* name = PyUnicode_FromString("/tmp/some/file.txt");
  PyObject* mode = PyUnicode_FromString("r");
  for (int r = 0; r < 15; ++r) {
    const auto t = Clock::now();
    for (int i = 0; i < 20000; ++i) {
      if (PySys_Audit(event, "(OOi)", name, mode, 0) < 0) PyErr_Clear();
    }
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / 20000.0);
  }
  Py_DECREF(name);
  Py_DECREF(mode);
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTemporaryDir home;
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config"));
  _reset_paths_for_tests();

  if (!py::ensure_started()) return 1;
  const double open_before = ns_per_event("open"), import_before = ns_per_event("import");
  _PluginCapabilityGuard guard;
  guard.install();
  if (!guard.installed()) return 1;
  const double open_after = ns_per_event("open"), import_after = ns_per_event("import");
  std::printf("audit call for \"open\": %.0f ns without a hook, %.0f ns with the guard (goal: hook < 1000 ns)\n",
              open_before, open_after);
  std::printf("audit call for \"import\" of an ordinary module: %.0f ns without, %.0f ns with the guard\n",
              import_before, import_after);

  test::FakeDeck deck;
  if (!deck.start()) return 1;
  auto reader = std::make_shared<CDCReader>(deck.path());
  reader->start();
  if (!deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000)) return 1;
  QThread::msleep(300);
  deck.clear_records();
  WidgetBridge bridge([reader] { return reader; }, [] { return nullptr; });
  const int n = 300;
  for (int i = 0; i < n; ++i) bridge._send_wdata(QStringLiteral("WDATA,bench.v,%1\n").arg(i));
  if (!deck.wait_for_line(QStringLiteral("WDATA,bench.v,%1").arg(n - 1), 60000)) return 1;
  const auto lines = deck.lines();
  std::vector<double> t;
  for (const auto& l : lines)
    if (l.text.startsWith(QLatin1String("WDATA,bench.v,"))) t.push_back(l.t);
  const double mean_ms = (t.back() - t.front()) / (t.size() - 1) * 1000.0;
  std::printf("pacer: %zu lines, mean spacing %.3f ms = %.2f %% over 35 ms (goal: within 2 %%)\n", t.size(), mean_ms,
              (mean_ms / 35.0 - 1.0) * 100.0);
  bridge.quitting();
  reader->requestInterruption();
  reader->quit();
  reader->wait(5000);
  py::shutdown();
  return 0;
}
