/*
 * Passes command lines through one thread. push() and push_last() queue under _m and signal _cv;
 * loop() takes the front line, writes it with _m released, runs its done and signals _handled, on
 * which flush() and wait_handled() sleep. abandon() sets _stopping, which ends the loop before its
 * next line, and stop() then joins the thread and reports the leftover lines as lost. Nothing
 * clears _stopping, so a stopped writer cannot be started again.
 */
#include "device/link_writer.h"

#include "core/log.h"

namespace ostrel {

LinkWriter::LinkWriter(WriteOne write_one) : _write_one(std::move(write_one)) {}

LinkWriter::~LinkWriter() { stop(); }

void LinkWriter::start() {
  std::lock_guard<std::mutex> l(_m);
  if (_thread.joinable() || _stopping) return;
  _taking = true;
  _thread = std::thread([this] { run_contained([this] { loop(); }, QStringLiteral("link writer")); });
  // loop() begins by taking _m, which is held here, so _tid is set before the first line is
  // written.
  _tid = _thread.get_id();
}

bool LinkWriter::on_writer_thread() const {
  std::lock_guard<std::mutex> l(_m);
  return _tid == std::this_thread::get_id();
}

bool LinkWriter::push_locked(Line& line) {
  if (!_taking) return false;
  // The limits cover waiting lines only; the one in hand has left both counts. With 262000 bytes
  // queued, a line of 144 bytes still fits (262144) and one of 145 is refused.
  if (static_cast<int>(_queue.size()) >= kMaxLines || _queued_bytes + line.bytes.size() > kMaxBytes) return false;
  _queued_bytes += line.bytes.size();
  _queue.push_back(std::move(line));
  ++_pushed;
  return true;
}

bool LinkWriter::push(Line line) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (!push_locked(line)) return false;
  }
  _cv.notify_all();
  return true;
}

bool LinkWriter::push_last(Line line) {
  {
    std::lock_guard<std::mutex> l(_m);
    if (!push_locked(line)) return false;
    // Closed under the same lock as the push, so no other thread's line can get in behind this
    // one. A refused line leaves _taking as it was.
    _taking = false;
  }
  _cv.notify_all();
  return true;
}

void LinkWriter::close() {
  std::lock_guard<std::mutex> l(_m);
  _taking = false;
}

bool LinkWriter::taking() const {
  std::lock_guard<std::mutex> l(_m);
  return _taking;
}

int LinkWriter::pending() const {
  std::lock_guard<std::mutex> l(_m);
  return static_cast<int>(_queue.size()) + (_busy ? 1 : 0);
}

bool LinkWriter::abandoned() const {
  std::lock_guard<std::mutex> l(_m);
  return _stopping;
}

bool LinkWriter::flush(int timeout_ms) {
  std::unique_lock<std::mutex> l(_m);
  if (!_thread.joinable()) return _queue.empty();
  // _stopping ends the wait too, so the queue is tested again afterwards to tell a real flush from
  // an abandoned one.
  return _handled.wait_for(l, std::chrono::milliseconds(std::max(0, timeout_ms)),
                           [this] { return (_queue.empty() && !_busy) || _stopping; }) &&
         _queue.empty() && !_busy;
}

bool LinkWriter::wait_handled(int timeout_ms) {
  std::unique_lock<std::mutex> l(_m);
  // On the writer's own thread a wait would hold up the very thread that advances _done, so it
  // only compares the counts.
  if (!_thread.joinable() || _tid == std::this_thread::get_id()) return _done >= _pushed;
  // Fixed at the call, so later pushes do not lengthen the wait: with _pushed 7 and _done 5 it
  // ends when _done reaches 7, even if _pushed is 9 by then.
  const uint64_t target = _pushed;
  return _handled.wait_for(l, std::chrono::milliseconds(std::max(0, timeout_ms)),
                           [&] { return _done >= target || _stopping; }) &&
         _done >= target;
}

void LinkWriter::abandon() {
  {
    std::lock_guard<std::mutex> l(_m);
    _taking = false;
    _stopping = true;
  }
  _cv.notify_all();
  _handled.notify_all();
}

void LinkWriter::stop() {
  abandon();
  std::deque<Line> lost;
  std::thread t;
  {
    std::lock_guard<std::mutex> l(_m);
    // Moved out under the lock but joined without it, because loop() needs _m to see _stopping and
    // return.
    t = std::move(_thread);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  {
    std::lock_guard<std::mutex> l(_m);
    // Swapped out so that each done runs without _m and may call back into the writer. Adding the
    // lost lines to _done lets wait_handled() reach its target.
    lost.swap(_queue);
    _queued_bytes = 0;
    _done += lost.size();
  }
  _handled.notify_all();
  for (Line& line : lost) {
    if (line.done) run_contained([&] { line.done(false); }, QStringLiteral("link writer"));
  }
}

void LinkWriter::loop() {
  std::unique_lock<std::mutex> l(_m);
  for (;;) {
    _cv.wait(l, [this] { return _stopping || !_queue.empty(); });
    if (_stopping) return;
    // The pause the previous line asked for, counted from its write.
    if (_cv.wait_until(l, _not_before, [this] { return _stopping; })) return;
    Line line = std::move(_queue.front());
    _queue.pop_front();
    _queued_bytes -= line.bytes.size();
    _busy = true;
    // Released so other threads can go on queueing while the port holds up this write.
    l.unlock();
    bool written = false;
    run_contained([&] { written = _write_one && _write_one(line); }, QStringLiteral("link writer"));
    if (line.done) run_contained([&] { line.done(written); }, QStringLiteral("link writer"));
    l.lock();
    _busy = false;
    ++_done;
    // A lost line asks for no pause, so the next one may go at once.
    _not_before = std::chrono::steady_clock::now() + std::chrono::milliseconds(written ? line.gap_after_ms : 0);
    _handled.notify_all();
  }
}

}  // namespace ostrel
