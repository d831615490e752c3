#include "core/decode_lanes.h"

#include "core/decode_budget.h"
#include "core/log.h"
#include "core/off_gui.h"

#include <QCoreApplication>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

namespace {

constexpr int kLanes = 2;

struct LaneJob {
  const std::function<void()>* decode = nullptr;
  DecodeAsker asker;
  bool done = false;
};

class Lanes {
 public:
  ~Lanes() { stop(); }

  void run(const std::function<void()>& decode) {
    LaneJob job{&decode, _decode_asker()};
    {
      std::lock_guard<std::mutex> lock(_m);
      if (_stopping) {
        job.done = true;
      } else {
        start_locked();
        _queue.push_back(&job);
      }
    }
    if (job.done) {  // quit is joining the lanes: the decode is made in place, and ends at once
      decode();
      return;
    }
    _work.notify_one();
    std::unique_lock<std::mutex> lock(_m);
    _done.wait(lock, [&job] { return job.done; });
  }

  // Quit: the lanes end the decodes under way and waiting (each ends at once, being
  // cancelled) and are joined; a decode asked for later starts them again.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(_m);
      _stopping = true;
      threads.swap(_threads);
    }
    _work.notify_all();
    for (std::thread& t : threads) t.join();
    std::lock_guard<std::mutex> lock(_m);
    _stopping = false;
  }

 private:
  void start_locked() {
    if (!_threads.empty()) return;
    if (!_hooked) {
      _hooked = true;
      _stop_with_off_gui_work([this] { stop(); });
    }
    for (int i = 0; i < kLanes; ++i) _threads.emplace_back([this] { lane(); });
  }

  void lane() {
    std::unique_lock<std::mutex> lock(_m);
    for (;;) {
      _work.wait(lock, [this] { return _stopping || !_queue.empty(); });
      if (_queue.empty()) return;  // stopping, and nothing left
      LaneJob* job = _queue.front();
      _queue.pop_front();
      lock.unlock();
      {
        const DecodeFor asker(job->asker);
        run_contained(*job->decode, QStringLiteral("a picture decode"));
      }
      lock.lock();
      job->done = true;
      _done.notify_all();
    }
  }

  std::mutex _m;
  std::condition_variable _work, _done;
  std::deque<LaneJob*> _queue;
  std::vector<std::thread> _threads;
  bool _stopping = false;
  bool _hooked = false;
};

Lanes& lanes() {
  static Lanes l;
  return l;
}

}  // namespace

void _run_on_decode_lane(const std::function<void()>& decode) {
  const QCoreApplication* app = QCoreApplication::instance();
  if (app && QThread::currentThread() == app->thread()) {
    decode();
    return;
  }
  lanes().run(decode);
}

}  // namespace ostrel
