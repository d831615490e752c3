#pragma once
// The background workers of the marketplace and the maker-account sign-in (catalog fetch,
// package install, sign-in and sign-in poll). Each is a one-shot thread whose owner may go
// before it ends (a dialog closed while a request waits), so every worker is also on one
// process-wide list: quit cancels them all and waits for their threads, and none is ever
// left running when the application object goes.
#include <QThread>

#include <atomic>

namespace ostrel {

class MarketWorker : public QThread {
  Q_OBJECT
 public:
  ~MarketWorker() override;
  // Asks the worker to end soon: its requests give up at their next progress report and no
  // result is emitted.
  void cancel() { _cancel = true; }
  bool cancelled() const { return _cancel.load(); }
  const std::atomic<bool>* cancel_flag() const { return &_cancel; }

 protected:
  explicit MarketWorker(QObject* parent = nullptr);
  // Every subclass's destructor calls this first: a worker dropped while it still runs is
  // told to stop and waited for before its members go.
  void _end_before_destroy() {
    cancel();
    wait();
  }

 private:
  std::atomic<bool> _cancel{false};
};

// Quit: cancels every worker still alive and waits up to `wait_ms` in all for their
// threads; false when one did not end in time.
bool _stop_market_workers(int wait_ms = 3000);
// Workers alive now (tests).
int _market_worker_count();

}  // namespace ostrel
