#include "feeds/line_batch_writer.h"

#include "device/cdc_reader.h"

#include <chrono>

namespace ostrel {

LineBatchWriter::~LineBatchWriter() { stop(); }

std::shared_future<void> LineBatchWriter::send(const std::shared_ptr<CDCReader>& reader, const QStringList& lines,
                                               int gap_ms) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> fut = done->get_future().share();
  if (!reader || lines.isEmpty()) {
    done->set_value();
    return fut;
  }
  std::lock_guard<std::mutex> l(_m);
  if (!_thread.joinable()) {
    _stopping = false;
    _thread = std::thread([this] { loop(); });
  }
  _queue.push_back({reader, lines, gap_ms, done});
  _cv.notify_all();
  return fut;
}

void LineBatchWriter::loop() {
  std::unique_lock<std::mutex> l(_m);
  for (;;) {
    _cv.wait(l, [this] { return _stopping || !_queue.empty(); });
    if (_stopping) return;
    Batch b = std::move(_queue.front());
    _queue.pop_front();
    _busy = true;
    l.unlock();
    for (const QString& line : b.lines) {
      const QString text = line + QLatin1Char('\n');
      // A transfer that owns the link (a cover going out) drops command lines: the track's
      // text waits for the link instead of being lost, within a bound and not past stop().
      // The link's writer keeps the pause after each line even when it writes them later.
      for (int waited = 0; !b.reader->write_command(text, {}, b.gap_ms) && b.reader->link_busy() && waited < kLinkWaitMs;
           waited += kLinkPollMs) {
        if (stopping()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(kLinkPollMs));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(b.gap_ms));
    }
    b.done->set_value();
    l.lock();
    _busy = false;
  }
}

void LineBatchWriter::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> l(_m);
    _stopping = true;
    for (Batch& b : _queue) b.done->set_value();
    _queue.clear();
    t = std::move(_thread);
  }
  _cv.notify_all();
  if (t.joinable()) t.join();
}

bool LineBatchWriter::stopping() const {
  std::lock_guard<std::mutex> l(_m);
  return _stopping;
}

bool LineBatchWriter::idle() const {
  std::lock_guard<std::mutex> l(_m);
  return !_busy && _queue.empty();
}

}  // namespace ostrel
