/*
 * Collects key, click and motion events in a list and turns it into at most one raw_replay step.
 * The recorder thread runs record(): it starts the listeners, pumps motion and emits ticks until
 * _running goes false, stops the listeners, then emits what _process() makes of the list. Listener
 * threads meanwhile enter through key(), button() and motion(), which append under _events_mutex.
 * _running starts true and is not set back here, so one object serves one recording.
 */
#include "macros/macro_recorder.h"

#include "core/capabilities.h"
#include "core/log.h"

#include <QDateTime>
#include <QDebug>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace ostrel {

namespace {

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// recording_done carries this type from the recorder thread; a queued connection can deliver it
// only once the type is registered.
const int kMetaTypeId = qRegisterMetaType<ostrel::Json>("ostrel::Json");

}  // namespace

MacroRecorder::MacroRecorder(QObject* parent) : QThread(parent) { (void)kMetaTypeId; }

MacroRecorder::MacroRecorder(std::unique_ptr<recorder_platform::Listeners> listeners, QObject* parent)
    : QThread(parent), _listeners(std::move(listeners)), _use_platform(false) {}

MacroRecorder::~MacroRecorder() {
  // The flag falls before wait(), or record() would loop on; the members must outlive the threads
  // that use them.
  _running = false;
  wait();
}

void MacroRecorder::stop_recording() { _running = false; }

void MacroRecorder::set_excluded_area(const QRect& area) {
  std::lock_guard<std::mutex> lock(_area_mutex);
  _excluded = area;
}

// Runs on the listener threads as well as the recorder's, so a replaced clock must bear concurrent
// calls.
double MacroRecorder::now() const { return _clock ? _clock() : wall_seconds(); }

std::vector<CapturedEvent> MacroRecorder::events() const {
  std::lock_guard<std::mutex> lock(_events_mutex);
  return _events;
}

void MacroRecorder::append(CapturedEvent ev) {
  std::lock_guard<std::mutex> lock(_events_mutex);
  _events.push_back(std::move(ev));
}

void MacroRecorder::run() {
  bool emitted = false;
  const bool ok = run_contained(
      [&] {
        record();
        emitted = true;
      },
      QStringLiteral("MacroRecorder.run"));
  // The builder waits for this signal: it comes even when recording failed half-way.
  if (!ok && !emitted) emit recording_done(Json::array());
}

void MacroRecorder::record() {
  if (_use_platform) {
    if (HAS_INPUT_HOOKS) _listeners = recorder_platform::make_listeners();
  }
  if (!_listeners) {
    emit recording_done(Json::array());
    return;
  }
  // Set before the listeners start, since their threads subtract it from each event's time.
  _start = now();
  {
    std::lock_guard<std::mutex> lock(_events_mutex);
    _events.clear();
  }
  try {
    _listeners->start(*this);
  } catch (const std::exception& e) {
    qCritical().noquote() << QStringLiteral("MacroRecorder: failed to start listeners: %1").arg(QString::fromUtf8(e.what()));
    emit recording_done(Json::array());
    return;
  }
  bool motion = false;
  try {
    motion = _listeners->start_motion(*this);
  } catch (...) {
    motion = false;
  }
  if (!motion) {
    qWarning("MacroRecorder: Raw Input registration failed, mouse movement in games may not be captured");
  }

  double last_tick = 0;
  while (_running.load()) {
    if (motion) {
      try {
        _listeners->pump_motion();
      } catch (...) {
      }
    }
    const double elapsed = now() - _start;
    // Counts from the last tick sent, not from a fixed grid: after a tick at 0.103 s the next
    // comes at 0.203 s or later.
    if (elapsed - last_tick >= 0.1) {
      emit tick(elapsed);
      last_tick = elapsed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  if (motion) {
    try {
      _listeners->stop_motion();
    } catch (...) {
    }
  }
  try {
    _listeners->stop();
  } catch (...) {
  }
  Json steps;
  {
    std::lock_guard<std::mutex> lock(_events_mutex);
    steps = _process(_events);
  }
  // Emitted with the lock released: a directly connected slot may call events(), which takes the
  // same mutex.
  emit recording_done(steps);
}

bool MacroRecorder::key(bool press, const ListenerKey& key) {
  if (!_running.load()) return false;
  try {
    const double t = now() - _start;
    const std::optional<QString> name = _listener_key_name(key);
    // F9 is caught on its press, before the append, so that press stays out of the timeline; false
    // tells the listener to stop.
    if (press && name && *name == QStringLiteral("f9")) {
      _running = false;
      return false;
    }
    CapturedEvent ev;
    ev.kind = press ? CapturedEvent::Kind::KeyPress : CapturedEvent::Kind::KeyRelease;
    ev.t = t;
    ev.key = name;
    append(std::move(ev));
  } catch (...) {
    // That event is lost; recording goes on.
  }
  return true;
}

bool MacroRecorder::button(bool press, int x, int y, const QString& button) {
  if (!_running.load()) return false;
  try {
    const double t = now() - _start;
    // A name containing neither "right" nor "middle" counts as left.
    QString name = QStringLiteral("left");
    if (button.contains(QStringLiteral("right"))) {
      name = QStringLiteral("right");
    } else if (button.contains(QStringLiteral("middle"))) {
      name = QStringLiteral("middle");
    }
    {
      // A click on the recording bar (its stop button) is not part of the macro: neither its
      // press nor the release that belongs to it, wherever that happens.
      std::lock_guard<std::mutex> lock(_area_mutex);
      // Remembered per button: a left press inside drops the next left release anywhere and clears
      // the mark, while a right drag outside is still recorded. The area includes its edges: x 100
      // with width 50 covers 100 to 149.
      if (press) {
        const bool inside = !_excluded.isEmpty() && _excluded.contains(x, y);
        _suppressed[name] = inside;
        if (inside) return true;
      } else {
        auto it = _suppressed.find(name);
        if (it != _suppressed.end() && it->second) {
          it->second = false;
          return true;
        }
      }
    }
    CapturedEvent ev;
    ev.kind = press ? CapturedEvent::Kind::ClickPress : CapturedEvent::Kind::ClickRelease;
    ev.t = t;
    ev.x = x;
    ev.y = y;
    ev.button = name;
    append(std::move(ev));
  } catch (...) {
  }
  return true;
}

bool MacroRecorder::motion(int dx, int dy) {
  if (!_running.load()) return false;
  if (dx == 0 && dy == 0) return true;
  try {
    CapturedEvent ev;
    ev.kind = CapturedEvent::Kind::Motion;
    ev.t = now() - _start;
    ev.x = dx;
    ev.y = dy;
    append(std::move(ev));
  } catch (...) {
  }
  return true;
}

Json MacroRecorder::_process(const std::vector<CapturedEvent>& events) {
  Json timeline = Json::array();
  for (const CapturedEvent& ev : events) {
    // Cut, not rounded: 1.2349 s becomes 1234 ms.
    const long long ms = static_cast<long long>(std::trunc(ev.t * 1000.0));
    switch (ev.kind) {
      case CapturedEvent::Kind::KeyPress:
      case CapturedEvent::Kind::KeyRelease:
        if (!ev.key) break;
        timeline.push_back(Json::array({ms, ev.kind == CapturedEvent::Kind::KeyPress ? "kd" : "ku", to_std(*ev.key)}));
        break;
      case CapturedEvent::Kind::ClickPress:
      case CapturedEvent::Kind::ClickRelease:
        timeline.push_back(Json::array(
            {ms, ev.kind == CapturedEvent::Kind::ClickPress ? "md" : "mu", ev.x, ev.y, to_std(ev.button)}));
        break;
      case CapturedEvent::Kind::Motion:
        timeline.push_back(Json::array({ms, "mm", ev.x, ev.y}));
        break;
    }
  }
  // Also reached when the events were all keys without a name; back() below needs at least one
  // entry.
  if (timeline.empty()) return Json::array();
  Json step = Json::object();
  step["type"] = "raw_replay";
  step["timeline"] = timeline;
  // Idle time after the last input is left out: last event at 2500 ms, stopped at 4000 ms, gives
  // 2500.
  step["duration_ms"] = timeline.back()[0];
  step["delay_after_ms"] = 0;
  return Json::array({step});
}

}  // namespace ostrel
