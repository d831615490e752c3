#pragma once
// The releases of held push-to-talk and push-to-mute steps, one after another on a thread of
// their own: a device button's release only queues its steps here, so a Discord that hangs
// never holds the window's thread. Releases keep their order, and a later run waits for the
// releases queued before it before it performs a hold step of its own, so a release never
// overtakes the next press (the microphone is never closed while the button is held again).
#include "core/cancel_flag.h"
#include "core/json.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel {

class ReleaseLane {
 public:
  // Performs the release of one step (on the lane's thread); the Discord release by default.
  using Release = std::function<void(const Json& step)>;

  explicit ReleaseLane(Release release = {});
  ~ReleaseLane();
  ReleaseLane(const ReleaseLane&) = delete;
  ReleaseLane& operator=(const ReleaseLane&) = delete;

  // Queues the release of `steps`, in their order, after every release queued before. False
  // once the lane has been shut down. GUI thread.
  bool push(std::vector<Json> steps);
  // The number of releases queued so far; a run records it when it starts.
  uint64_t queued() const;
  // Blocks until every release up to number `upto` has been performed, or `give_up` (asked a
  // few times a second) says so. Any thread but the lane's.
  void wait_done(uint64_t upto, const std::function<bool()>& give_up) const;
  // Releases not yet performed.
  int pending() const;
  // Runs inside wait_done now.
  int waiting_runs() const;
  // Quit: takes nothing more, lets the queued releases run for up to `wait_ms`, then cuts the
  // one in progress short (its cancel flag) and drops the rest. True when all were performed.
  // Joins the thread.
  bool shutdown(int wait_ms);

 private:
  void loop();

  Release _release;
  CancelFlag _cancel;
  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  std::deque<std::vector<Json>> _jobs;
  uint64_t _queued = 0;
  uint64_t _done = 0;
  mutable int _waiting = 0;
  bool _closed = false;
  bool _stopping = false;
  bool _ended = true;  // the thread has left its loop (or never started)
  std::thread _thread;
};

}  // namespace ostrel
