#include "core/idle_queue.h"

namespace ostrel {

IdleQueue::IdleQueue() {
  _timer.setSingleShot(true);
  _timer.setInterval(0);
  QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _run_one(); });
}

void IdleQueue::post(std::function<void()> piece) {
  _pieces.push_back(std::move(piece));
  if (!_timer.isActive()) _timer.start();
}

void IdleQueue::_run_one() {
  if (_pieces.empty()) return;
  auto piece = std::move(_pieces.front());
  _pieces.pop_front();
  // The next turn is asked for when the piece has ended, also when it throws: asked before,
  // it would come due ahead of whatever fell due while the piece ran (input, other timers).
  struct Next {
    IdleQueue& q;
    ~Next() {
      if (!q._pieces.empty()) q._timer.start();
    }
  } next{*this};
  piece();
}

}  // namespace ostrel
