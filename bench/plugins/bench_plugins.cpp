// Plugins at start-up and on the slider road: the program's plugin start (the trust gate, the
// capability guard with everything it sets up in the interpreter, the interpreter's start and
// the loading of ten small, already trusted packages), measured in fresh processes; and one
// handle_slider_value call from C++ into Python.
#include "bench_goals.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/plugin_startup.h"
#include "core/settings.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

// Creates the missing parent folders first, so a caller can name a file inside a package folder
// that does not exist yet. An existing file is replaced whole.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
}

// Lays down n package folders and then one trust store that lists them all, so the children's
// trust gate meets packages already accepted. The home must be set before this, since
// PLUGINS_DIR() and TrustCache::path() decide where the files land.
void make_packages(int n) {
  Json trusted = Json::object();
  for (int i = 0; i < n; ++i) {
    const QString dir = PLUGINS_DIR() + QStringLiteral("/pkg%1").arg(i);
    write(dir + "/plugin.json", QStringLiteral(R"({"manifest": 1, "id": "bench%1", "name": "Bench %1",
                                                  "version": "1.0.0", "entry": "main.py"})")
                                    .arg(i)
                                    .toUtf8());
    write(dir + "/main.py", QStringLiteral("import json, os\n"
                                           "class Bench%1(OstrelPlugin):\n"
                                           "    def get_slider_mode(self):\n"
                                           "        return ('bench_mode_%1', 'Bench %1')\n"
                                           "    def handle_slider_value(self, index, value, fraction):\n"
                                           "        self.last = value\n")
                                .arg(i)
                                .toUtf8());
    // The package's digest is the key of its trust entry, so it is taken only once both files are
    // on disk.
    trusted[_plugin_package_digest(dir)->toStdString()] = {{"name", "bench"}, {"trusted_at", "2024-01-01T00:00:00"}};
  }
  write(TrustCache::path(), QByteArray::fromStdString(trusted.dump(2)));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// One start as the program makes it: gate, guard, interpreter, ten packages. Prints the
// milliseconds.
int child() {
  auto settings = open_settings();
  _install_python_plugins();
  // The clock starts after the settings are open and the Python plugins installed, so neither
  // counts towards the start figure.
  const auto t0 = Clock::now();
  _start_plugins(*_plugin_startup(), *settings);
  const double total = ms_since(t0);
  // A start that loaded fewer packages would look faster than it is, so it fails here and the
  // parent gives up the whole benchmark.
  if (PluginRegistry::instance().plugins().size() != 10) {
    std::fprintf(stderr, "expected 10 plugins, got %zu\n", PluginRegistry::instance().plugins().size());
    return 1;
  }
  // The parent reads standard output by position: this total is the first line, the two call
  // figures are the second. Anything else printed before them would be taken for a figure.
  std::printf("%.3f\n", total);

  // The slider road's call into Python.
  auto plugin = PluginRegistry::instance().get_slider_plugin("bench_mode_0");
  auto* hooks = dynamic_cast<SliderModeHooks*>(plugin.get());
  std::vector<double> us;
  for (int round = 0; round < 200; ++round) {
    const auto t = Clock::now();
    // A hundred calls share one pair of clock reads, which keeps the clock's cost out of the
    // per-call figure. Here i stays below 101, so i = 50 sends value 50 and fraction 0.5.
    for (int i = 0; i < 100; ++i) hooks->handle_slider_value(0, i % 101, (i % 101) / 100.0);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / 100.0);
  }
  std::sort(us.begin(), us.end());
  std::printf("%.3f %.3f\n", us[us.size() / 2], us[us.size() * 95 / 100]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The child branches off before a home is made: it inherits HOME and XDG_CONFIG_HOME from the
  // parent and so finds the packages written there.
  if (argc > 1 && QString::fromLocal8Bit(argv[1]) == "--child") return child();

  QTemporaryDir home;
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + "/.config"));
  // Comes after the environment is changed and before make_packages asks for any path.
  _reset_paths_for_tests();
  make_packages(10);

  std::vector<double> starts, calls, calls95;
  for (int run = 0; run < 7; ++run) {
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), {"--child"});
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
      std::fprintf(stderr, "child run failed: %s\n", p.readAllStandardError().constData());
      return 1;
    }
    const QStringList out = QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    starts.push_back(out.value(0).toDouble());
    const QStringList c = out.value(1).split(' ');
    calls.push_back(c.value(0).toDouble());
    calls95.push_back(c.value(1).toDouble());
  }
  std::sort(starts.begin(), starts.end());
  std::sort(calls.begin(), calls.end());
  std::sort(calls95.begin(), calls95.end());
  std::printf("gate + guard + interpreter start + ten packages: median %.1f ms (min %.1f, max %.1f)\n",
              starts[starts.size() / 2], starts.front(), starts.back());
  // This p95 is the median of the seven children's own p95 values, not a percentile over all calls
  // together.
  std::printf("handle_slider_value from C++: median %.2f us, p95 %.2f us\n", calls[calls.size() / 2],
              calls95[calls95.size() / 2]);
  bench::Goals goals;
  goals.at_most("gate, guard, interpreter start and ten packages, median", starts[starts.size() / 2], 300, "ms");
  goals.at_most("handle_slider_value from C++, median", calls[calls.size() / 2], 50, "us");
  return goals.finish();
}
