#include "core/child_process.h"

#include "core/off_gui.h"

#include <QElapsedTimer>

#include <algorithm>

namespace ostrel {

bool _wait_child(QProcess& process, int timeout_ms, const std::function<bool()>& keep_going) {
  constexpr int kSliceMs = 25;
  QElapsedTimer clock;
  clock.start();
  auto wanted = [&] { return !_off_gui_stopping() && !_current_work_cancelled() && (!keep_going || keep_going()); };
  while (process.state() != QProcess::NotRunning) {
    const qint64 left = timeout_ms - clock.elapsed();
    if (left <= 0 || !wanted()) break;
    const int slice = static_cast<int>(std::min<qint64>(kSliceMs, left));
    if (process.state() == QProcess::Starting) {
      if (!process.waitForStarted(slice) && process.state() == QProcess::NotRunning) return false;
    } else if (process.waitForFinished(slice)) {
      return true;
    }
  }
  if (process.state() == QProcess::NotRunning) return process.error() != QProcess::FailedToStart;
  process.kill();
  process.waitForFinished(1000);
  return false;
}

}  // namespace ostrel
