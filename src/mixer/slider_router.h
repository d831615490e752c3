#pragma once
// The road of a slider value after its fader: a short queue, then the channel's target 50 ms
// after the first value of a burst. Holds no widget. The channel's record is read from the
// slider store at every flush, so whatever saved it last (an editor, a profile) takes effect
// with the next move. GUI thread only; the slow calls (the audio backend's tools, the service
// accessors with their keyring reads and first connections) run on the router's own
// latest-value worker, one thread per target, so the window never waits for them.
#include "integrations/common/coalescing_worker.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QSettings;

namespace ostrel {

class AudioBackend;
class MidiOutput;

class SliderRouter : public QObject {
  Q_OBJECT

 public:
  // Both may be null: without a backend the audio modes route nothing.
  explicit SliderRouter(QSettings* settings = nullptr, AudioBackend* audio = nullptr, QObject* parent = nullptr);
  ~SliderRouter() override;

  // Queues slider `index`'s latest percent, replacing one not yet routed; the first value of
  // a burst starts the timer, later ones do not restart it.
  void _on_slider(int index, int value);
  void _flush_audio();
  void _send_midi_cc(const QString& port_name, int channel, int controller, int value);
  void _close_midi_ports();
  static QStringList _load_ha_entity_list(QSettings* settings, int index);

  // Quit: values still waiting for their target are dropped, calls in progress finish, and
  // the router's threads are joined; later values reach no backend or service. True when
  // the calls ended within `wait_ms` (they were waited for all the same).
  bool shutdown(int wait_ms = 3000);
  // Threads of the worker alive now, and whether every handed-over call has finished (tests,
  // benchmarks).
  int worker_threads() const { return _worker->live_threads(); }
  bool calls_done() const { return _worker->idle(); }

  // Slider index -> percent not yet routed, in the order the sliders were first queued.
  const std::vector<std::pair<int, int>>& pending() const { return _pending_audio; }
  // A burst is waiting for its route.
  bool flush_scheduled() const { return _audio_timer.isActive(); }
  int open_midi_port_count() const { return static_cast<int>(_midi_ports.size()); }

 signals:
  // After every flush, with the number of sliders it routed (their slow calls may still run).
  void flushed(int routed);

 private:
  void _route_slider(int index, int percent);
  // Hands `call` to the worker as the newest value for `target` (one that has not started is
  // replaced).
  void _submit(const QString& target, std::function<void()> call);
  // Runs `use` with a settings object of this router's store, made on the calling thread (a
  // settings object is not shared across threads), or with none when the router has none.
  std::function<void(const std::function<void(QSettings*)>&)> _settings_on_worker() const;

  class RouteWorker : public _CoalescingWorker<std::function<void()>, QString> {
   public:
    ~RouteWorker() override { shutdown(); }

   protected:
    void _run_job(const std::function<void()>& call) override { call(); }
  };

  QSettings* _settings;
  AudioBackend* _audio;
  std::vector<std::pair<int, int>> _pending_audio;
  std::map<QString, std::unique_ptr<MidiOutput>> _midi_ports;
  QTimer _audio_timer;
  std::unique_ptr<RouteWorker> _worker;
};

}  // namespace ostrel
