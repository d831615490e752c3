#pragma once
// Work the window's thread does a piece at a time when it has nothing else to do: each piece
// runs from a zero-interval timer of its own turn, so input, paints and the other timers come
// between two pieces. A zero-delay single shot would not do: it is a posted call, two posted in
// one turn share the next one, and a chain of them runs in a single pass wherever the loop is
// driven by processEvents (a modal wait, a test).
#include <QTimer>

#include <deque>
#include <functional>

namespace ostrel {

class IdleQueue {
 public:
  IdleQueue();
  IdleQueue(const IdleQueue&) = delete;
  IdleQueue& operator=(const IdleQueue&) = delete;

  // Runs `piece` after those posted before it, each in a turn of its own.
  void post(std::function<void()> piece);
  bool empty() const { return _pieces.empty(); }

 private:
  void _run_one();
  QTimer _timer;
  std::deque<std::function<void()>> _pieces;
};

}  // namespace ostrel
