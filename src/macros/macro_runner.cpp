#include "macros/macro_runner.h"

#include "core/log.h"
#include "core/plugin_registry.h"
#include "macros/input_platform.h"
#include "macros/input_simulation.h"
#include "macros/macro_service_steps.h"
#include "macros/program_launcher.h"

#include <QDebug>
#include <QFileInfo>
#include <QtGlobal>

#include <cmath>
#include <stdexcept>

namespace ostrel {

namespace {

const Json* field(const Json& step, const char* key) {
  if (!step.is_object()) return nullptr;
  auto it = step.find(key);
  return it == step.end() ? nullptr : &*it;
}

QString text_field(const Json& step, const char* key, const QString& def = QString()) {
  const Json* v = field(step, key);
  if (!v || v->is_null()) return def;
  return json_to_qstring(*v);
}

// A number stored as a number or as its text; `def` when absent, nothing when unreadable.
std::optional<double> number_field(const Json& step, const char* key, double def) {
  const Json* v = field(step, key);
  if (!v || v->is_null()) return def;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v->get<std::string>()).trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

int int_field(const Json& step, const char* key, int def) {
  const auto d = number_field(step, key, def);
  if (!d) return def;
  return static_cast<int>(std::trunc(*d));
}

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
  RunStopScope scope(&_stop);
  run_contained([this] { run_steps(); }, QStringLiteral("MacroRunner.run"));
}

void MacroRunner::stop_now() {
  requestInterruption();
  _stop.stop();
}

int MacroRunner::_next_after_condition(const Json& step, int i, bool met) {
  if (met) return i + 1;
  int skip = int_field(step, "skip_count", 1);
  // A negative count (never written by the editors) would jump backwards without end: it
  // ends the run like 0 does.
  if (skip <= 0) return -1;
  return i + 1 + skip;
}

void MacroRunner::run_steps() {
  const int count = static_cast<int>(_steps.size());
  int i = 0;
  while (i < count) {
    if (isInterruptionRequested()) return;
    emit step_started(i);
    const Json& step = _steps[static_cast<size_t>(i)];
    const QString type = text_field(step, "type");
    if (type == QStringLiteral("condition")) {
      bool met = false;
      if (auto svc = _macro_service_steps()) {
        try {
          met = svc->evaluate_condition(step);
        } catch (...) {
          met = false;
        }
      } else {
        // No evaluator: the raw answer is false, and negate still applies.
        qDebug().noquote() << QStringLiteral("Condition evaluation failed: %1: no condition evaluator")
                                  .arg(text_field(step, "condition"));
        const Json* negate = field(step, "negate");
        met = negate && negate->is_boolean() && negate->get<bool>();
      }
      i = _next_after_condition(step, i, met);
      if (i < 0) return;
      continue;
    }
    try {
      _perform_step(step);
    } catch (...) {
      qWarning().noquote() << QStringLiteral("Macro step '%1' failed\n").arg(type) +
                                  describe_exception(std::current_exception());
    }
    const auto delay = number_field(step, "delay_after_ms", 0);
    if (delay && *delay > 0) _sleep_ms(*delay);
    ++i;
  }
}

void MacroRunner::_perform_step(const Json& step) {
  const QString type = text_field(step, "type");
  if (type == QStringLiteral("keyboard")) {
    _simulate_key_combo(_key_combo_from_json(step.value("keys", Json::array())), int_field(step, "hold_ms", 0));
  } else if (type == QStringLiteral("type_text")) {
    _type_text_chars(text_field(step, "text"), int_field(step, "interval_ms", 50));
  } else if (type == QStringLiteral("open_app")) {
    const QString path = text_field(step, "path");
    if (path.isEmpty() || !QFileInfo(path).isFile()) return;
    _start_program_detached(path, _split_command_line(text_field(step, "args")));
  } else if (type == QStringLiteral("open_url")) {
    const QString url = text_field(step, "url");
    if (!_is_web_url(url)) return;
    _open_in_browser(url);
  } else if (type == QStringLiteral("run_command")) {
    const QString command = text_field(step, "command");
    if (command.isEmpty()) return;
    qInfo("Macro run_command executed");
    const QStringList words = _split_command_line(command);
    if (words.isEmpty()) return;
    _start_program_detached(words.front(), words.mid(1));
  } else if (type == QStringLiteral("mouse_click")) {
    _simulate_mouse_click(int_field(step, "x", 0), int_field(step, "y", 0), text_field(step, "button", "left"),
                          int_field(step, "hold_ms", 0));
  } else if (type == QStringLiteral("key_down")) {
    _key_down(_key_combo_from_json(step.value("keys", Json::array())));
  } else if (type == QStringLiteral("key_up")) {
    _key_up(_key_combo_from_json(step.value("keys", Json::array())));
  } else if (type == QStringLiteral("mouse_down")) {
    _mouse_down(int_field(step, "x", 0), int_field(step, "y", 0), text_field(step, "button", "left"));
  } else if (type == QStringLiteral("mouse_up")) {
    _mouse_up(int_field(step, "x", 0), int_field(step, "y", 0), text_field(step, "button", "left"));
  } else if (type == QStringLiteral("mouse_move")) {
#if defined(Q_OS_WIN)
    input_platform::mouse_move_abs(int_field(step, "x", 0), int_field(step, "y", 0));
#endif
  } else if (type == QStringLiteral("raw_replay")) {
    _replay_raw_timeline(step.value("timeline", Json::array()));
  } else if (type == QStringLiteral("delay")) {
    const auto ms = number_field(step, "duration_ms", 0);
    if (!ms) throw std::invalid_argument("duration_ms is not a number");
    if (*ms < 0) throw std::invalid_argument("duration_ms is negative");
    _sleep_ms(*ms);
  } else if (type == QStringLiteral("media_key")) {
    _simulate_media_key(text_field(step, "action"));
  } else if (type == QStringLiteral("play_sound")) {
    _play_sound(text_field(step, "path"));
  } else if (is_service_step(type)) {
    auto svc = _macro_service_steps();
    if (!svc) throw std::runtime_error("service steps are not available in this build");
    svc->execute_step(step);
  } else if (type.startsWith(QStringLiteral("plugin:"))) {
    if (PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type)) plugin->execute_macro_step(step);
  }
}

}  // namespace ostrel
