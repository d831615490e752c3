/*
 * Polls OBS in rounds with a one-second pause between them and signals one record for each round
 * that succeeds. The base loop gets a client, runs the subclass's cycle() and counts failures in a
 * row; that count decides how the next client is obtained and when the shared one is dropped. The
 * widget's cycle hands four answers to a tally that does the measuring. The mode page's cycle asks
 * far more, so it keeps the slower parts in members and refreshes them every second or every fifth
 * round.
 */
#include "feeds/obs_workers.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/whole_number.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"

#include <cmath>

namespace ostrel {

namespace {

const Json& empty_object() {
  // Static, so that the reference handed out stays valid after the call.
  static const Json e = Json::object();
  return e;
}

// The responseData of one request; an empty object when OBS gave no response.
Json ask(OBSWebSocketClient& c, const char* type, const std::optional<Json>& data = std::nullopt) {
  // A missing answer leaves defaults in the record and the round goes on; only an exception makes
  // loop() count the round as failed.
  const auto d = c.request(QString::fromLatin1(type), data);
  if (!d) return empty_object();
  const Json* r = json_member(*d, "responseData");
  return r && r->is_object() ? *r : empty_object();
}

double seconds_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

const char* const kAudioKinds[] = {"wasapi", "coreaudio", "pulse", "alsa", "jack", "audio"};

}  // namespace

ObsPollWorker::ObsPollWorker(double idle_wait_s, QObject* parent) : StoppableThread(parent), _idle_wait_s(idle_wait_s) {
  qRegisterMetaType<ostrel::ObsWidgetRecord>("ostrel::ObsWidgetRecord");
  qRegisterMetaType<ostrel::ObsModeRecord>("ostrel::ObsModeRecord");
}

ObsPollWorker::~ObsPollWorker() {
  stop();
  wait();
}

std::shared_ptr<OBSWebSocketClient> ObsPollWorker::acquire() {
  // The settings are opened only after two failures in a row, so a healthy poll does not open them
  // on every round.
  if (_failures < 2) return _get_obs_client();
  // A settings object of this thread's own: the store is read here, never shared across.
  auto settings = open_settings();
  return _get_obs_client(settings.get());
}

void ObsPollWorker::loop() {
  while (running()) {
    std::shared_ptr<OBSWebSocketClient> client;
    run_contained([&] { client = acquire(); }, QStringLiteral("getting the OBS client"));
    if (!client) {
      ++_failures;
      emit_absent();
      if (!pause(_idle_wait_s)) return;
      continue;
    }
    bool ok = false;
    try {
      cycle(*client);
      ok = true;
    } catch (const std::exception& e) {
      qDebug("OBS status cycle failed: %s", e.what());
    }
    if (ok) {
      _failures = 0;
    } else {
      ++_failures;
      // A single failure keeps the shared client; the second in a row drops it, and from then on
      // acquire() passes the settings along.
      if (_failures >= 2) _clear_obs_client();
      emit_absent();
    }
    // Released before the pause, so that this worker does not keep a client alive through the wait
    // after the cache has let go of it.
    client.reset();
    if (!pause(1.0)) return;
  }
}

OBSWidgetWorker::OBSWidgetWorker(QObject* parent) : ObsPollWorker(3.0, parent) {}
// Each subclass stops the thread in its own destructor because loop() calls the virtual cycle(),
// which must not run once the subclass's members are gone.
OBSWidgetWorker::~OBSWidgetWorker() {
  stop();
  wait();
}

void OBSWidgetWorker::cycle(OBSWebSocketClient& c) {
  const Json stream = ask(c, "GetStreamStatus");
  const Json record = ask(c, "GetRecordStatus");
  const Json scene = ask(c, "GetCurrentProgramScene");
  const Json stats = ask(c, "GetStats");
  const ObsWidgetStatus s = _tally.take(stream, record, scene, stats, Clock::now());
  // A stop that arrives during the requests keeps this last record from being sent.
  if (running()) emit obs_data(s);
}

OBSModeWorker::OBSModeWorker(QObject* parent) : ObsPollWorker(2.0, parent) {}
OBSModeWorker::~OBSModeWorker() {
  stop();
  wait();
}

void OBSModeWorker::cycle(OBSWebSocketClient& c) {
  ObsModeSnapshot s;
  const Json stream = ask(c, "GetStreamStatus");
  const Json record = ask(c, "GetRecordStatus");
  const Json stats = ask(c, "GetStats");
  const auto now = Clock::now();
  _obs_mode_outputs(s, stream, record, stats);

  if (s.streaming) {
    const qint64 bytes = _obs_count(stream, "outputBytes");
    if (_prev_time && now > *_prev_time) {
      const double inst = (bytes - _prev_bytes) * 8.0 / (seconds_between(*_prev_time, now) * 1000.0);
      // The rate shown is a running average that damps jumps; the first sample is taken as it is.
      // After 6000, a sample of 5000 gives 3600 + 2000 = 5600.
      _smoothed = _smoothed <= 0.0 ? inst : 0.6 * _smoothed + 0.4 * inst;
    }
    s.kbps = _round_to_int(_smoothed);
    _prev_bytes = bytes;
    _prev_time = now;
  } else {
    // Clearing both lets the next stream start afresh, without the old average or the gap in time.
    _smoothed = 0.0;
    _prev_time.reset();
  }

  s.cur_scene = json_string(ask(c, "GetCurrentProgramScene"), "currentProgramSceneName");

  const bool medium = _c2 % 2 == 0;
  _c2 = (_c2 + 1) % 2;
  // Audio is read again every second round, or at once while the list is empty.
  if (medium || _audio.isEmpty()) {
    QVector<ObsAudioEntry> audio;
    for (const Json& input : c.get_input_list()) {
      // Each input kept costs two more requests, so the limit of 12 holds this step to 24.
      if (audio.size() >= 12) break;
      const QString kind = json_string(input, "inputKind").toLower();
      if (std::none_of(std::begin(kAudioKinds), std::end(kAudioKinds),
                       [&kind](const char* k) { return kind.contains(QLatin1String(k)); }))
        continue;
      const QString name = json_string(input, "inputName");
      const Json by_name = {{"inputName", to_std(name)}};
      const Json mute = ask(c, "GetInputMute", by_name);
      audio.push_back(_obs_audio_entry(name, mute, ask(c, "GetInputVolume", by_name)));
    }
    _audio = audio;
  }
  s.audio = _audio;

  // A scene change forces a new read, since the kept items belong to the scene before; other
  // rounds reuse them.
  if (!s.cur_scene.isEmpty() && (medium || s.cur_scene != _sources_scene || _sources.isEmpty())) {
    const std::vector<Json> items = c.get_scene_item_list(s.cur_scene);
    QVector<SourceItem> sources;
    // Walked from the end, so in a scene of more than 12 items the last ones of the list are kept.
    for (auto it = items.rbegin(); it != items.rend() && sources.size() < 12; ++it) {
      SourceItem si;
      si.name = json_string(*it, "sourceName");
      si.id = json_int(*it, "sceneItemId", 0, JsonNumber::Number);
      si.visible = json_bool(*it, "sceneItemEnabled", true);
      si.kind = _src_kind(*it);
      sources.push_back(si);
    }
    _sources = sources;
    _sources_scene = s.cur_scene;
  }
  for (const SourceItem& si : _sources) s.sources.push_back({si.name, si.visible, si.kind});

  // Once a recording has been seen, its final size and time stay on show after it stops, until the
  // next one replaces them. Before that there is no size at all. The time has to be put back
  // because _obs_mode_outputs() sets it to 0 when nothing is recording.
  std::optional<qint64> size;
  if (s.recording) {
    const qint64 raw = _obs_count(record, "outputBytes");
    if (!_was_recording) _rec_base = raw;
    _seen_recording = true;
    size = std::max<qint64>(0, raw - _rec_base);
    _last_size = *size;
    _last_rec_secs = s.rec_secs;
  } else if (_seen_recording) {
    size = _last_size;
    s.rec_secs = _last_rec_secs;
  }
  _was_recording = s.recording;
  s.rec_size = _rec_size_text(size);

  int mic = _obs_mic_index(s.audio);
  s.mic_muted = mic >= 0 && s.audio[mic].muted;
  s.vcam = json_bool(ask(c, "GetVirtualCamStatus"), "outputActive");

  if (medium || !_studio_read) {
    _studio = json_bool(ask(c, "GetStudioModeEnabled"), "studioModeEnabled");
    // The preview scene is asked for only in studio mode; otherwise the name is emptied so that an
    // old one does not linger.
    _preview = _studio ? json_string(ask(c, "GetCurrentPreviewScene"), "currentPreviewSceneName") : QString();
    _studio_read = true;
  }
  s.studio = _studio;
  s.preview_scene = _preview;

  const bool slow = _c5 % 5 == 0;
  _c5 = (_c5 + 1) % 5;
  if (slow || !_meta) {
    const auto list = c.request(QStringLiteral("GetSceneList"));
    if (list) {
      const Json* data = json_member(*list, "responseData");
      const Json& d = data ? *data : empty_object();
      QStringList scenes;
      // The scenes are stored in reverse of the answer's order, and the scene indexes sent to the
      // deck count in this stored order.
      if (const Json* arr = json_member(d, "scenes"); arr && arr->is_array())
        for (auto it = arr->rbegin(); it != arr->rend(); ++it) scenes << json_string(*it, "sceneName");
      _scenes = scenes;
      if (s.cur_scene.isEmpty()) s.cur_scene = json_string(d, "currentProgramSceneName");
    }
    // A parameter with no value set falls back to the default that OBS reports for it.
    auto param = [&c](const QString& category, const char* name) {
      const Json r = ask(c, "GetProfileParameter",
                         Json{{"parameterCategory", to_std(category)}, {"parameterName", name}});
      const QString v = json_string(r, "parameterValue");
      return v.isEmpty() ? json_string(r, "defaultParameterValue") : v;
    };
    Metadata m;
    QString mode = param(QStringLiteral("Output"), "Mode");
    if (mode.isEmpty()) mode = QStringLiteral("Simple");
    // The current mode's category is searched first and the other only if it yields nothing. In
    // Advanced mode the format is looked up as AdvOut RecFormat2, AdvOut RecFormat, then the same
    // two names in SimpleOutput.
    const QStringList cats = mode == QLatin1String("Advanced")
                                 ? QStringList{QStringLiteral("AdvOut"), QStringLiteral("SimpleOutput")}
                                 : QStringList{QStringLiteral("SimpleOutput"), QStringLiteral("AdvOut")};
    for (const QString& cat : cats) {
      QString f = param(cat, "RecFormat2");
      if (f.isEmpty()) f = param(cat, "RecFormat");
      if (!f.isEmpty()) {
        m.format = _rec_format_label(f);
        break;
      }
    }
    for (const QString& cat : cats) {
      QString a = param(cat, "ABitrate");
      if (a.isEmpty()) a = param(cat, "Track1Bitrate");
      if (!a.isEmpty()) {
        m.abitrate = a;
        break;
      }
    }
    const auto trans = c.request(QStringLiteral("GetSceneTransitionList"));
    if (trans) {
      const Json* data = json_member(*trans, "responseData");
      const Json& d = data ? *data : empty_object();
      if (const Json* arr = json_member(d, "transitions"); arr && arr->is_array())
        for (const Json& t : *arr) {
          if (m.trans.size() >= 5) break;
          m.trans << json_string(t, "transitionName");
        }
      m.cur_trans = json_string(d, "currentSceneTransitionName");
    } else if (_meta) {
      // Without an answer the earlier transitions are carried over, because `m` replaces the whole
      // of _meta below.
      m.trans = _meta->trans;
      m.cur_trans = _meta->cur_trans;
    }
    m.rec_dir = json_string(ask(c, "GetRecordDirectory"), "recordDirectory");
    m.drive = _drive_label(m.rec_dir);
    _meta = m;
  }
  s.scenes = _scenes;
  // _meta holds a value here: the block above runs whenever it is empty and ends by assigning it.
  s.rec_fmt = _meta->format;
  s.abitrate = _meta->abitrate;
  s.trans = _meta->trans;
  s.cur_trans = _meta->cur_trans;
  s.rec_dir = _meta->rec_dir;
  s.drive = _meta->drive;
  if (running()) emit obs_mode_data(s);
}

}  // namespace ostrel
