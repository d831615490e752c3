#pragma once
// Waits on a thread of its own for the first mouse-button press anywhere on the screen, for at
// most a given time, and keeps its screen position. The press is not swallowed: it also
// reaches whatever lies under the pointer.
#include "macros/macro_recorder_platform.h"

#include <QPoint>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel {

class ScreenPositionPicker : public QThread, private recorder_platform::Sink {
  Q_OBJECT

 public:
  static constexpr int TIMEOUT_MS = 15000;

  // Listens through the platform's global listeners (none: the thread ends at once).
  explicit ScreenPositionPicker(int timeout_ms = TIMEOUT_MS, QObject* parent = nullptr);
  // Listens through the given listeners (tests).
  ScreenPositionPicker(std::unique_ptr<recorder_platform::Listeners> listeners, int timeout_ms,
                       QObject* parent = nullptr);
  // Stops listening and waits for the thread.
  ~ScreenPositionPicker() override;

  // Ends the wait without a position. Any thread.
  void stop();
  // True while the listeners run.
  bool listening() const { return _listening.load(); }
  // The press, once the thread has ended; nothing after a time-out, a stop or a failure.
  std::optional<QPoint> position() const;

 protected:
  void run() override;

 private:
  void listen();
  bool key(bool press, const ListenerKey& key) override;
  bool button(bool press, int x, int y, const QString& button) override;
  bool motion(int dx, int dy) override;

  std::unique_ptr<recorder_platform::Listeners> _listeners;
  bool _use_platform = true;
  int _timeout_ms;
  std::atomic<bool> _listening{false};
  mutable std::mutex _m;
  std::condition_variable _cv;
  bool _stop = false;
  std::optional<QPoint> _pressed;
};

}  // namespace ostrel
