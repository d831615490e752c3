// Start of the process to the main window shown. The bench starts itself again as a child
// (with "--child"), which runs the real start-up and prints when the window is shown; the
// parent times from starting the child process to that line.
#include "app/app_main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
    QElapsedTimer since_main;
    since_main.start();
    return ostrel::app_main(1, argv, [&](QWidget*) {
      std::printf("SHOWN %lld\n", static_cast<long long>(since_main.elapsed()));
      std::fflush(stdout);
      QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    });
  }
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
  std::vector<qint64> totals;
  for (int run = 0; run < runs; ++run) {
    QTemporaryDir home;  // a fresh HOME each run: never the user's configuration
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_RUNTIME_DIR", home.path());
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    QProcess child;
    child.setProcessEnvironment(env);
    QElapsedTimer t;
    t.start();
    child.start(QString::fromLocal8Bit(argv[0]), {"--child"});
    qint64 shown = -1, inner = -1;
    while (child.waitForReadyRead(10000)) {
      while (child.canReadLine()) {
        const QByteArray line = child.readLine().trimmed();
        if (line.startsWith("SHOWN ")) {
          shown = t.elapsed();
          inner = line.mid(6).toLongLong();
        }
      }
      if (shown >= 0) break;
    }
    child.waitForFinished(5000);
    if (shown < 0) {
      std::fprintf(stderr, "the window was never shown\n");
      return 1;
    }
    totals.push_back(shown);
    std::printf("run %2d: process start to window shown %lld ms (from main %lld ms)\n", run + 1,
                static_cast<long long>(shown), static_cast<long long>(inner));
  }
  std::sort(totals.begin(), totals.end());
  std::printf("process start to window shown: min %lld ms, median %lld ms, max %lld ms (goal < 300 ms)\n",
              static_cast<long long>(totals.front()), static_cast<long long>(totals[totals.size() / 2]),
              static_cast<long long>(totals.back()));
  return 0;
}
