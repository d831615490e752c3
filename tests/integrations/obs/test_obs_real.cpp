// The OBS client against a real OBS Studio (Debian's build carries obs-websocket 5), started
// headless on a private X server with a private HOME, its websocket server switched on by a
// written global.ini on a free loopback port. Every operation OBS can show without leaving
// the machine runs once; streaming and the virtual camera are left to the fake server.
#include "core/json.h"
#include "integrations/obs/obs_websocket_client.h"
#include "support/child_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QtTest>

#include <memory>

using namespace ostrel;

namespace {
// Goes into the server's settings file and to the client, so both ends of the handshake agree.
const QString kPassword = QStringLiteral("ostrel-test-pw-7351");

// Reads a text field from an answer's responseData. A missing answer, a missing field or a value
// that is not text gives an empty string, so the comparison in the test fails instead of an
// exception ending the case.
QString data_str(const std::optional<Json>& d, const char* field) {
  if (!d || !d->contains("responseData")) return QString();
  const Json& r = (*d)["responseData"];
  return r.contains(field) && r[field].is_string() ? to_q(r[field].get<std::string>()) : QString();
}
// A missing answer or field reads as false. Before-and-after checks still notice it: two missing
// fields give false twice, which is not the opposite the test asks for.
bool data_bool(const std::optional<Json>& d, const char* field) {
  return d && d->contains("responseData") && (*d)["responseData"].value(field, false);
}
// Zero stands for a missing or non-numeric field, so polls that wait for a value above zero simply
// go on.
double data_num(const std::optional<Json>& d, const char* field) {
  if (!d || !d->contains("responseData")) return 0;
  const Json& r = (*d)["responseData"];
  return r.contains(field) && r[field].is_number() ? r[field].get<double>() : 0;
}
// Takes both list shapes the client returns: plain strings, as for profiles and scene collections,
// and objects with the name under a field. Callers with plain strings pass an empty field name,
// which is then not used.
bool names_contain(const std::vector<Json>& list, const char* field, const QString& name) {
  for (const auto& v : list) {
    if (v.is_string() && to_q(v.get<std::string>()) == name) return true;
    if (v.is_object() && v.contains(field) && to_q(v[field].get<std::string>()) == name) return true;
  }
  return false;
}
}  // namespace

// One OBS process and one connected client serve all cases, and Qt Test runs them in the order
// they are declared. That order matters: scenes_and_items creates the scene that
// inputs_mute_and_volume adds to and the colour source that filters works on, and the last case
// stops OBS. Most cases send a command and then read the state back with a separate request,
// polling through wait_for where OBS may apply the change later than it answers.
class TestObsReal : public QObject {
  Q_OBJECT
  test::ChildProcess _obs;
  quint16 _port = 0;
  // Path of the file that takes the output of OBS; its tail is printed when the start fails.
  QString _log;
  // Connected in initTestCase and shared by the cases; cleanupTestCase closes it before OBS is
  // stopped.
  std::unique_ptr<OBSWebSocketClient> _c;

  // Polls about every 100 ms on the test's own thread. A condition that blocks is not interrupted,
  // so a slow request can carry the wait past its deadline, and an exception from the condition
  // passes through to the caller.
  bool wait_for(const std::function<bool()>& cond, int timeout_ms = 30000) {
    const int deadline = test::deadline_ms(timeout_ms);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < deadline) {
      if (cond()) return true;
      QThread::msleep(100);
    }
    // One more look after the deadline, so a change that came during the last sleep still counts.
    return cond();
  }

 private slots:
  // Both settings files must be complete before OBS starts, since it reads them as it comes up.
  // The connection is then tried again and again, because the websocket server opens some time
  // after the process begins.
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("obs");
    OSTREL_REQUIRE_TOOL("xvfb-run");
    const QString home = QDir::homePath();  // private: the test kit made it
    const QString conf_dir = qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/obs-studio");
    QVERIFY(QDir().mkpath(conf_dir));
    // The recording folder named in the profile below; record_start_pause_stop looks for its files
    // there.
    QVERIFY(QDir().mkpath(home + QStringLiteral("/Videos")));
    // Chosen before the start so that the settings file and the client name the same port.
    _port = test::free_tcp_port();
    QFile ini(conf_dir + QStringLiteral("/global.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // Each arg call fills the lowest marker left, so the port goes to %1 and the password to %2.
    // Swapping the two calls would swap the values.
    ini.write(QStringLiteral("[General]\nFirstRun=true\nEnableAutoUpdates=false\n\n[Basic]\nProfile=Untitled\nProfileDir=Untitled\n\n"
                             "[BasicWindow]\nSysTrayEnabled=false\n\n"
                             "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=%1\n"
                             "AlertsEnabled=false\nAuthRequired=true\nServerPassword=%2\n")
                  .arg(_port)
                  .arg(kPassword)
                  .toUtf8());
    // Closing writes out what is still buffered, so OBS finds the whole file.
    ini.close();
    // A small, slow canvas: software rendering on a virtual screen keeps up with it.
    const QString profile_dir = conf_dir + QStringLiteral("/basic/profiles/Untitled");
    QVERIFY(QDir().mkpath(profile_dir));
    QFile basic(profile_dir + QStringLiteral("/basic.ini"));
    QVERIFY(basic.open(QIODevice::WriteOnly));
    // Base and output size are both 320x180, so no scaling is needed, and ten frames a second keep
    // the encoder's load low.
    basic.write(QStringLiteral("[General]\nName=Untitled\n\n[Video]\nBaseCX=320\nBaseCY=180\nOutputCX=320\n"
                               "OutputCY=180\nFPSType=0\nFPSCommon=10\n\n[SimpleOutput]\nFilePath=%1/Videos\n"
                               "RecQuality=Small\nRecFormat2=mkv\n")
                   .arg(home)
                   .toUtf8());
    basic.close();
    _log = home + QStringLiteral("/obs.log");
    // OBS looks for service updates on the Internet at start: a dead loopback proxy keeps
    // every such attempt on this machine.
    const QString dead_proxy = QStringLiteral("http://127.0.0.1:9");
    // With -a, xvfb-run looks for a free display number, so other virtual screens do not collide
    // with this one. The platform is set to xcb so that OBS draws on that screen whatever platform
    // the test itself uses, and the empty no_proxy lists leave no host exempt from the dead proxy.
    QVERIFY(_obs.start(QStringLiteral("xvfb-run"),
                       {"-a", "-s", "-screen 0 1280x800x24", "obs", "--disable-shutdown-check", "--multi"},
                       {"QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=disabled:", "http_proxy=" + dead_proxy,
                        "https_proxy=" + dead_proxy, "HTTP_PROXY=" + dead_proxy, "HTTPS_PROXY=" + dead_proxy,
                        "ALL_PROXY=" + dead_proxy, "all_proxy=" + dead_proxy, "no_proxy=", "NO_PROXY="},
                       _log, home));
    // The requests' time-out is not under test here: a long bound, for a loaded machine's OBS.
    _c = std::make_unique<OBSWebSocketClient>(QStringLiteral("127.0.0.1"), _port, kPassword, 60000);
    // The process is checked first, so no connection is tried while OBS is not running. Up to 90 s
    // are allowed for the start alone.
    const bool up = wait_for([&] { return _obs.running() && _c->connect().first; }, 90000);
    if (!up) {
      QFile f(_log);
      f.open(QIODevice::ReadOnly);
      // The last 4000 bytes are enough to show why the start failed without flooding the test's
      // output.
      qWarning().noquote() << f.readAll().right(4000);
    }
    QVERIFY2(up, "OBS Studio did not open its websocket server");
  }

  void cleanupTestCase() {
    if (qEnvironmentVariableIsSet("OSTREL_KEEP_OBS_LOG")) QFile::copy(_log, qEnvironmentVariable("OSTREL_KEEP_OBS_LOG"));
    // Cleanup also runs when initTestCase failed, possibly before the client was made, hence the
    // check.
    if (_c) _c->close();
    _c.reset();
    _obs.stop(8000);
  }

  // The two failing clients are separate objects. The last line makes sure that their refused
  // handshakes left the shared connection alone.
  void handshake_against_real_server() {
    OBSWebSocketClient none(QStringLiteral("127.0.0.1"), _port, QString());
    const auto n = none.connect();
    QVERIFY(!n.first);
    QCOMPARE(n.second, QStringLiteral("OBS requires a password"));
    OBSWebSocketClient wrong(QStringLiteral("127.0.0.1"), _port, QStringLiteral("wrong"));
    const auto r = wrong.connect();
    QVERIFY(!r.first);
    QVERIFY(!r.second.isEmpty());
    QVERIFY(_c->is_connected());
  }

  void scenes_and_items() {
    QVERIFY(_c->request("CreateScene", Json{{"sceneName", "Ostrel Second"}}));
    QVERIFY(names_contain(_c->get_scene_list(), "sceneName", "Ostrel Second"));
    _c->set_current_scene("Ostrel Second");
    QCOMPARE(data_str(_c->request("GetCurrentProgramScene"), "currentProgramSceneName"), QStringLiteral("Ostrel Second"));

    QVERIFY(_c->request("CreateInput", Json{{"sceneName", "Ostrel Second"},
                                            {"inputName", "Ostrel Color"},
                                            {"inputKind", "color_source_v3"},
                                            {"inputSettings", Json::object()}}));
    // The scene was created empty and has been given one input, so the first item is the colour
    // source. Its numeric id is what the enabled-state requests need.
    const auto items = _c->get_scene_item_list("Ostrel Second");
    QVERIFY(names_contain(items, "sourceName", "Ostrel Color"));
    const int id = items.at(0)["sceneItemId"].get<int>();
    const bool before = data_bool(_c->request("GetSceneItemEnabled", Json{{"sceneName", "Ostrel Second"}, {"sceneItemId", id}}),
                                  "sceneItemEnabled");
    // The client is given names only and has to find the item's id itself. The state is compared
    // with the one read before, so the test does not depend on whether new items start visible.
    _c->toggle_scene_item_visibility("Ostrel Second", "Ostrel Color");
    const bool after = data_bool(_c->request("GetSceneItemEnabled", Json{{"sceneName", "Ostrel Second"}, {"sceneItemId", id}}),
                                 "sceneItemEnabled");
    QCOMPARE(after, !before);
  }

  // Uses a media source because muting and volume need an input with sound, which the colour
  // source has not.
  void inputs_mute_and_volume() {
    QVERIFY(_c->request("CreateInput", Json{{"sceneName", "Ostrel Second"},
                                            {"inputName", "Ostrel Media"},
                                            {"inputKind", "ffmpeg_source"},
                                            {"inputSettings", Json::object()}}));
    QVERIFY(names_contain(_c->get_input_list(), "inputName", "Ostrel Media"));
    // Setting the mute first gives a known state, so the toggle after it must end at unmuted.
    _c->set_source_mute("Ostrel Media", true);
    QVERIFY(data_bool(_c->request("GetInputMute", Json{{"inputName", "Ostrel Media"}}), "inputMuted"));
    _c->toggle_source_mute("Ostrel Media");
    QVERIFY(!data_bool(_c->request("GetInputMute", Json{{"inputName", "Ostrel Media"}}), "inputMuted"));
    _c->set_source_volume("Ostrel Media", -6.0);
    const auto v = _c->request("GetInputVolume", Json{{"inputName", "Ostrel Media"}});
    QVERIFY(v);
    // The level need not come back exactly, so 0.1 dB of difference is allowed: -6.02 passes, -5.8
    // does not.
    QVERIFY(qAbs((*v)["responseData"]["inputVolumeDb"].get<double>() + 6.0) < 0.1);
  }

  void filters() {
    QVERIFY(_c->request("CreateSourceFilter", Json{{"sourceName", "Ostrel Color"},
                                                   {"filterName", "Ostrel Tint"},
                                                   {"filterKind", "color_filter_v2"},
                                                   {"filterSettings", Json::object()}}));
    QVERIFY(names_contain(_c->get_filter_list("Ostrel Color"), "filterName", "Ostrel Tint"));
    // The same pair of names serves both reads, so before and after surely concern the same
    // filter.
    const Json ids = {{"sourceName", "Ostrel Color"}, {"filterName", "Ostrel Tint"}};
    const bool before = data_bool(_c->request("GetSourceFilter", ids), "filterEnabled");
    _c->toggle_filter("Ostrel Color", "Ostrel Tint");
    QCOMPARE(data_bool(_c->request("GetSourceFilter", ids), "filterEnabled"), !before);
  }

  void transitions_and_studio_mode() {
    QVERIFY(names_contain(_c->get_transition_list(), "transitionName", "Cut"));
    _c->set_transition("Cut");
    QVERIFY(wait_for([&] { return data_str(_c->request("GetCurrentSceneTransition"), "transitionName") == "Cut"; }));
    const bool before = data_bool(_c->request("GetStudioModeEnabled"), "studioModeEnabled");
    _c->toggle_studio_mode();
    QVERIFY(wait_for([&] { return data_bool(_c->request("GetStudioModeEnabled"), "studioModeEnabled") == !before; }));
    // A preview scene exists only in studio mode. If the mode was on at the start, the toggle
    // above has switched it off and there is nothing to preview.
    if (!before) {
      // The studio view settles on its own schedule after being switched on: keep asking.
      QVERIFY(wait_for([&] {
        _c->request("SetCurrentPreviewScene", Json{{"sceneName", "Scene"}});
        QThread::msleep(200);
        return data_str(_c->request("GetCurrentPreviewScene"), "currentPreviewSceneName") == QLatin1String("Scene");
      }));
      // The program scene is still "Ostrel Second" from scenes_and_items, so the change to "Scene"
      // can only come from this transition.
      _c->trigger_studio_transition();
      QVERIFY(wait_for([&] {
        return data_str(_c->request("GetCurrentProgramScene"), "currentProgramSceneName") == QLatin1String("Scene");
      }));
      // Leaves studio mode off again, as it was found.
      _c->toggle_studio_mode();
    }
  }

  void profiles_and_collections() {
    const auto profiles = _c->get_profile_list();
    QVERIFY(!profiles.empty());
    // Remembered before another profile is created, so there is a known one to go back to.
    const QString first = to_q(profiles.front().get<std::string>());
    QVERIFY(_c->request("CreateProfile", Json{{"profileName", "Ostrel Profile"}}));
    QVERIFY(names_contain(_c->get_profile_list(), "", "Ostrel Profile"));
    _c->set_profile(first);
    QVERIFY(wait_for([&] { return data_str(_c->request("GetProfileList"), "currentProfileName") == first; }));

    const auto collections = _c->get_scene_collection_list();
    QVERIFY(!collections.empty());
    // Read before the new collection is created: afterwards the current one may already be the new
    // one.
    const QString current = data_str(_c->request("GetSceneCollectionList"), "currentSceneCollectionName");
    QVERIFY(_c->request("CreateSceneCollection", Json{{"sceneCollectionName", "Ostrel Collection"}}));
    QVERIFY(names_contain(_c->get_scene_collection_list(), "", "Ostrel Collection"));
    _c->set_scene_collection(current);
    QVERIFY(wait_for([&] {
      return data_str(_c->request("GetSceneCollectionList"), "currentSceneCollectionName") == current;
    }));
  }

  void record_start_pause_stop() {
    // Each call asks OBS anew, so the lambda can be polled directly.
    auto active = [&] { return data_bool(_c->request("GetRecordStatus"), "outputActive"); };
    auto paused = [&] { return data_bool(_c->request("GetRecordStatus"), "outputPaused"); };
    // A stop before the first frames reached the file never ends: let a second of them be
    // written first.
    auto let_frames_arrive = [&] {
      return wait_for([&] {
        const auto s = _c->request("GetRecordStatus");
        // Both numbers come from one answer. The duration is in milliseconds, so 1000 is the
        // second of frames asked for.
        return data_num(s, "outputBytes") > 0 && data_num(s, "outputDuration") >= 1000;
      });
    };
    _c->start_record();
    QVERIFY(wait_for(active));
    QVERIFY(let_frames_arrive());
    _c->stop_record();
    QVERIFY(wait_for([&] { return !active(); }));
    // The same cycle again through the toggle, which must start a recording when none runs and
    // stop one that does.
    _c->toggle_record();
    QVERIFY(wait_for(active));
    QVERIFY(let_frames_arrive());
    _c->toggle_record();
    QVERIFY(wait_for([&] { return !active(); }));
    QVERIFY(!QDir(QDir::homePath() + QStringLiteral("/Videos")).entryList(QDir::Files).isEmpty());
    // Pause and resume last: this OBS build sometimes never finishes a stop after a resume.
    _c->start_record();
    QVERIFY(wait_for(active));
    QVERIFY(let_frames_arrive());
    // On a loaded machine OBS has left a resume asked soon after a pause undone, with the
    // recording paused for good: ask again until the state shows, as a user would press again.
    QVERIFY(wait_for([&] {
      // Pause is sent only while OBS does not report a pause, so a repeat never goes to a
      // recording that is already paused.
      if (!paused()) _c->pause_record();
      QThread::msleep(200);
      return paused();
    }));
    QVERIFY(wait_for([&] {
      if (paused()) _c->resume_record();
      QThread::msleep(200);
      return !paused();
    }));
    // The end of this stop is not waited for, for the reason given above: after a resume it may
    // never come.
    _c->stop_record();
  }

  // Has to stay the last case, since it takes away the server the others need. The loss may show
  // only after a request or two, so requests are repeated until one raises OBSError; any other
  // exception would fail the case.
  void dead_client_raises_after_obs_went_away() {
    _obs.stop(8000);
    QVERIFY(wait_for([&] {
      try {
        _c->request("GetVersion");
        return false;
      } catch (const OBSError&) {
        return true;
      }
    }));
  }
};

OSTREL_QTEST_CORE_MAIN(TestObsReal)
#include "test_obs_real.moc"
