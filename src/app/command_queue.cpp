/*
 * Sends queued lists of lines one at a time, in order, with a pause after a line before the next.
 * A timer drives the steps, and a list added while sending waits behind the earlier ones.
 */
#include "app/command_queue.h"

#include "core/log.h"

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
  Batch& b = _batches.front();
  const int k = b.next;
  const QString& line = b.lines.at(k);
  if (!_writer || !_writer(line)) {
    // The refused line has not been counted as sent yet, so it is part of the loss: 3 of 10 sent
    // reports 7.
    const int lost = pending_lines();
    _batches.clear();
    _sending = false;
    emit dropped(lost);
    return;
  }
  b.next = k + 1;
  // Worked out before the pop below, which destroys the batch that b and line refer to.
  int delay = (k < b.delays.size() && b.delays.at(k) >= 0) ? b.delays.at(k) : _line_delay_ms(line);
  if (b.next >= b.lines.size()) {
    const int gen = b.gen;
    _batches.pop_front();
    // _sending is still true, so a list queued by a directly connected slot is only appended and
    // does not re-enter _step.
    emit list_sent(gen);
    if (_batches.empty()) {
      _sending = false;
      return;
    }
  }
  _timer.start(delay);
}

}  // namespace ostrel
