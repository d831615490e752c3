/*
 * Gathers slider moves into short bursts and sends each channel's newest percent to the target its
 * mode selects. Values wait in _pending_audio until the timer fires; _flush_audio then takes the
 * whole list and _route_slider reads each channel's record. Audio, home and voice targets become
 * jobs on the worker, keyed by a target string so that a newer value replaces one that has not
 * started. MIDI messages and plugin hooks run directly on the calling thread.
 */
#include "mixer/slider_router.h"

#include "audio/audio_backend.h"
#include "audio/slider_audio_defaults.h"
#include "core/capabilities.h"
#include "core/file_config.h"
#include "core/log.h"
#include "core/plugin_registry.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/discord/discord_voice_worker.h"
#include "integrations/homeassistant/ha_worker.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "mixer/midi_output.h"
#include "mixer/slider_channels.h"
#include "core/plugin_hook_timing.h"
#include "mixer/slider_plugin_hooks.h"

#include <QSettings>

namespace ostrel {

SliderRouter::SliderRouter(QSettings* settings, AudioBackend* audio, QObject* parent)
    : QObject(parent), _settings(settings), _audio(audio), _worker(std::make_unique<RouteWorker>()) {
  // The first value of a burst fixes when the burst goes out.
  _audio_timer.setSingleShot(true);
  _audio_timer.setInterval(50);
  _audio_timer.setTimerType(Qt::PreciseTimer);
  connect(&_audio_timer, &QTimer::timeout, this, [this] {
    run_contained([this] { _flush_audio(); }, QStringLiteral("slider routing"));
  });
}

// Queued jobs hold the raw backend pointer, so the backend must outlive this call.
SliderRouter::~SliderRouter() {
  shutdown();
  _close_midi_ports();
}

bool SliderRouter::shutdown(int wait_ms) {
  // The timer stops before the worker does, so no flush can hand over new jobs during the wait.
  _audio_timer.stop();
  _pending_audio.clear();
  return _worker->shutdown(wait_ms);
}

void SliderRouter::_submit(const QString& target, std::function<void()> call) {
  _worker->_enqueue(target, std::move(call));
}

// The returned function holds only the file name and format, never `this`, so a job can carry it
// to another thread.
std::function<void(const std::function<void(QSettings*)>&)> SliderRouter::_settings_on_worker() const {
  // Without a store `use` still runs, with null, so callers need no separate path.
  if (!_settings) return [](const std::function<void(QSettings*)>& use) { use(nullptr); };
  // Settings objects of one file share their unsaved changes within the process.
  const QString file = _settings->fileName();
  const QSettings::Format format = _settings->format();
  return [file, format](const std::function<void(QSettings*)>& use) {
    QSettings settings(file, format);
    use(&settings);
  };
}

// A slider queued twice keeps its first place with its last value: moves (0,10), (2,40), (0,15)
// leave (0,15), (2,40).
void SliderRouter::_on_slider(int index, int value) {
  bool replaced = false;
  for (auto& [i, v] : _pending_audio) {
    if (i == index) {
      v = value;
      replaced = true;
    }
  }
  if (!replaced) _pending_audio.emplace_back(index, value);
  // Restarting a running timer would hold back every value until the fader rests; this way a long
  // drag keeps routing during the movement.
  if (!_audio_timer.isActive()) _audio_timer.start();
}

void SliderRouter::_flush_audio() {
  std::vector<std::pair<int, int>> pending;
  // Taking the list first leaves the queue empty, so a value arriving during routing starts a
  // burst of its own.
  pending.swap(_pending_audio);
  for (const auto& [i, p] : pending) {
    // One slider's failure must not keep the others from their targets.
    try {
      _route_slider(i, p);
    } catch (...) {
    }
  }
  // The count is of sliders taken from the queue, including those whose routing threw or found no
  // target.
  emit flushed(static_cast<int>(pending.size()));
}

void SliderRouter::_route_slider(int i, int p) {
  const double f = p / 100.0;
  const QString mode = _slider_mode(i);
  AudioBackend* audio = _audio;
  // The job dereferences the backend, so a branch must check `audio` before calling this.
  auto master = [&] { _submit(QStringLiteral("master"), [audio, f] { audio->set_master(f); }); };
  if (mode == TAB_APPS) {
    if (!audio) return;
    const QStringList apps = _load_app_list(i);
    // With no apps chosen, slider 0 falls back to the master volume and the others to their
    // keyword list.
    if (apps.isEmpty()) {
      if (i == 0) {
        master();
      } else {
        const QStringList keywords = _app_keywords(i);
        // The key is the joined keyword list, so two sliders with the same keywords share one
        // target and the later value wins.
        _submit(QStringLiteral("apps:") + keywords.join(QLatin1Char('\n')),
                [audio, keywords, f] { audio->set_app(keywords, f); });
      }
      return;
    }
    // Each app is a target of its own, so a slow call for one does not hold up the next.
    for (const QString& name : apps) {
      if (name == QLatin1String("__master__")) master();
      else _submit(QStringLiteral("app:") + name, [audio, name, f] { audio->set_app_by_name(name, f); });
    }
  } else if (mode == TAB_SYSTEM) {
    if (!audio) return;
    // A channel without a stored target uses the default for its index; a name matching none of
    // the cases below routes nothing.
    const QString target =
        json_to_qstring(_sl_get(_slider_key("sys_target", i), Json(_default_system_target(i).toStdString())));
    if (target == QLatin1String("__master__")) master();
    else if (target == QLatin1String("__mic__")) _submit(QStringLiteral("mic"), [audio, f] { audio->set_mic(f); });
    else if (target == QLatin1String("__active_window__"))
      _submit(QStringLiteral("active_window"), [audio, f] { audio->set_active_window(f); });
  } else if (mode == TAB_DEVICES) {
    if (!audio) return;
    const QString id = json_to_qstring(_sl_get(_slider_key("dev_device_id", i), Json("")));
    if (!id.isEmpty()) _submit(QStringLiteral("device:") + id, [audio, id, f] { audio->set_device_volume(id, f); });
  } else if (mode == TAB_MIDI) {
    if (!HAS_MIDI) return;
    const QString port = json_to_qstring(_sl_get(_slider_key("midi_port", i), Json("")));
    if (port.isEmpty()) return;
    const int ch = json_to_int(_sl_get(_slider_key("midi_ch", i), Json(0)), 0);
    // Without a stored controller number the slider's index serves, so slider 3 sends controller
    // 3.
    const int cc = json_to_int(_sl_get(_slider_key("midi_cc", i), Json(i)), i);
    _send_midi_cc(port, ch, cc, p);
  } else if (mode == TAB_HA) {
    const QStringList entities = _load_ha_entity_list(nullptr, i);
    if (entities.isEmpty()) return;
    const QString control = json_to_qstring(_sl_get(_slider_key("ha_control", i), Json("brightness")));
    // The accessor reads the token from the keyring: not on the GUI thread.
    _submit(QStringLiteral("ha:%1").arg(i), [with_settings = _settings_on_worker(), i, entities, control, p] {
      with_settings([&](QSettings* settings) {
        if (auto client = _get_ha_client(settings)) _ha_worker().submit(i, entities, control, p, client);
      });
    });
  } else if (mode == TAB_DISCORD) {
    const QString target = json_to_qstring(_sl_get(_slider_key("discord_user", i), Json("")));
    if (target.isEmpty()) return;
    DiscordVolumeJob job;
    // Input and output take the percent as it is; a user's volume is doubled, so 50 sends 100 and
    // the top of the fader 200.
    if (target == QLatin1String("__discord_input__")) job = DiscordVolumeJob::self_input(p);
    else if (target == QLatin1String("__discord_output__")) job = DiscordVolumeJob::self_output(p);
    else job = DiscordVolumeJob::user(target, 2 * p);
    // The accessor reads the keyring and, on first use, connects and authenticates: not on
    // the GUI thread. The voice worker drops the job without a client.
    _submit(QStringLiteral("discord:%1").arg(i), [with_settings = _settings_on_worker(), i, job] {
      with_settings([](QSettings* settings) { _get_discord_client(settings); });
      _discord_voice_worker().submit(i, job);
    });
  } else {
    auto plugin = PluginRegistry::instance().get_slider_plugin(mode);
    // The cast gives null both for a missing plugin and for one without slider hooks, and the move
    // is then ignored.
    if (auto* hooks = dynamic_cast<SliderModeHooks*>(plugin.get())) {
      run_contained([&] { _time_plugin_hook(plugin, "handle_slider_value", [&] { hooks->handle_slider_value(i, p, f); }); },
                    QStringLiteral("plugin slider hook"));
    }
  }
}

QStringList SliderRouter::_load_ha_entity_list(QSettings* settings, int index) {
  return ostrel::_load_ha_entity_list(settings, index);
}

void SliderRouter::_send_midi_cc(const QString& port_name, int channel, int controller, int value) {
  try {
    auto it = _midi_ports.find(port_name);
    // A port is opened on its first message and kept for later ones.
    if (it == _midi_ports.end()) it = _midi_ports.emplace(port_name, _open_midi_output(port_name)).first;
    // 0xB0 is the control change status with the channel in its low four bits: channel 9 gives
    // 0xB9. The masks keep out-of-range numbers from corrupting the message; channel 16 wraps to
    // 0.
    const std::vector<unsigned char> msg = {static_cast<unsigned char>(0xB0 | (channel & 0x0F)),
                                            static_cast<unsigned char>(controller & 0x7F),
                                            static_cast<unsigned char>(_midi_cc_value(value))};
    it->second->send(msg);
  } catch (...) {
    // Forgetting a failed port closes it, so repeated failures leave no open ports.
    auto it = _midi_ports.find(port_name);
    // There is no entry when opening itself threw, because the port is opened before it is
    // inserted.
    if (it != _midi_ports.end()) _midi_ports.erase(it);
  }
}

// Destroys the outputs; a later send opens its port again.
void SliderRouter::_close_midi_ports() { _midi_ports.clear(); }

}  // namespace ostrel
