#include "core/child_process.h"

#include "core/off_gui.h"

#include <QElapsedTimer>

#include <algorithm>

namespace ostrel {

namespace {

// What the child wrote that nobody has read yet, on both its channels.
qint64 buffered_output(QProcess& process) {
  const QProcess::ProcessChannel was = process.readChannel();
  process.setReadChannel(QProcess::StandardOutput);
  qint64 n = process.bytesAvailable();
  process.setReadChannel(QProcess::StandardError);
  n += process.bytesAvailable();
  process.setReadChannel(was);
  return n;
}

}  // namespace

bool _wait_child(QProcess& process, int timeout_ms, const std::function<bool()>& keep_going) {
  constexpr int kSliceMs = 25;
  QElapsedTimer clock;
  clock.start();
  auto wanted = [&] { return !_off_gui_stopping() && !_current_work_cancelled() && (!keep_going || keep_going()); };
  bool flooded = false;
  while (process.state() != QProcess::NotRunning) {
    const qint64 left = timeout_ms - clock.elapsed();
    if (left <= 0 || !wanted()) break;
    const int slice = static_cast<int>(std::min<qint64>(kSliceMs, left));
    if (process.state() == QProcess::Starting) {
      if (!process.waitForStarted(slice) && process.state() == QProcess::NotRunning) return false;
      continue;
    }
    // Woken by each piece of output, so what the child writes is judged as it comes.
    process.waitForReadyRead(slice);
    if (buffered_output(process) > kMaxChildOutputBytes) {
      flooded = true;
      break;
    }
  }
  if (process.state() == QProcess::NotRunning)
    return !flooded && process.error() != QProcess::FailedToStart && buffered_output(process) <= kMaxChildOutputBytes;
  process.kill();
  process.waitForFinished(1000);
  return false;
}

}  // namespace ostrel
