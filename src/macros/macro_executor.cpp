#include "macros/macro_executor.h"

#include "core/cancel_flag.h"
#include "core/file_config.h"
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
#include <QFile>
#include <QtGlobal>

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
    : _audio(audio), _settings(settings), _config_mgr(config_mgr) {}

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

void MacroExecutor::execute(int idx, bool pressed) {
  if (!pressed) {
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
    return;
  }
  const int g = _current_page * 6 + idx;
  const QString action = _mac_cfg().get_str("mac_action_" + std::to_string(g), QStringLiteral("none"));
  const auto macro_id = _slot_macro_id(action);
  if (!macro_id || !_config_mgr) return;
  const auto record = _config_mgr->load_macro(*macro_id);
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

bool MacroExecutor::run_by_name(const QString& name) {
  if (!_config_mgr || name.isEmpty() || _shut_down) return false;
  const QString wanted = name.trimmed().toLower();
  std::optional<QString> chosen;
  for (const auto& entry : _config_mgr->list_macros()) {
    // The listing falls back to the file name; a missing name compares as empty here.
    QString entry_name;
    if (entry.id == name) {
      chosen = entry.id;
      break;
    }
    QFile f(entry.path);
    if (f.open(QIODevice::ReadOnly)) {
      // Only the name is compared: the rest of the file is read past, not kept.
      static const JsonKeep name_only = JsonKeep::object({{"name", JsonKeep::scalar()}});
      JsonLimits limits;
      limits.keep = &name_only;
      const QByteArray bytes = f.readAll();
      entry_name = json_text(json_parse_limited(bytes.constData(), bytes.constData() + bytes.size(), limits), "name");
    }
    if (entry_name.trimmed().toLower() == wanted) {
      chosen = entry.id;
      break;
    }
  }
  if (!chosen) return false;
  const auto record = _config_mgr->load_macro(*chosen);
  if (!record || !has_steps(*record)) return false;
  _prime_and_start(*record);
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
