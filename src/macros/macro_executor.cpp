#include "macros/macro_executor.h"

#include "core/cancel_flag.h"
#include "core/file_config.h"
#include "core/off_gui.h"
#include "core/log.h"
#include "core/plugin_hook_timing.h"
#include "core/plugin_registry.h"
#include "macros/macro_defaults.h"
#include "macros/macro_runner.h"
#include "macros/macro_service_steps.h"
#include "macros/run_stop.h"
#include "core/quit_clock.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QtGlobal>

#include <algorithm>

namespace ostrel {

namespace {

bool has_steps(const MacroRecord& record) {
  if (!record.is_object()) return false;
  auto it = record.find("steps");
  return it != record.end() && it->is_array() && !it->empty();
}

}  // namespace

bool _is_hold_step(const Json& step) {
  if (json_text(step, "type") != QStringLiteral("discord")) return false;
  const QString action = json_text(step, "discord_action");
  return action == QStringLiteral("push_to_talk") || action == QStringLiteral("push_to_mute");
}

MacroExecutor::MacroExecutor(AudioBackend* audio, QSettings* settings, MacroConfigManager* config_mgr)
    : _audio(audio), _settings(settings), _config_mgr(config_mgr) {
  // The library's index is read once in the background, so that the first press finds its
  // macro without reading the folder.
  if (_config_mgr) _start_off_gui([index = _config_mgr->index()] { run_contained([&] { index->refresh(); }, QStringLiteral("macro index")); });
}

MacroExecutor::~MacroExecutor() { shutdown(); }

bool MacroExecutor::shutdown(int wait_ms) {
  _shut_down = true;
  for (auto& r : _runners) r->stop_now();
  // At quit, within what is left of quit's time.
  wait_ms = _quit_wait_ms(wait_ms);
  QDeadlineTimer deadline(wait_ms);
  bool in_time = true;
  for (auto& r : _runners) {
    if (r->wait(deadline)) continue;
    in_time = false;
    if (_quit_clock_running()) {
      // A step that ignores the stop (a plugin's own code): quit does not wait for it; the run
      // is never deleted while it may still run, since the process ends first.
      _quit_leave_behind(QStringLiteral("a macro run"));
      r.release();
      continue;
    }
    qWarning("A macro run did not stop within %d ms; waiting for its step to end", wait_ms);
    r->wait();
  }
  _runners.clear();
  // Presses still being read start nothing now; the releases that came for them still end
  // what their buttons hold.
  for (auto& [idx, presses] : _pending) {
    const bool released = std::any_of(presses.begin(), presses.end(), [](const PendingPress& p) { return p.released; });
    if (released) _release_button(idx);
  }
  _pending.clear();
  // Every run has ended: a release still waiting would otherwise leave a microphone open.
  while (!_waiting_releases.empty()) _release_waiting(_waiting_releases.begin()->first);
  // They go out within what is left of the wait; a Discord that hangs is given up then.
  const qint64 left = deadline.remainingTime();
  _lane.shutdown(left < 0 ? wait_ms : static_cast<int>(left));
  return in_time;
}

void MacroExecutor::_release(std::vector<Json> steps) {
  // Each release is one Discord exchange that may wait for its answer: off the window's thread.
  if (!_lane.push(std::move(steps))) qWarning("A push-to-talk release came after quit began; not sent");
}

void MacroExecutor::_release_waiting(int token) {
  auto it = _waiting_releases.find(token);
  if (it == _waiting_releases.end()) return;
  const std::vector<Json> steps = std::move(it->second);
  _waiting_releases.erase(it);
  _release(steps);
}

void MacroExecutor::_forget(MacroRunner* runner) {
  for (auto it = _runners.begin(); it != _runners.end(); ++it) {
    if (it->get() != runner) continue;
    runner->wait();  // it has emitted finished: this returns as soon as the thread is gone
    _runners.erase(it);
    return;
  }
}

void MacroExecutor::_release_button(int idx) {
  auto it = _held.find(idx);
  if (it == _held.end()) return;
  HeldSteps held = std::move(it->second);
  _held.erase(it);
  MacroRunner* runner = held.runner.data();
  if (!runner || _shut_down) {
    _release(held.steps);
    return;
  }
  // A quick tap can come back before the runner has unmuted: releasing now would leave the
  // microphone open once the press step runs. The release follows the run past that step.
  const int token = _next_release++;
  _waiting_releases[token] = std::move(held.steps);
  runner->after_step(held.last_index, &_context, [this, token] { _release_waiting(token); });
}

void MacroExecutor::_press_loaded(int idx, const std::optional<MacroRecord>& record) {
  if (!record || !has_steps(*record)) return;
  std::vector<Json> hold = _prime_and_start(*record);
  if (hold.empty()) return;
  HeldSteps& held = _held[idx];
  held.steps = std::move(hold);
  held.runner = _current_runner;
  held.last_index = -1;
  const Json& steps = (*record)["steps"];
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    if (_is_hold_step(steps[static_cast<size_t>(i)])) held.last_index = i;
  }
}

void MacroExecutor::execute(int idx, bool pressed) {
  auto pending = _pending.find(idx);
  if (!pressed) {
    if (pending != _pending.end() && !pending->second.empty()) {
      // Its press is still being read: the release follows it.
      pending->second.back().released = true;
      return;
    }
    _release_button(idx);
    return;
  }
  const int g = _current_page * 6 + idx;
  const QString action = _mac_cfg().get_str("mac_action_" + std::to_string(g), QStringLiteral("none"));
  const auto macro_id = _slot_macro_id(action);
  if (!macro_id || !_config_mgr || _shut_down) return;
  // Read here when that fits the press's goal; a press behind one still being read waits its
  // turn, so a button's presses and releases keep their order.
  if (pending == _pending.end() || pending->second.empty()) {
    std::optional<MacroRecord> record;
    if (_config_mgr->load_macro_quick(*macro_id, &record)) {
      _press_loaded(idx, record);
      return;
    }
  }
  const int token = _next_press++;
  PendingPress waiting;
  waiting.token = token;
  _pending[idx].push_back(std::move(waiting));
  const auto library = std::make_shared<const MacroConfigManager>(*_config_mgr);
  run_off_gui<std::optional<MacroRecord>>(
      &_context, [library, id = *macro_id] { return library->load_macro(id); },
      [this, idx, token](std::optional<MacroRecord> record) { _press_read(idx, token, std::move(record)); });
}

void MacroExecutor::_press_read(int idx, int token, std::optional<MacroRecord> record) {
  auto pending = _pending.find(idx);
  if (pending == _pending.end()) return;
  std::deque<PendingPress>& presses = pending->second;
  for (PendingPress& p : presses) {
    if (p.token != token) continue;
    p.read = true;
    p.record = std::move(record);
  }
  while (!presses.empty() && presses.front().read) {
    PendingPress p = std::move(presses.front());
    presses.pop_front();
    if (!_shut_down) _press_loaded(idx, p.record);
    if (p.released) _release_button(idx);
  }
  if (presses.empty()) _pending.erase(pending);
}

int MacroExecutor::presses_being_read() const {
  int n = 0;
  for (const auto& [idx, presses] : _pending) n += static_cast<int>(presses.size());
  return n;
}

bool MacroExecutor::run_by_name(const QString& name, std::function<void()> missing) {
  if (!_config_mgr || name.isEmpty() || _shut_down) return false;
  std::optional<MacroRecord> record;
  if (_config_mgr->load_named_macro_quick(name, &record)) {
    if (!record || !has_steps(*record)) return false;
    _prime_and_start(*record);
    return true;
  }
  // Its hold steps are not kept: no release follows a named run.
  const auto library = std::make_shared<const MacroConfigManager>(*_config_mgr);
  run_off_gui<std::optional<MacroRecord>>(
      &_context, [library, name] { return library->load_named_macro(name); },
      [this, missing = std::move(missing)](std::optional<MacroRecord> record) {
        if (_shut_down) return;
        if (!record || !has_steps(*record)) {
          if (missing) missing();
          return;
        }
        _prime_and_start(*record);
      });
  return true;
}

void _prime_service_clients(const std::vector<Json>& steps, QSettings* settings) {
  if (!settings) return;
  auto uses = [&](const char* type) {
    for (const auto& s : steps) {
      if (json_text(s, "type") == QLatin1String(type)) return true;
    }
    return false;
  };
  auto svc = _macro_service_steps();
  for (const char* type : {"ha_service", "discord", "obs", "spotify"}) {
    if (!uses(type)) continue;
    if (_current_work_cancelled()) return;  // the run was stopped: nothing more is readied
    if (!svc) {
      qWarning().noquote() << QStringLiteral("No service client for '%1' steps in this build").arg(type);
      continue;
    }
    // A failing accessor leaves that service without a client; its steps then do nothing.
    run_contained([&] { svc->prime(QString::fromLatin1(type), *settings); },
                  QStringLiteral("priming %1").arg(type));
  }
}

void _prime_plugin_clients(const std::vector<Json>& steps, QSettings* settings) {
  if (!settings) return;
  for (const auto& s : steps) {
    const QString type = json_text(s, "type");
    if (!type.startsWith(QStringLiteral("plugin:"))) continue;
    PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type);
    if (!plugin) continue;
    try {
      _time_plugin_hook(plugin, "prime_client", [&] { plugin->prime_client(*settings); });
    } catch (...) {
      // A plugin's failing prime is ignored.
    }
  }
}

std::vector<Json> MacroExecutor::_prime_and_start(const MacroRecord& record) {
  if (_shut_down) return {};  // quitting: nothing new starts
  std::vector<Json> list;
  for (const auto& s : record["steps"]) list.push_back(s);
  _prime_plugin_clients(list, _settings);
  auto owned = std::make_unique<MacroRunner>(list);
  MacroRunner* runner = owned.get();
  if (_settings) runner->prime_services_first();
  // A hold step of this run comes after the releases queued before it, never before one.
  ReleaseLane* lane = &_lane;
  const uint64_t releases_before = _lane.queued();
  runner->set_before_hold_step([lane, releases_before] { lane->wait_done(releases_before, [] { return _run_stopped(); }); });
  _runners.push_back(std::move(owned));
  QObject::connect(
      runner, &QThread::finished, &_context,
      [this, guard = QPointer<MacroRunner>(runner)] {
        if (guard) _forget(guard.data());
      },
      Qt::QueuedConnection);
  _current_runner = runner;
  runner->start();

  std::vector<Json> hold;
  for (const auto& s : list) {
    if (_is_hold_step(s)) hold.push_back(s);
  }
  return hold;
}

}  // namespace ostrel
