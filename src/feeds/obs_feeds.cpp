/*
 * Runs the pollers behind the OBS widget and the OBSMODE page and carries out the deck's OBS
 * controls. Starting a feed replaces its poller; the records come back through queued signals, are
 * checked against the current poller and the shown view, and go out as lines. The meter worker
 * outlives a page stop and is only switched inactive. A control copies the lists kept in _lines,
 * runs _run_obs_control on its own thread and writes an OBSERR line if that returns a text.
 * Shutdown stops the pollers first and then joins the threads.
 */
#include "feeds/obs_feeds.h"

#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "feeds/obs_meter_worker.h"
#include "feeds/obs_workers.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"

#include <algorithm>

namespace ostrel {

// ---- the OBS widget ----

ObsWidgetFeed::ObsWidgetFeed(FeedDispatcher* view, QObject* parent) : QObject(parent), _view(view) {
  // The worker emits from another thread, and a queued signal can carry the record only if its
  // type is registered.
  qRegisterMetaType<ostrel::ObsWidgetRecord>("ostrel::ObsWidgetRecord");
}

ObsWidgetFeed::~ObsWidgetFeed() { shutdown(); }

void ObsWidgetFeed::shutdown() {
  // Hands the current poller to _stopped first, so that the join below covers it too.
  _stop_obs_widget();
  _stopped.join_all();
}

OBSWidgetWorker* ObsWidgetFeed::worker() const { return static_cast<OBSWidgetWorker*>(_obs_widget_worker.get()); }

void ObsWidgetFeed::_start_obs_widget() {
  _stop_obs_widget();
  auto* w = new OBSWidgetWorker();
  _obs_widget_worker.reset(w);
  connect(w, &OBSWidgetWorker::obs_data, this, &ObsWidgetFeed::_on_obs_widget_data, Qt::QueuedConnection);
  w->start();
}

void ObsWidgetFeed::_stop_obs_widget() {
  _stopped.retire(std::move(_obs_widget_worker), this);
  // Forgets the line written last, so that the next start writes its first line even if the text
  // is the same.
  _obs_widget_cache.clear();
}

void ObsWidgetFeed::_on_obs_widget_data(const ObsWidgetRecord& record) {
  // A record a stopped poller had already queued goes nowhere.
  if (sender() && sender() != _obs_widget_worker.get()) return;
  if (!_view->widget_shown(kWidget)) return;
  const QString line = _multi_obs_line(record);
  if (line == _obs_widget_cache) return;
  // Remembered only once it was sent: a line that did not get through is tried again with the next
  // record.
  if (_view->send_widget_line(kWidget, line)) _obs_widget_cache = line;
}

// ---- the OBSMODE page ----

ObsModeFeed::ObsModeFeed(FeedDispatcher* view, QObject* parent) : QObject(parent), _view(view) {
  qRegisterMetaType<ostrel::ObsModeRecord>("ostrel::ObsModeRecord");
  qRegisterMetaType<ostrel::ObsMeterLevels>("ostrel::ObsMeterLevels");
}

ObsModeFeed::~ObsModeFeed() { shutdown(); }

OBSModeWorker* ObsModeFeed::worker() const { return static_cast<OBSModeWorker*>(_obs_mode_worker.get()); }

void ObsModeFeed::shutdown() {
  _stop_obs_mode_sender();
  _stopped.join_all();
  // The meter worker ends only here. Its signal is cut first, then the loop is told to stop and
  // waited for, because a QThread must not be destroyed while it runs.
  if (_obs_meter_worker) {
    disconnect(_obs_meter_worker.get(), &OBSMeterWorker::meters, this, nullptr);
    _obs_meter_worker->stop();
    _obs_meter_worker->wait();
    _obs_meter_worker.reset();
  }
  _controls.join_all();
}

void ObsModeFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  connect(reader.get(), &CDCReader::obs_control, this, &ObsModeFeed::_on_obs_control, Qt::QueuedConnection);
}

void ObsModeFeed::_start_obs_mode_sender() {
  _stop_obs_mode_sender();
  auto* w = new OBSModeWorker();
  _obs_mode_worker.reset(w);
  connect(w, &OBSModeWorker::obs_mode_data, this, &ObsModeFeed::_on_obs_mode_data, Qt::QueuedConnection);
  w->start();
  // Made at the first page start and kept from then on; later starts only switch it active again.
  if (!_obs_meter_worker) {
    _obs_meter_worker = std::make_unique<OBSMeterWorker>();
    connect(_obs_meter_worker.get(), &OBSMeterWorker::meters, this, &ObsModeFeed::_on_obs_meters,
            Qt::QueuedConnection);
    _obs_meter_worker->start();
  }
  _obs_meter_worker->set_active(true);
}

void ObsModeFeed::_stop_obs_mode_sender() {
  // The poller is retired for good, while the meter worker stays alive and idle for the next visit
  // to the page.
  _stopped.retire(std::move(_obs_mode_worker), this);
  if (_obs_meter_worker) _obs_meter_worker->set_active(false);
  _lines.clear();
}

void ObsModeFeed::_on_obs_mode_data(const ObsModeRecord& record) {
  if (sender() && sender() != _obs_mode_worker.get()) return;
  if (!_view->page_shown(kPage)) return;
  for (const QString& line : _lines.take(record)) _view->send_page_line(kPage, line);
}

void ObsModeFeed::_on_obs_meters(const ObsMeterLevels& levels) {
  if (!_view->page_shown(kPage)) return;
  // The levels are laid out with the audio list kept in _lines, the same one whose indexes
  // OBS_MUTE and OBS_VOL use.
  for (const QString& line : _obs_meter_lines(levels, _lines._obs_audio_list)) _view->send_page_line(kPage, line);
}

void ObsModeFeed::_on_obs_control(const QString& action, int p1, int p2) {
  // Copied on this thread before the control starts, so that a record arriving meanwhile cannot
  // change what an index means. The shared reader is held as well, so it still exists when an
  // error has to be written at the end.
  ObsControlLists lists{_lines._obs_scene_list, _lines._obs_audio_list, _lines._obs_trans_list,
                        _lines._obs_source_list, _lines._obs_cur_scene};
  std::shared_ptr<CDCReader> reader = _view->_get_active_reader();
  _controls.start([action, p1, p2, lists = std::move(lists), reader] {
    QString err;
    run_contained([&] { err = _run_obs_control(action, p1, p2, lists); }, QStringLiteral("an OBS control"));
    if (!err.isEmpty() && reader) reader->write_command(QStringLiteral("OBSERR=") + err + QLatin1Char('\n'));
  });
}

namespace {
// No answer, or one without a status, counts as a failure.
bool succeeded(const std::optional<Json>& d) {
  if (!d) return false;
  const Json* status = json_member(*d, "requestStatus");
  return status && json_bool(*status, "result", false);
}
// Gives an empty object when there is no usable answer, so callers can look up fields without
// testing first and get the defaults.
Json data_of(const std::optional<Json>& d) {
  const Json* r = d ? json_member(*d, "responseData") : nullptr;
  return r && r->is_object() ? *r : Json::object();
}
}  // namespace

// Picks the request by the action's name and blocks until it is done, so it belongs on a control's
// own thread. An index outside its list is ignored, and an unknown action does nothing; both
// return "".
QString _run_obs_control(const QString& action, int p1, int p2, const ObsControlLists& lists) {
  // Only p1 == 1 starts something, and a failed start has its own text. Without a client,
  // OBS_RECORD with 1 gives "Failed to start recording", while OBS_STREAM with 0 gives "OBS not
  // connected".
  const bool start = (action == QLatin1String("OBS_STREAM") || action == QLatin1String("OBS_RECORD")) && p1 == 1;
  const QString start_failed = action == QLatin1String("OBS_STREAM") ? QStringLiteral("Failed to start streaming")
                                                                     : QStringLiteral("Failed to start recording");
  std::shared_ptr<OBSWebSocketClient> c;
  {
    // The block ends the settings object as soon as the client is there; the requests below do not
    // need it.
    auto settings = open_settings();  // this thread's own view of the store
    c = _get_obs_client(settings.get());
  }
  if (!c) return start ? start_failed : QStringLiteral("OBS not connected");
  auto ask = [&c](const char* type, const std::optional<Json>& data = std::nullopt) {
    return c->request(QString::fromLatin1(type), data);
  };
  try {
    if (action == QLatin1String("OBS_STREAM")) {
      if (p1 == 1) return succeeded(ask("StartStream")) ? QString() : start_failed;
      c->stop_stream();
    } else if (action == QLatin1String("OBS_RECORD")) {
      if (p1 == 1) return succeeded(ask("StartRecord")) ? QString() : start_failed;
      if (p1 == 2) {
        // The deck sends one pause action for both directions, so OBS is asked first: no recording
        // gives an error text, a paused one resumes and a running one pauses.
        const Json st = data_of(ask("GetRecordStatus"));
        if (!json_bool(st, "outputActive")) return QStringLiteral("Not recording");
        ask(json_bool(st, "outputPaused") ? "ResumeRecord" : "PauseRecord");
      } else {
        c->stop_record();
      }
    } else if (action == QLatin1String("OBS_SCENE")) {
      // The list may be shorter than the deck's index suggests, or empty, so each index is tested
      // before use.
      if (p1 >= 0 && p1 < lists.scenes.size()) c->set_current_scene(lists.scenes[p1]);
    } else if (action == QLatin1String("OBS_PREVIEW")) {
      if (p1 >= 0 && p1 < lists.scenes.size()) ask("SetCurrentPreviewScene", Json{{"sceneName", to_std(lists.scenes[p1])}});
    } else if (action == QLatin1String("OBS_TAKE")) {
      ask("TriggerStudioModeTransition");
    } else if (action == QLatin1String("OBS_STUDIO")) {
      ask("SetStudioModeEnabled", Json{{"studioModeEnabled", p1 == 1}});
    } else if (action == QLatin1String("OBS_TRANSITION")) {
      if (p1 >= 0 && p1 < lists.trans.size()) c->set_transition(lists.trans[p1]);
    } else if (action == QLatin1String("OBS_MUTE")) {
      if (p1 >= 0 && p1 < lists.audio.size()) c->toggle_source_mute(lists.audio[p1].name);
    } else if (action == QLatin1String("OBS_VOL")) {
      if (p1 >= 0 && p1 < lists.audio.size())
        ask("SetInputVolume", Json{{"inputName", to_std(lists.audio[p1].name)},
                                   {"inputVolumeMul", std::clamp(p2 / 100.0, 0.0, 1.0)}});
    } else if (action == QLatin1String("OBS_MIC")) {
      const int mic = _obs_mic_index(lists.audio);
      // A negative index means that no microphone was found in the list, and nothing is toggled.
      if (mic >= 0) c->toggle_source_mute(lists.audio[mic].name);
    } else if (action == QLatin1String("OBS_SRC")) {
      if (!lists.cur_scene.isEmpty() && p1 >= 0 && p1 < lists.sources.size())
        c->toggle_scene_item_visibility(lists.cur_scene, lists.sources[p1].name);
    } else if (action == QLatin1String("OBS_CHAPTER")) {
      if (!succeeded(ask("CreateRecordChapter"))) return QStringLiteral("Chapter needs OBS 30.2+");
    } else if (action == QLatin1String("OBS_CLIP")) {
      // Saving needs a running replay buffer, so its state is asked first and the user is told to
      // start it. A missing answer reads as not running.
      if (!json_bool(data_of(ask("GetReplayBufferStatus")), "outputActive"))
        return QStringLiteral("Start replay buffer in OBS first");
      c->save_replay_buffer();
    } else if (action == QLatin1String("OBS_VCAM")) {
      c->toggle_virtual_cam();
    }
  } catch (const std::exception& e) {
    // An exception ends the control here and is logged. Only a failed start is reported to the
    // deck; the other actions return "" and show no error.
    qDebug("OBS control %s failed: %s", qUtf8Printable(action), e.what());
    return start ? start_failed : QString();
  }
  return QString();
}

}  // namespace ostrel
