#pragma once
// The paced command queue: lists of device lines written one at a time with a short pause
// after each, so the firmware can digest every line before the next arrives.
//
// A newer list takes over from an older one still being sent: the older list's unsent lines
// that the newer list also carries (the same slider's label, the same macro row, another
// "READY") are dropped, so no stale line follows a fresh one and two boot syncs in a row
// reach the deck as one; its other unsent lines ("VER", "SN", "READY", the master lines, the
// rows of other slots) go out first, so nothing the deck still needs is lost.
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
  // Hands one line to the link's writer, which writes it later: false when there is no active
  // reader (as above). Otherwise `done` runs, on any thread, once the line went out or was
  // lost, and the writer keeps at least `gap_ms` after it before its next line. The queue
  // hands on the next line only then, so a newer list can still take over what waits here.
  using HandOff = std::function<bool(const QString& line, int gap_ms, std::function<void()> done)>;

  explicit CommandQueue(LineWriter writer, QObject* parent = nullptr);
  explicit CommandQueue(HandOff hand_off, QObject* parent = nullptr);

  // Queues `cmds` (each should end in "\n"); the first line of an idle queue is written
  // before this returns. `delays_ms` gives the pause after each line; missing or negative
  // entries take the default of _line_delay_ms. Returns the list's generation.
  int _send_command_queue(const QStringList& cmds, const QList<int>& delays_ms = {});

  // Pause after a line when the caller gives none.
  static int _line_delay_ms(const QString& line);
  // What a line sets on the deck: a newer line of the same kind makes an unsent older one
  // stale. The keyword, with the slider of "LABEL,<n>", "ICON,<n>", "SLIDER_COLOR,<n>" (and
  // any other "<keyword>,<target>,..." line) and the page and slot of a macro row; the
  // profile list and the active profile's position are one kind.
  static QString _line_kind(const QString& line);

  // Generation of the newest list (0 before the first).
  int generation() const { return _cmd_queue_gen; }

  bool busy() const { return _sending; }
  int pending_lines() const { return static_cast<int>(_pending.size()); }
  // Drops every waiting line (the link was torn down on purpose).
  void clear();

 signals:
  // The last line of the list with this generation was written (with the older lines it
  // took over; a list taken over by a newer one reports nothing).
  void list_sent(int generation);
  // Everything waiting was dropped because no reader was active.
  void dropped(int lines);

 private:
  struct Line {
    QString text;
    int delay_ms;
  };
  void _step();
  void _hand_on();
  void _handed(int token);

  int _cmd_queue_gen = 0;
  LineWriter _writer;
  HandOff _hand_off;
  int _hand_token = 0;  // the line handed on last; an older done is stale
  std::deque<Line> _pending;  // unsent lines, all of the newest list's
  int _pending_gen = 0;       // the generation they belong to
  QTimer _timer;
  bool _sending = false;
  // The pause owed after the last write, measured from that write.
  QElapsedTimer _since_write;
  qint64 _gap_ns = 0;
};

}  // namespace ostrel
