#pragma once
// Records the user's keyboard and mouse input, system-wide, until F9 or stop_recording(), and
// hands it over as one raw_replay step whose timeline the runner replays with its timing.
#include "core/json.h"
#include "macros/macro_recorder_platform.h"

#include <QMetaType>
#include <QRect>
#include <QThread>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#ifndef OSTREL_JSON_METATYPE
#define OSTREL_JSON_METATYPE
Q_DECLARE_METATYPE(ostrel::Json)
#endif

namespace ostrel {

// One captured input event: seconds since the start, and the kind's values.
struct CapturedEvent {
  enum class Kind { KeyPress, KeyRelease, ClickPress, ClickRelease, Motion };
  Kind kind = Kind::KeyPress;
  double t = 0;
  std::optional<QString> key;  // key events; none for a key without a name
  int x = 0, y = 0;            // clicks: pointer position; motion: dx, dy
  QString button;              // clicks: "left", "right" or "middle"
};

class MacroRecorder : public QThread, private recorder_platform::Sink {
  Q_OBJECT

 public:
  explicit MacroRecorder(QObject* parent = nullptr);
  // Records through the given listeners (nothing: the platform has no listening facility).
  MacroRecorder(std::unique_ptr<recorder_platform::Listeners> listeners, QObject* parent = nullptr);
  ~MacroRecorder() override;

  // Ends the recording, as F9 does. Any thread.
  void stop_recording();
  bool running() const { return _running.load(); }

  // Clicks that start inside this area of the screen (in the listener's screen pixels) are not
  // recorded, nor their releases: the recording bar's own stop button. Any thread.
  void set_excluded_area(const QRect& area);

  // The clock of event times and ticks, in seconds; the wall clock unless replaced before
  // start() (tests).
  void set_clock(std::function<double()> clock) { _clock = std::move(clock); }

  // The steps for a list of captured events: nothing, or one raw_replay step.
  static Json _process(const std::vector<CapturedEvent>& events);

  // The captured events so far (tests, diagnostics).
  std::vector<CapturedEvent> events() const;

 signals:
  void tick(double seconds);
  void recording_done(const ostrel::Json& steps);

 protected:
  void run() override;

 private:
  void record();
  double now() const;
  void append(CapturedEvent ev);
  bool key(bool press, const ListenerKey& key) override;
  bool button(bool press, int x, int y, const QString& button) override;
  bool motion(int dx, int dy) override;

  std::atomic<bool> _running{true};
  std::unique_ptr<recorder_platform::Listeners> _listeners;
  bool _use_platform = true;
  std::function<double()> _clock;
  double _start = 0;

  mutable std::mutex _events_mutex;
  std::vector<CapturedEvent> _events;

  std::mutex _area_mutex;
  QRect _excluded;
  std::map<QString, bool> _suppressed;  // buttons pressed inside the excluded area
};

}  // namespace ostrel
