#pragma once
// OBS's live audio levels arrive only as InputVolumeMeters events, never as an answer: this
// worker keeps a WebSocket connection of its own to OBS, subscribed to that event only while
// it is active (switched by Reidentify, without reconnecting), and emits the level of every
// input it has heard of, at most ten times a second. It reconnects 2 s after any failure for
// as long as it runs.
#include "feeds/obs_status.h"

#include "feeds/stoppable_thread.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ostrel {

class OBSMeterWorker : public StoppableThread {
  Q_OBJECT
 public:
  static constexpr int _EVENT_INPUT_VOLUME_METERS = 65536;

  explicit OBSMeterWorker(QObject* parent = nullptr);
  ~OBSMeterWorker() override;

  // GUI thread: switches the subscription at the worker's next turn.
  void set_active(bool on);
  bool active() const { return _active.load(); }
  // Connections made so far (tests: a subscription switch must not reconnect).
  int connections() const { return _connections.load(); }

 signals:
  void meters(const ostrel::ObsMeterLevels& levels);
  // The subscription now in force on the connection (after Identify or Reidentify).
  void subscribed(int event_subscriptions);

 protected:
  void loop() override;

 private:
  void one_connection();
  std::atomic<bool> _active{false};
  std::atomic<bool> _subscription_changed{true};
  std::atomic<int> _connections{0};
};

}  // namespace ostrel
