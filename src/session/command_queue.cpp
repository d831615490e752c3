#include "session/command_queue.h"

#include "core/log.h"

#include <QThread>

namespace ostrel {

CommandQueue::CommandQueue(LineWriter writer, QObject* parent) : QObject(parent), _writer(std::move(writer)) {
  _timer.setSingleShot(true);
  _timer.setTimerType(Qt::PreciseTimer);
  connect(&_timer, &QTimer::timeout, this, [this] { run_contained([this] { _step(); }, QStringLiteral("command queue")); });
}

int CommandQueue::_line_delay_ms(const QString& line) {
  const bool file = line.contains(QLatin1String("FILE:"));
  if (line.startsWith(QLatin1String("SET_MACRO_ICON,"))) return file ? 50 : 30;
  return file ? 30 : 5;
}

int CommandQueue::_send_command_queue(const QStringList& cmds, const QList<int>& delays_ms) {
  const int gen = ++_cmd_queue_gen;
  if (cmds.isEmpty()) return gen;
  _batches.push_back(Batch{gen, cmds, delays_ms, 0});
  if (!_sending) {
    _sending = true;
    _gap_ns = 0;  // an idle queue writes the first line at once
    _step();
  }
  return gen;
}

int CommandQueue::pending_lines() const {
  int n = 0;
  for (const Batch& b : _batches) n += b.lines.size() - b.next;
  return n;
}

void CommandQueue::clear() {
  _gap_ns = 0;
  _batches.clear();
  _timer.stop();
  _sending = false;
}

void CommandQueue::_step() {
  while (!_batches.empty() && _batches.front().next >= _batches.front().lines.size()) _batches.pop_front();
  if (_batches.empty()) {
    _sending = false;
    return;
  }
  // The event loop wakes timers up to a millisecond late, which over a boot sync of 45 lines
  // adds up: the timer is set a millisecond short and the rest of the pause is slept here,
  // so every pause is still at least the line's delay but hardly longer.
  if (_gap_ns > 0 && _since_write.isValid()) {
    const qint64 left_ns = _gap_ns - _since_write.nsecsElapsed();
    if (left_ns > 0) QThread::usleep(static_cast<unsigned long>((left_ns + 999) / 1000));
  }
  Batch& b = _batches.front();
  const int k = b.next;
  const QString& line = b.lines.at(k);
  if (!_writer || !_writer(line)) {
    const int lost = pending_lines();
    _batches.clear();
    _sending = false;
    emit dropped(lost);
    return;
  }
  _since_write.start();
  b.next = k + 1;
  const int delay = (k < b.delays.size() && b.delays.at(k) >= 0) ? b.delays.at(k) : _line_delay_ms(line);
  _gap_ns = qint64(delay) * 1000000;
  if (b.next >= b.lines.size()) {
    const int gen = b.gen;
    _batches.pop_front();
    emit list_sent(gen);
    if (_batches.empty()) {
      _sending = false;
      return;
    }
  }
  _timer.start(delay > 1 ? delay - 1 : 0);
}

}  // namespace ostrel
