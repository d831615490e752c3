#pragma once
// The paced command queue: lists of device lines written one at a time with a short pause
// after each, so the firmware can digest every line before the next arrives.
//
// Lists never overtake each other: a list started while an older one is still being sent
// waits behind the older one's unsent lines. Cutting the older list short would lose lines
// the deck needs (the end of a boot sync: "VER", "SN", "READY", the profile and master lines),
// and replaying its tail after the newer list would put stale rows over fresh ones.
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>

#include <deque>
#include <functional>

namespace ostrel {

class CommandQueue : public QObject {
  Q_OBJECT
 public:
  // Writes one line to the active reader; false when there is no active reader (the
  // rest of every waiting list is then dropped: the next connection re-sends everything).
  using LineWriter = std::function<bool(const QString& line)>;

  explicit CommandQueue(LineWriter writer, QObject* parent = nullptr);

  // Queues `cmds` (each should end in "\n"); the first line of an idle queue is written
  // before this returns. `delays_ms` gives the pause after each line; missing or negative
  // entries take the default of _line_delay_ms. Returns the list's generation.
  int _send_command_queue(const QStringList& cmds, const QList<int>& delays_ms = {});

  // Pause after a line when the caller gives none.
  static int _line_delay_ms(const QString& line);

  // Generation of the newest list (0 before the first).
  int generation() const { return _cmd_queue_gen; }

  bool busy() const { return _sending; }
  int pending_lines() const;
  // Drops every waiting line (the link was torn down on purpose).
  void clear();

 signals:
  // The last line of the list with this generation was written.
  void list_sent(int generation);
  // Everything waiting was dropped because no reader was active.
  void dropped(int lines);

 private:
  struct Batch {
    int gen;
    QStringList lines;
    QList<int> delays;
    int next = 0;
  };
  void _step();

  int _cmd_queue_gen = 0;
  LineWriter _writer;
  std::deque<Batch> _batches;
  QTimer _timer;
  bool _sending = false;
  // The pause owed after the last write, measured from that write.
  QElapsedTimer _since_write;
  qint64 _gap_ns = 0;
};

}  // namespace ostrel
