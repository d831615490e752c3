/*
 * Performs a macro's steps one after another on a thread of its own. run() optionally readies the
 * service clients, then run_steps() walks the list by index, jumps ahead at unmet conditions and
 * gives the other steps to _perform_step(), which chooses the action by the type text. Progress is
 * a single highest index under _progress_lock: _pass() raises it and releases the callbacks that
 * after_step() has stored. The options set before start() are read without a lock by the run's
 * thread, so they must not change later.
 */
#include "macros/macro_runner.h"

#include "core/log.h"
#include "core/plugin_registry.h"
#include "core/settings.h"
#include "macros/macro_executor.h"
#include "macros/input_platform.h"
#include "macros/input_simulation.h"
#include "macros/macro_service_steps.h"
#include "macros/program_launcher.h"

#include <QDebug>
#include <QFileInfo>
#include <QtGlobal>

#include <climits>
#include <stdexcept>

namespace ostrel {

namespace {

// A type missing here is not handed to MacroServiceSteps; _perform_step() would pass over it
// silently.
bool is_service_step(const QString& type) {
  return type == QStringLiteral("ha_service") || type == QStringLiteral("discord") ||
         type == QStringLiteral("obs") || type == QStringLiteral("spotify") || type == QStringLiteral("api_call");
}

}  // namespace

MacroRunner::MacroRunner(std::vector<Json> steps, QObject* parent) : QThread(parent), _steps(std::move(steps)) {}

MacroRunner::MacroRunner(const Json& steps, QObject* parent) : QThread(parent) {
  if (steps.is_array()) {
    for (const auto& s : steps) _steps.push_back(s);
  }
}

void MacroRunner::run() {
  {
    RunStopScope scope(&_stop);
    if (_prime_services) {
      run_contained(
          [this] {
            const std::unique_ptr<QSettings> settings = open_settings();
            _prime_service_clients(_steps, settings.get());
          },
          QStringLiteral("readying the services of a macro run"));
    }
    run_contained([this] { run_steps(); }, QStringLiteral("MacroRunner.run"));
  }
  _pass(INT_MAX);  // however it ended, nothing of the run is still to come
}

// The test and the insertion share one lock, so _pass() cannot slip between them and leave a
// waiter behind. With _passed at 2, waiting for step 2 runs `then` at once and waiting for step 3
// stores it. `then` runs after the lock is released, so it may call after_step() again.
void MacroRunner::after_step(int index, QObject* context, std::function<void()> then) {
  {
    std::lock_guard<std::mutex> lock(_progress_lock);
    if (_passed < index) {
      _waiters.push_back({index, QPointer<QObject>(context), std::move(then)});
      return;
    }
  }
  then();
}

// Progress only rises; a lower or equal index does nothing. Due waiters are moved out under the
// lock and posted after it, in the order they were registered. An unmet condition at 2 that skips
// 3 steps leads to _pass(5), which releases the waiters for 2 to 5.
void MacroRunner::_pass(int index) {
  std::vector<StepWaiter> due;
  {
    std::lock_guard<std::mutex> lock(_progress_lock);
    if (index <= _passed) return;
    _passed = index;
    for (auto it = _waiters.begin(); it != _waiters.end();) {
      if (it->index <= index) {
        due.push_back(std::move(*it));
        it = _waiters.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : due) {
    if (w.context) QMetaObject::invokeMethod(w.context.data(), std::move(w.then), Qt::QueuedConnection);
  }
}

void MacroRunner::stop_now() {
  // Raised before the waits are cut, so that a step woken early is followed by the interruption
  // check that ends the run.
  requestInterruption();
  _stop.stop();
}

int MacroRunner::_next_after_condition(const MacroStep& step, int i, bool met) {
  if (met) return i + 1;
  const int skip = step.skip_count;
  // A negative count (never written by the editors) would jump backwards without end: it
  // ends the run like 0 does.
  if (skip <= 0) return -1;
  // Added as long long because a huge count would overflow int. At i = 4 a count of 2 gives 7,
  // leaving out steps 5 and 6; a count of INT_MAX is capped at INT_MAX, past the end of any list.
  const long long next = static_cast<long long>(i) + 1 + skip;
  return next > INT_MAX ? INT_MAX : static_cast<int>(next);
}

void MacroRunner::run_steps() {
  const int count = static_cast<int>(_steps.size());
  int i = 0;
  while (i < count) {
    if (isInterruptionRequested()) return;
    emit step_started(i);
    const MacroStep step(_steps[static_cast<size_t>(i)]);
    if (step.type == QStringLiteral("condition")) {
      bool met = false;
      if (auto svc = _macro_service_steps()) {
        try {
          met = svc->evaluate_condition(step);
        } catch (...) {
          // A throw reads as not met whatever `negate` says, unlike the missing evaluator below.
          met = false;
        }
      } else {
        // No evaluator: the raw answer is false, and negate still applies.
        qDebug().noquote() << QStringLiteral("Condition evaluation failed: %1: no condition evaluator")
                                  .arg(step.condition);
        met = step.negate;
      }
      i = _next_after_condition(step, i, met);
      // Waiters for the remaining steps are released by the _pass(INT_MAX) in run().
      if (i < 0) return;
      _pass(i - 1);  // the condition and the steps it skipped
      continue;
    }
    if (_before_hold_step && _is_hold_step(step.raw)) {
      run_contained(_before_hold_step, QStringLiteral("before a hold step"));
      // The hook may have waited for a while, so a stop is looked for again before anything is
      // pressed.
      if (isInterruptionRequested() || _stop.stopped()) return;
    }
    // A failing step is logged and the run goes on with its delay and the next step.
    try {
      _perform_step(step);
    } catch (...) {
      qWarning().noquote() << QStringLiteral("Macro step '%1' failed\n").arg(step.type) +
                                  describe_exception(std::current_exception());
    }
    // Before the step's own delay: what waits for this step need not wait for its pause.
    _pass(i);
    if (step.delay_after_ms && *step.delay_after_ms > 0) _sleep_ms(*step.delay_after_ms);
    ++i;
  }
}

// Types not matched here do nothing, and that includes "condition", which run_steps() handles
// itself. Missing files, addresses that are not web URLs and empty commands return quietly, while
// a bad delay or an absent service implementation throws.
void MacroRunner::_perform_step(const MacroStep& step) {
  const QString& type = step.type;
  if (type == QStringLiteral("keyboard")) {
    _simulate_key_combo(step.keys, step.hold_ms);
  } else if (type == QStringLiteral("type_text")) {
    _type_text_chars(step.text, step.interval_ms);
  } else if (type == QStringLiteral("open_app")) {
    if (step.path.isEmpty() || !QFileInfo(step.path).isFile()) return;
    _start_program_detached(step.path, _split_command_line(step.args));
  } else if (type == QStringLiteral("open_url")) {
    if (!_is_web_url(step.url)) return;
    _open_in_browser(step.url);
  } else if (type == QStringLiteral("run_command")) {
    if (step.command.isEmpty()) return;
    qInfo("Macro run_command executed");
    const QStringList words = _split_command_line(step.command);
    // Text that is not empty can still split into no words, and front() needs at least one.
    if (words.isEmpty()) return;
    _start_program_detached(words.front(), words.mid(1));
  } else if (type == QStringLiteral("mouse_click")) {
    _simulate_mouse_click(step.x, step.y, step.button, step.hold_ms);
  } else if (type == QStringLiteral("key_down")) {
    _key_down(step.keys);
  } else if (type == QStringLiteral("key_up")) {
    _key_up(step.keys);
  } else if (type == QStringLiteral("mouse_down")) {
    _mouse_down(step.x, step.y, step.button);
  } else if (type == QStringLiteral("mouse_up")) {
    _mouse_up(step.x, step.y, step.button);
  } else if (type == QStringLiteral("mouse_move")) {
#if defined(Q_OS_WIN)
    // On other platforms a mouse_move step does nothing.
    input_platform::mouse_move_abs(step.x, step.y);
#endif
  } else if (type == QStringLiteral("raw_replay")) {
    _replay_raw_timeline(step.timeline);
  } else if (type == QStringLiteral("delay")) {
    // An absent duration reads as 0 and passes; a value that is no number arrives as an empty
    // optional and fails the step.
    if (!step.duration_ms) throw std::invalid_argument("duration_ms is not a number");
    if (*step.duration_ms < 0) throw std::invalid_argument("duration_ms is negative");
    _sleep_ms(*step.duration_ms);
  } else if (type == QStringLiteral("media_key")) {
    _simulate_media_key(step.action);
  } else if (type == QStringLiteral("play_sound")) {
    _play_sound(step.path);
  } else if (is_service_step(type)) {
    auto svc = _macro_service_steps();
    if (!svc) throw std::runtime_error("service steps are not available in this build");
    svc->execute_step(step);
  } else if (type.startsWith(QStringLiteral("plugin:"))) {
    // Plugins get the raw JSON because MacroStep does not decode their fields. A type without a
    // plugin is passed over.
    if (PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type)) plugin->execute_macro_step(step.raw);
  }
}

}  // namespace ostrel
