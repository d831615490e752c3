#include "session/command_queue.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSet>
#include <QThread>

namespace ostrel {

CommandQueue::CommandQueue(LineWriter writer, QObject* parent) : QObject(parent), _writer(std::move(writer)) {
  _timer.setSingleShot(true);
  _timer.setTimerType(Qt::PreciseTimer);
  connect(&_timer, &QTimer::timeout, this, [this] { run_contained([this] { _step(); }, QStringLiteral("command queue")); });
}

CommandQueue::CommandQueue(HandOff hand_off, QObject* parent) : QObject(parent), _hand_off(std::move(hand_off)) {}

int CommandQueue::_line_delay_ms(const QString& line) {
  const bool file = line.contains(QLatin1String("FILE:"));
  if (line.startsWith(QLatin1String("SET_MACRO_ICON,"))) return file ? 50 : 30;
  return file ? 30 : 5;
}

QString CommandQueue::_line_kind(const QString& line) {
  const QString text = line.trimmed();
  if (text.startsWith(QLatin1String("MCSET "))) {
    // "MCSET <page> <slot> ...": one row per slot.
    return text.section(QLatin1Char(' '), 0, 2);
  }
  int end = 0;
  while (end < text.size() && text.at(end) != QLatin1Char(',') && text.at(end) != QLatin1Char('=') &&
         text.at(end) != QLatin1Char(' ')) {
    ++end;
  }
  const QString keyword = text.left(end);
  // The list and the position in it go together: an index left over from an older list
  // would point into the newer one.
  if (keyword == QLatin1String("PC_PROFILES") || keyword == QLatin1String("PC_PROFILE_ACTIVE")) {
    return QStringLiteral("PC_PROFILES");
  }
  // Lines whose first field is a value, not a target.
  static const QSet<QString> whole = {QStringLiteral("MACROPAGEINDEX"), QStringLiteral("SET_MASTER_VOL"),
                                      QStringLiteral("SET_MASTER_MUTE")};
  if (end >= text.size() || text.at(end) != QLatin1Char(',') || whole.contains(keyword)) return keyword;
  return text.section(QLatin1Char(','), 0, 1);
}

int CommandQueue::_send_command_queue(const QStringList& cmds, const QList<int>& delays_ms) {
  const int gen = ++_cmd_queue_gen;
  if (cmds.isEmpty()) return gen;
  QSet<QString> kinds;
  for (const QString& c : cmds) kinds.insert(_line_kind(c));
  std::deque<Line> next;
  for (Line& old : _pending) {
    if (!kinds.contains(_line_kind(old.text))) next.push_back(std::move(old));
  }
  for (int k = 0; k < cmds.size(); ++k) {
    const int d = k < delays_ms.size() && delays_ms.at(k) >= 0 ? delays_ms.at(k) : _line_delay_ms(cmds.at(k));
    next.push_back(Line{cmds.at(k), d});
  }
  _pending.swap(next);
  _pending_gen = gen;
  if (!_sending) {
    _sending = true;
    _gap_ns = 0;  // an idle queue writes the first line at once
    _step();
  }
  return gen;
}

void CommandQueue::clear() {
  ++_hand_token;
  _gap_ns = 0;
  _pending.clear();
  _timer.stop();
  _sending = false;
}

void CommandQueue::_step() {
  if (_hand_off) {
    _hand_on();
    return;
  }
  if (_pending.empty()) {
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
  const Line line = _pending.front();
  if (!_writer || !_writer(line.text)) {
    const int lost = pending_lines();
    _pending.clear();
    _sending = false;
    emit dropped(lost);
    return;
  }
  _since_write.start();
  _pending.pop_front();
  _gap_ns = qint64(line.delay_ms) * 1000000;
  if (_pending.empty()) {
    _sending = false;
    emit list_sent(_pending_gen);
    return;
  }
  _timer.start(line.delay_ms > 1 ? line.delay_ms - 1 : 0);
}

}  // namespace ostrel

namespace ostrel {

void CommandQueue::_hand_on() {
  if (_pending.empty()) {
    _sending = false;
    return;
  }
  const Line line = _pending.front();
  const int token = ++_hand_token;
  // The writer keeps the line's pause after it; the last line of what waits asks for none, so
  // a list queued later starts at once, as on an idle queue.
  const int gap = _pending.size() > 1 ? line.delay_ms : 0;
  QPointer<CommandQueue> self(this);
  const bool taken = _hand_off(line.text, gap, [self, token] {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app, [self, token] { if (self) run_contained([&] { self->_handed(token); }, QStringLiteral("command queue")); },
        Qt::QueuedConnection);
  });
  if (!taken) {
    const int lost = pending_lines();
    _pending.clear();
    _sending = false;
    emit dropped(lost);
    return;
  }
  _pending.pop_front();
}

void CommandQueue::_handed(int token) {
  if (token != _hand_token || !_sending) return;
  if (_pending.empty()) {
    _sending = false;
    emit list_sent(_pending_gen);
    return;
  }
  _hand_on();
}

}  // namespace ostrel
