/*
 * Turns global input callbacks into one bounded wait. The picker's thread starts the listeners
 * with itself as the sink, sleeps on a condition variable, and wakes on the first press, a stop
 * request or the time-out. One mutex guards both _pressed and _stop, because the callbacks and
 * stop() can come from other threads.
 */
#include "macros/screen_position_picker.h"

#include "core/capabilities.h"
#include "core/log.h"

#include <QDebug>

#include <chrono>
#include <exception>

namespace ostrel {

ScreenPositionPicker::ScreenPositionPicker(int timeout_ms, QObject* parent)
    : QThread(parent), _timeout_ms(timeout_ms) {}

ScreenPositionPicker::ScreenPositionPicker(std::unique_ptr<recorder_platform::Listeners> listeners, int timeout_ms,
                                           QObject* parent)
    : QThread(parent), _listeners(std::move(listeners)), _use_platform(false), _timeout_ms(timeout_ms) {}

ScreenPositionPicker::~ScreenPositionPicker() {
  // Without the stop first, joining the thread could take the whole time-out.
  stop();
  wait();
}

void ScreenPositionPicker::stop() {
  std::lock_guard<std::mutex> lock(_m);
  _stop = true;
  _cv.notify_all();
}

std::optional<QPoint> ScreenPositionPicker::position() const {
  std::lock_guard<std::mutex> lock(_m);
  return _pressed;
}

void ScreenPositionPicker::run() { run_contained([this] { listen(); }, QStringLiteral("ScreenPositionPicker")); }

void ScreenPositionPicker::listen() {
  if (_use_platform && HAS_INPUT_HOOKS) _listeners = recorder_platform::make_listeners();
  if (!_listeners) return;
  try {
    _listeners->start(*this);
  } catch (const std::exception& e) {
    qWarning("Position picker could not listen: %s", e.what());
    return;
  }
  _listening = true;
  {
    std::unique_lock<std::mutex> lock(_m);
    // The predicate is tested before sleeping, so a press or stop that came right after start is
    // not missed.
    _cv.wait_for(lock, std::chrono::milliseconds(_timeout_ms), [this] { return _stop || _pressed.has_value(); });
  }
  // The lock is already released here, so a button callback waiting for _m can finish while the
  // listeners shut down.
  _listeners->stop();
  _listening = false;
}

bool ScreenPositionPicker::key(bool, const ListenerKey&) { return true; }

bool ScreenPositionPicker::motion(int, int) { return true; }

bool ScreenPositionPicker::button(bool press, int x, int y, const QString&) {
  if (!press) return true;
  std::lock_guard<std::mutex> lock(_m);
  // The first press wins, and a press after stop() is dropped.
  if (!_pressed && !_stop) _pressed = QPoint(x, y);
  _cv.notify_all();
  return false;
}

}  // namespace ostrel
