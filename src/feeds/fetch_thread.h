#pragma once
// One-shot fetches of the feeds (sun times, weather, ...): each runs on a thread of its own,
// reports through a queued signal and touches nothing of its owner. The owner keeps every
// fetch it started until the thread has ended, also after it stopped listening to it, and
// at quit asks the rest to give up and joins them: none is ever left running unowned.
#include <QObject>
#include <QThread>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class FetchThread : public QThread {
  Q_OBJECT
 public:
  using QThread::QThread;
  // For HTTP requests of the fetch: false once the owner asked it to give up (any thread).
  std::function<bool()> keep_going() const {
    return [this] { return !isInterruptionRequested(); };
  }
};

class FetchThreads : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~FetchThreads() override;

  // Takes the thread and starts it. A thread that has ended is let go on the next turn of
  // the event loop, after whatever it reported.
  void adopt(FetchThread* thread);
  // Asks every fetch to give up and waits for each.
  void abort_and_join();
  // Fetches not yet let go / still running.
  int count() const { return static_cast<int>(_threads.size()); }
  int running() const;

 private:
  void reap();
  std::vector<std::unique_ptr<FetchThread>> _threads;
};

}  // namespace ostrel
