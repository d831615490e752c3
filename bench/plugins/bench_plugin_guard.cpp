// The capability guard's audit hook on the events it does not gate (a file open, an import of
// an ordinary module), measured as the interpreter's audit call with the hook in place against
// the same call before any hook was added; a Qt method called on a package's own object, with
// and without the guard; and the custom-widget pacer's throughput against
// the fake deck, as the mean spacing of the lines the deck received against 35 ms.
#include "bench_goals.h"
#include <Python.h>

#include "core/paths.h"
#include "device/cdc_reader.h"
#include "plugins/capability_guard.h"
#include "plugins/python_runtime.h"
#include "plugins/wdata_pacer.h"
#include "plugins/widget_bridge.h"
#include "support/fake_deck.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdio>
#include <vector>

#include <fcntl.h>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

// Median nanoseconds per audit call of `event` over rounds of 20,000 calls, with a file name,
// a mode and open flags as "open" carries them (a read unless told otherwise).
double ns_per_event(const char* event, const char* path = "/tmp/some/file.txt", const char* mode_text = "r",
                    int flags = 0) {
  std::vector<double> rounds;
  py::Gil gil;
  PyObject* name = PyUnicode_FromString(path);
  PyObject* mode = PyUnicode_FromString(mode_text);
  for (int r = 0; r < 15; ++r) {
    const auto t = Clock::now();
    for (int i = 0; i < 20000; ++i) {
      if (PySys_Audit(event, "(OOi)", name, mode, flags) < 0) PyErr_Clear();
    }
    rounds.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t).count() / 20000.0);
  }
  Py_DECREF(name);
  Py_DECREF(mode);
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

// Median nanoseconds per call of a Qt method on an object Python code made (a label's setText,
// and its text), over rounds of 20,000 calls.
std::pair<double, double> ns_per_qt_call() {
  py::Gil gil;
  static const char kSource[] =
      "from time import perf_counter_ns\n"
      "from PyQt5.QtWidgets import QLabel\n"
      "def rounds(name, arg):\n"
      "    label = QLabel()\n"
      "    call = getattr(label, name)\n"
      "    out = []\n"
      "    for r in range(15):\n"
      "        t = perf_counter_ns()\n"
      "        for i in range(20000):\n"
      "            call(*arg)\n"
      "        out.append((perf_counter_ns() - t) / 20000)\n"
      "    return sorted(out)[len(out) // 2]\n"
      "result = (rounds('setText', ('x',)), rounds('text', ()))\n";
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* r = PyRun_String(kSource, Py_file_input, globals, globals);
  std::pair<double, double> out{-1, -1};
  PyObject* result = r ? PyDict_GetItemString(globals, "result") : nullptr;
  if (result && PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 2)
    out = {PyFloat_AsDouble(PyTuple_GET_ITEM(result, 0)), PyFloat_AsDouble(PyTuple_GET_ITEM(result, 1))};
  if (PyErr_Occurred()) PyErr_Print();
  Py_XDECREF(r);
  Py_DECREF(globals);
  return out;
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
  const auto qt_before = ns_per_qt_call();
  _PluginCapabilityGuard guard;
  guard.install();
  if (!guard.installed()) return 1;
  const double open_after = ns_per_event("open"), import_after = ns_per_event("import");
  // Every PyQt5 method call is looked at: a package's own label, by the package.
  std::pair<double, double> qt_after;
  {
    py::Gil gil;
    PackageMark mark(QStringLiteral("bench_package"));
    qt_after = ns_per_qt_call();
  }
  std::printf("a Qt method on an object of the package's own, by the package: setText %.0f ns (%.0f ns without the "
              "guard), text %.0f ns (%.0f ns)\n",
              qt_after.first, qt_before.first, qt_after.second, qt_before.second);
  std::printf("audit call for \"open\": %.0f ns without a hook, %.0f ns with the guard\n", open_before, open_after);
  bench::Goals goals;
  goals.at_most("an audit event the guard does not gate (\"open\"), hook in place", open_after, 1000, "ns");
  std::printf("audit call for \"import\" of an ordinary module: %.0f ns without, %.0f ns with the guard\n",
              import_before, import_after);
  // A file opened for writing through Python is looked at more closely, whoever opens it (the
  // host changes its own files from C++): the path is followed to what it names, one lstat a
  // part.
  QDir().mkpath(home.path() + "/data/deeper");
  const QByteArray elsewhere = QFile::encodeName(home.path() + "/data/deeper/file.txt");
  const int write_flags = O_WRONLY | O_CREAT | O_TRUNC;
  const double write_host = ns_per_event("open", elsewhere.constData(), "w", write_flags);
  double write_package = 0;
  {
    py::Gil gil;
    PackageMark mark(QStringLiteral("bench_package"));
    write_package = ns_per_event("open", elsewhere.constData(), "w", write_flags);
  }
  std::printf("audit call for \"open\" for writing a file elsewhere (%d path parts): %.0f ns with no package behind "
              "it, %.0f ns by a package\n",
              static_cast<int>(elsewhere.count('/')), write_host, write_package);
  // A file a package opens for reading is followed too: the program's stores and settings are
  // not its to read.
  double read_package = 0;
  {
    py::Gil gil;
    PackageMark mark(QStringLiteral("bench_package"));
    read_package = ns_per_event("open", elsewhere.constData(), "r", 0);
  }
  std::printf("audit call for \"open\" for reading a file elsewhere (%d path parts) by a package: %.0f ns\n",
              static_cast<int>(elsewhere.count('/')), read_package);

  test::FakeDeck deck;
  if (!deck.start()) return 1;
  auto reader = std::make_shared<CDCReader>(deck.path());
  reader->start();
  if (!deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000)) return 1;
  QThread::msleep(300);
  deck.clear_records();
  WidgetBridge bridge([reader] { return reader; }, [] { return nullptr; });
  // A live deck talks (its pings, slider moves); a deck silent for 1.5 s makes the reader's
  // governor add 40 ms before each write. Both are measured.
  auto run = [&](const QString& tag, bool chatty) -> double {
    std::atomic<bool> done{false};
    std::thread talker([&] {
      while (chatty && !done) {
        deck.send_line(QStringLiteral("PING"));
        QThread::msleep(500);
      }
    });
    const int n = 200;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) bridge._send_wdata(QStringLiteral("WDATA,%1.v,%2\n").arg(tag).arg(i));
    const bool ok = deck.wait_for_line(QStringLiteral("WDATA,%1.v,%2").arg(tag).arg(n - 1), 60000);
    (void)t0;
    done = true;
    talker.join();
    if (!ok) return -1;
    std::vector<double> t;
    for (const auto& l : deck.lines())
      if (l.text.startsWith(QStringLiteral("WDATA,%1.v,").arg(tag))) t.push_back(l.t);
    return (t.back() - t.front()) / (t.size() - 1) * 1000.0;
  };
  // The pacer alone, its writes timed at the writer: what the machine's wake-ups cost.
  auto pacer_alone_ms = [] {
    std::vector<Clock::time_point> at;
    std::mutex at_m;
    {
      WDataPacer alone([&](const QString&) {
        std::lock_guard<std::mutex> l(at_m);
        at.push_back(Clock::now());
      });
      alone.start();
      for (int i = 0; i < 100; ++i) alone.put(QString::number(i));
      while (true) {
        QThread::msleep(50);
        std::lock_guard<std::mutex> l(at_m);
        if (at.size() == 100) break;
      }
    }
    return std::chrono::duration<double, std::milli>(at.back() - at.front()).count() / 99.0;
  };
  // The pacer's own wake-ups are the machine's; what the road to the deck adds is judged. Both
  // spacings are means of one run, which a busy moment of the machine can move: the best of a
  // few runs.
  int round = 0;
  bool delivered = true;
  goals.at_most_best_of(
      "pacer to a deck that talks, spacing beyond the pacer alone",
      [&] {
        const double chatty = run(QStringLiteral("live%1").arg(round++), true);
        if (chatty < 0) {
          delivered = false;
          return static_cast<double>(NAN);
        }
        const double alone_ms = pacer_alone_ms();
        std::printf("pacer alone, 100 writes timed at the writer: mean spacing %.3f ms = %+.2f %%\n", alone_ms,
                    (alone_ms / 35.0 - 1.0) * 100.0);
        std::printf("pacer, 200 lines to a deck that talks: mean spacing %.3f ms = %+.2f %% against 35 ms\n", chatty,
                    (chatty / 35.0 - 1.0) * 100.0);
        return std::fabs(chatty / alone_ms - 1.0) * 100.0;
      },
      2, "%");
  QThread::msleep(2000);  // the deck falls silent
  const double silent = run(QStringLiteral("quiet"), false);
  if (!delivered || silent < 0) return 1;
  std::printf("pacer, 200 lines to a silent deck: mean spacing %.3f ms (the governor's 40 ms silence rule)\n", silent);
  bridge.quitting();
  reader->requestInterruption();
  reader->quit();
  reader->wait(5000);
  py::shutdown();
  return goals.finish();
}
