#pragma once
// One ordered writer for the now-playing lines: batches go out one after another on a single
// thread, each line with "\n" through the reader's write_command (waiting for a transfer that
// owns the link to end) and a short pause after it (which the link's writer keeps too),
// so an idle screen and a track's lines can never interleave on the link. The thread is
// started on the first batch and joined by stop() (or the destructor).
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel {

class CDCReader;

class LineBatchWriter {
 public:
  LineBatchWriter() = default;
  ~LineBatchWriter();
  LineBatchWriter(const LineBatchWriter&) = delete;
  LineBatchWriter& operator=(const LineBatchWriter&) = delete;

  // Queues the batch; the future is ready once the link took its last line (or the batch was
  // dropped by stop()). Nothing is queued for a null reader or an empty list. Any thread.
  std::shared_future<void> send(const std::shared_ptr<CDCReader>& reader, const QStringList& lines, int gap_ms = 5);
  // Drops what is queued, lets the running batch end and joins the thread. Later batches
  // start it again.
  void stop();
  bool idle() const;

 private:
  struct Batch {
    std::shared_ptr<CDCReader> reader;
    QStringList lines;
    int gap_ms;
    std::shared_ptr<std::promise<void>> done;
  };
  void loop();
  bool stopping() const;

  // Longest wait for a transfer to hand the link back before a line is given up.
  static constexpr int kLinkWaitMs = 15000;
  static constexpr int kLinkPollMs = 20;

  mutable std::mutex _m;
  std::condition_variable _cv;
  std::deque<Batch> _queue;
  bool _busy = false;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace ostrel
