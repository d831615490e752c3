#pragma once
// The one thread that writes a link's command lines. Whoever has a line for the deck (the
// window's thread among them) only queues it and returns; the writer takes the lines in the
// order they were queued, keeps the pause a line asks for after it, and hands each to the
// link's own write (where the governor paces it and the port takes it). A deck that stops
// reading holds up this thread alone, and the queue is bounded: once it is full, further lines
// are refused as a closed link refuses them.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrel {

class LinkWriter {
 public:
  struct Line {
    QString text;       // the line as the deck reads it, without its "\n"
    QByteArray bytes;   // what goes to the port
    int gap_after_ms = 0;  // the least pause between this line and the next one written
    bool raw = false;      // the handshake: no governor, no pause test, no raw_tx
    // Runs on the writer's thread once the line went to the port (true) or was lost (false).
    std::function<void(bool written)> done;
  };
  // Writes one line on the writer's thread; false when it was lost.
  using WriteOne = std::function<bool(const Line& line)>;

  static constexpr int kMaxLines = 1024;
  static constexpr qint64 kMaxBytes = 256 * 1024;

  explicit LinkWriter(WriteOne write_one);
  ~LinkWriter();
  LinkWriter(const LinkWriter&) = delete;
  LinkWriter& operator=(const LinkWriter&) = delete;

  // Starts the thread; lines are taken from here until close().
  void start();
  // Queues `line`; false (its `done` never runs) when the writer does not take lines or the
  // queue is full. Any thread.
  bool push(Line line);
  // Queues `line` as the last one: nothing is taken after it.
  bool push_last(Line line);
  // Takes no more lines; those queued still go out.
  void close();
  // Waits up to `timeout_ms` for the queue to empty (the line in hand written too). True when
  // it did.
  bool flush(int timeout_ms);
  // Takes no more lines and writes none after the one in hand: a write waiting for the link
  // (a transfer holding it) gives up. The owner then wakes that wait and closes the port, which
  // ends a write waiting for the deck, and calls stop().
  void abandon();
  // Abandons, joins the thread, and loses the lines not written (their `done` runs with false).
  void stop();
  bool abandoned() const;
  // Waits up to `timeout_ms` until every line queued before the call was handled (written or
  // lost). True when they were. Not on the writer's own thread.
  bool wait_handled(int timeout_ms);
  bool taking() const;
  int pending() const;
  bool on_writer_thread() const;

 private:
  void loop();
  bool push_locked(Line& line);

  WriteOne _write_one;
  mutable std::mutex _m;
  std::condition_variable _cv;       // the writer: a line, a stop
  std::condition_variable _handled;  // waiters for lines handled
  std::deque<Line> _queue;
  qint64 _queued_bytes = 0;
  uint64_t _pushed = 0;   // lines taken so far
  uint64_t _done = 0;     // lines handled so far (written or lost)
  bool _taking = false;
  bool _busy = false;     // a line is in hand
  bool _stopping = false;
  std::chrono::steady_clock::time_point _not_before{};
  std::thread _thread;
  std::thread::id _tid;  // the writer's thread (under _m)
};

}  // namespace ostrel
