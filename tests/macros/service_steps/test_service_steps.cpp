// Service and HTTP steps: each action's call as a table against recording loopback fakes
// (Home Assistant and Spotify over cpp-httplib, the Discord IPC stand-in, the obs-websocket
// stand-in), with the clients primed the way the executor primes them before a run.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_discord_ipc.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/service_steps/service_macro_steps.h"
#include "macros/service_steps/service_step_executor.h"
#include "support/fake_obs_server.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

#include <atomic>

#include <mutex>

using namespace ostrel;
using ostrel::test::HttpFakeServer;

namespace {

// A request flattened to plain strings, so a test can compare it after the handler has returned
// and the httplib request is gone. A header that was not sent is stored as an empty string, which
// the tests rely on to show its absence.
struct Recorded {
  std::string method, path, query, body, content_type, api_key, auth;
};

// Every request a fake received, in order.
class Recorder {
 public:
  // Runs on the fake server's threads while the test thread may be reading, hence the lock.
  void add(const httplib::Request& req) {
    std::lock_guard<std::mutex> l(_m);
    std::string q;
    // The query is rebuilt from the parsed parameters, so values appear decoded:
    // uris=spotify:track:t1 reads the same if the colons were sent escaped. Two parameters a=1 and
    // b=2 give "a=1&b=2".
    for (const auto& p : req.params) q += (q.empty() ? "" : "&") + p.first + "=" + p.second;
    _all.push_back({req.method, req.path, q, req.body, req.get_header_value("Content-Type"),
                    req.get_header_value("X-Api-Key"), req.get_header_value("Authorization")});
  }
  // Hands out a copy made under the lock, so the caller can loop over it while requests still come
  // in.
  std::vector<Recorded> all() {
    std::lock_guard<std::mutex> l(_m);
    return _all;
  }
  void clear() {
    std::lock_guard<std::mutex> l(_m);
    _all.clear();
  }

 private:
  std::mutex _m;
  std::vector<Recorded> _all;
};

// An empty table cell means a step without extra fields. It becomes an empty object, to which the
// tests then add the type and action keys.
Json parse_fields(const QString& text) { return text.isEmpty() ? Json::object() : json_parse(to_std(text)); }

// The obs-websocket requests (op 6) the fake received.
std::vector<Json> obs_requests(const test::FakeObsServer& obs) {
  std::vector<Json> out;
  for (const auto& m : obs.received())
    if (m.is_object() && m.value("op", -1) == 6) out.push_back(m["d"]);
  return out;
}

}  // namespace

// Checks the service steps from the outside: a row names an action and its fields, the step runs
// against a fake on loopback, and what the fake received is compared with the row. The usual order
// is to start the fake, store its address and credentials, prime, run the step, compare, then drop
// the cached client. That last part matters because clients are cached outside this class, and the
// next row has a new fake.
class TestServiceSteps : public QObject {
  Q_OBJECT
  std::shared_ptr<test::MemoryCredentialStore> _store;
  // Shared by the tests, so a value written by one row is still there for the next. Each test that
  // primes therefore writes the settings for its own fake first.
  std::unique_ptr<QSettings> _s;
  ServiceMacroSteps _steps;

 private slots:
  void initTestCase() {
    // The store is replaced before any test saves a secret, so the tokens below live in memory.
    _store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(_store);
    _s = open_settings();
  }

  // ---- Home Assistant ----
  void home_assistant_actions_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("entity");
    QTest::addColumn<QString>("call");
    // toggle, turn_on and turn_off use the general homeassistant domain whatever the entity is:
    // switch.fan is turned off through it too. The automation and scene actions below use their
    // own domain's services.
    QTest::newRow("toggle") << "toggle" << "light.desk" << "/api/services/homeassistant/toggle";
    QTest::newRow("turn_on") << "turn_on" << "light.desk" << "/api/services/homeassistant/turn_on";
    QTest::newRow("turn_off") << "turn_off" << "switch.fan" << "/api/services/homeassistant/turn_off";
    QTest::newRow("trigger") << "trigger" << "automation.wake" << "/api/services/automation/trigger";
    // The action name differs from the service: auto_off has to arrive as automation/turn_off.
    QTest::newRow("auto_off") << "auto_off" << "automation.wake" << "/api/services/automation/turn_off";
    QTest::newRow("scene") << "scene" << "scene.movie" << "/api/services/scene/turn_on";
    // An empty call column means that no request may reach the server, here for a missing entity
    // and below for an action nobody knows.
    QTest::newRow("empty entity") << "toggle" << "" << "";
    QTest::newRow("unknown action") << "explode" << "light.desk" << "";
  }
  void home_assistant_actions() {
    QFETCH(QString, action);
    QFETCH(QString, entity);
    QFETCH(QString, call);
    // Declared before the server, so it is destroyed after it and the handler's reference stays
    // valid.
    Recorder rec;
    HttpFakeServer ha([&](httplib::Server& s) {
      // The pattern takes any service path, so a wrong service is recorded and shows up as a path
      // mismatch instead of as a missing request.
      s.Post(R"(/api/services/.*)", [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.set_content("[]", "application/json");
      });
    });
    _s->setValue(QStringLiteral("ha_url"), ha.base());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("ha-tok"));
    // Priming makes the client from the URL and token just stored, so both have to be written
    // first. The step itself only uses a client that is already there.
    _steps.prime(QStringLiteral("ha_service"), *_s);
    QVERIFY(_get_ha_client());
    _steps.execute_step(Json{{"type", "ha_service"}, {"ha_action", to_std(action)}, {"entity", to_std(entity)}});
    // Read directly after the step, without waiting: the call has to be complete when execute_step
    // returns.
    const auto got = rec.all();
    if (call.isEmpty()) {
      QCOMPARE(int(got.size()), 0);
    } else {
      QCOMPARE(int(got.size()), 1);
      QCOMPARE(QString::fromStdString(got[0].path), call);
      QCOMPARE(json_parse(got[0].body)["entity_id"].get<std::string>(), to_std(entity));
      QCOMPARE(QString::fromStdString(got[0].auth), QStringLiteral("Bearer ha-tok"));
    }
    // The next row's fake has another address, so the client for this one must not stay cached.
    _reset_ha_client();
  }

  // Calls the step function directly, past priming. With no client it has to return quietly and
  // must not create one itself.
  void home_assistant_without_client_does_nothing() {
    _reset_ha_client();
    _execute_ha_step(Json{{"type", "ha_service"}, {"ha_action", "toggle"}, {"entity", "light.desk"}});
    QVERIFY(!_get_ha_client());
  }

  // ---- Discord ----
  void discord_actions_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QString>("args");  // the args of the last command, as JSON text
    // The toggles are relative to the state the fake is given in the test: mute and deaf false,
    // mode empty. A setting that is absent from mode counts as off, so each toggle row expects
    // true.
    QTest::newRow("toggle_mute") << "toggle_mute" << "" << "SET_VOICE_SETTINGS" << R"({"mute":true})";
    QTest::newRow("toggle_deafen") << "toggle_deafen" << "" << "SET_VOICE_SETTINGS" << R"({"deaf":true})";
    QTest::newRow("toggle_noise") << "toggle_noise" << "" << "SET_VOICE_SETTINGS"
                                  << R"({"mode":{"noise_suppression":true}})";
    QTest::newRow("toggle_echo") << "toggle_echo" << "" << "SET_VOICE_SETTINGS"
                                 << R"({"mode":{"echo_cancellation":true}})";
    QTest::newRow("toggle_agc") << "toggle_agc" << "" << "SET_VOICE_SETTINGS"
                                << R"({"mode":{"auto_gain_control":true}})";
    // For the channel commands the args column holds just the channel id, not the whole object.
    QTest::newRow("join_channel") << "join_channel" << R"({"channel_id":"42"})" << "SELECT_VOICE_CHANNEL" << "42";
    QTest::newRow("join without channel") << "join_channel" << "" << "" << "";
    // Leaving is the same command as joining with a null channel. The channel_id of 42 in the step
    // must be ignored.
    QTest::newRow("leave_channel") << "leave_channel" << R"({"channel_id":"42"})" << "SELECT_VOICE_CHANNEL"
                                   << "null";
    QTest::newRow("switch_text") << "switch_text" << R"({"channel_id":"7"})" << "SELECT_TEXT_CHANNEL" << "7";
    QTest::newRow("switch without channel") << "switch_text" << "" << "" << "";
    // For this command the args column is only a piece of text that must occur somewhere in the
    // args.
    QTest::newRow("set_activity") << "set_activity"
                                  << R"({"activity_name":"Coding","activity_details":"C++","activity_state":"deep"})"
                                  << "SET_ACTIVITY" << "Coding";
    // These two rows cover the press: talk unmutes, mute mutes. The opposite values on release are
    // checked in discord_release_undoes_hold.
    QTest::newRow("push_to_talk") << "push_to_talk" << "" << "SET_VOICE_SETTINGS" << R"({"mute":false})";
    QTest::newRow("push_to_mute") << "push_to_mute" << "" << "SET_VOICE_SETTINGS" << R"({"mute":true})";
    // This action works through a key combination, so the fake must see no command while the key
    // presser gets the three keys in order.
    QTest::newRow("screenshare presses keys only") << "toggle_screenshare" << R"({"screenshare_keys":["ctrl","shift","s"]})"
                                                   << "" << "";
    QTest::newRow("unknown") << "dance" << "" << "" << "";
  }
  void discord_actions() {
    QFETCH(QString, action);
    QFETCH(QString, fields);
    QFETCH(QString, cmd);
    QFETCH(QString, args);
    test::FakeDiscordIpc fake(test::discord_slot_path(0));
    // Gives the toggles a known starting point, since the value they send is the opposite of what
    // they read.
    fake.set_voice_settings(Json{{"mute", false}, {"deaf", false}, {"mode", Json::object()}});
    _s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_client_secret"), QStringLiteral("sec"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    _steps.prime(QStringLiteral("discord"), *_s);
    QVERIFY(_get_discord_client());
    QStringList pressed;
    // Keys are collected here instead of being pressed on the machine that runs the tests. The
    // lambda refers to the local list, so it has to be removed again before this function ends.
    _set_discord_key_presser([&](const QStringList& keys) { pressed += keys; });
    // Drops what priming sent, so the frames looked at below come from the step alone.
    fake.clear();
    Json step = parse_fields(fields);
    step["type"] = "discord";
    step["discord_action"] = to_std(action);
    _steps.execute_step(step);
    // Ends up as the last command that changes something. Reads of the voice settings, which a
    // toggle needs first, are passed over, and it stays null if nothing else was sent.
    Json last;
    for (const auto& f : fake.frames())
      if (f.is_object() && f.value("cmd", "") != "GET_VOICE_SETTINGS") last = f;
    if (cmd.isEmpty()) {
      QVERIFY2(last.is_null(), last.dump().c_str());
    } else {
      QCOMPARE(QString::fromStdString(last.value("cmd", "")), cmd);
      const std::string a = last["args"].dump();
      if (cmd == QLatin1String("SET_VOICE_SETTINGS")) {
        QCOMPARE(QString::fromStdString(a), args);
      } else if (cmd.startsWith(QLatin1String("SELECT_"))) {
        // The id may travel as a string or as another JSON value. The string "42" and the number
        // 42 both compare as 42, and a JSON null compares as the text null.
        const Json& id = last["args"]["channel_id"];
        QCOMPARE(QString::fromStdString(id.is_string() ? id.get<std::string>() : id.dump()), args);
      } else {
        QVERIFY2(a.find(to_std(args)) != std::string::npos, a.c_str());
      }
    }
    // Checked for every row, so an action that talks to Discord must also not press any keys.
    const QStringList want_pressed = action == QLatin1String("toggle_screenshare")
                                         ? QStringList{QStringLiteral("ctrl"), QStringLiteral("shift"), QStringLiteral("s")}
                                         : QStringList();
    QCOMPARE(pressed, want_pressed);
    _set_discord_key_presser(nullptr);
    // Closed while this row's fake still exists; the next row opens a new fake on the same slot.
    _close_discord_client();
  }

  void discord_release_undoes_hold() {
    test::FakeDiscordIpc fake(test::discord_slot_path(0));
    _s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    _steps.prime(QStringLiteral("discord"), *_s);
    QVERIFY(_get_discord_client());
    // The value a release has to send, with nullptr for an action that does nothing on release.
    const struct {
      const char* action;
      const char* args;
    } rows[] = {{"push_to_talk", R"({"mute":true})"}, {"push_to_mute", R"({"mute":false})"}, {"toggle_mute", nullptr}};
    for (const auto& r : rows) {
      fake.clear();
      // There was no press before this, so the value sent follows from the action alone and not
      // from a remembered state: releasing push_to_talk sends mute true.
      _steps.release_step(Json{{"type", "discord"}, {"discord_action", r.action}});
      const auto frames = fake.frames();
      if (!r.args) {
        QCOMPARE(int(frames.size()), 0);
        continue;
      }
      // Exactly one frame: unlike a toggle, a release does not read the voice settings first.
      QCOMPARE(int(frames.size()), 1);
      QCOMPARE(QString::fromStdString(frames[0]["args"].dump()), QString::fromLatin1(r.args));
    }
    _close_discord_client();
  }

  // Even the actions that only press keys depend on a connected client. With none, the screen
  // share and camera keys stay untouched, and the release has to return without doing anything.
  void discord_without_client_presses_nothing() {
    _close_discord_client();
    QStringList pressed;
    _set_discord_key_presser([&](const QStringList& keys) { pressed += keys; });
    _execute_discord_step(Json{{"type", "discord"}, {"discord_action", "toggle_screenshare"},
                               {"screenshare_keys", {"ctrl", "s"}}});
    _execute_discord_step(Json{{"type", "discord"}, {"discord_action", "toggle_camera"}, {"camera_keys", {"ctrl", "c"}}});
    _execute_discord_release(Json{{"type", "discord"}, {"discord_action", "push_to_talk"}});
    QVERIFY(pressed.isEmpty());
    _set_discord_key_presser(nullptr);
  }

  // ---- OBS Studio ----
  void obs_actions_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("request");  // the last request's type, "" for none
    QTest::addColumn<QString>("data");     // its requestData as JSON text
    QTest::newRow("switch_scene") << "switch_scene" << R"({"obs_scene":"Live"})" << "SetCurrentProgramScene"
                                  << R"({"sceneName":"Live"})";
    QTest::newRow("switch_scene, no scene") << "switch_scene" << "" << "" << "";
    // For these actions the request name is the action name in camel case, and no requestData is
    // sent, which the test shows as null. The remaining rows spell out the name, since it can
    // differ: toggle_replay sends ToggleReplayBuffer.
    for (const char* a : {"toggle_record", "start_record", "stop_record", "pause_record", "resume_record",
                          "toggle_stream", "start_stream", "stop_stream"}) {
      QString type = QString::fromLatin1(a);
      // toggle_record -> ToggleRecord
      QStringList parts = type.split(QLatin1Char('_'));
      for (auto& p : parts) p[0] = p[0].toUpper();
      QTest::newRow(a) << type << "" << parts.join(QString()) << "null";
    }
    QTest::newRow("toggle_source_mute") << "toggle_source_mute" << R"({"obs_source":"Mic"})" << "ToggleInputMute"
                                        << R"({"inputName":"Mic"})";
    QTest::newRow("toggle_source_mute, no source") << "toggle_source_mute" << "" << "" << "";
    QTest::newRow("mute_source") << "mute_source" << R"({"obs_source":"Mic"})" << "SetInputMute"
                                 << R"({"inputName":"Mic","inputMuted":true})";
    QTest::newRow("unmute_source") << "unmute_source" << R"({"obs_source":"Mic"})" << "SetInputMute"
                                   << R"({"inputName":"Mic","inputMuted":false})";
    // The volume may be text or a number and is sent as a floating-point value, so the integer -3
    // arrives as -3.0. A word that is no number gives 0.0 instead of stopping the step.
    QTest::newRow("set_volume text") << "set_volume" << R"({"obs_source":"Mic","obs_volume_db":"-10.5"})"
                                     << "SetInputVolume" << R"({"inputName":"Mic","inputVolumeDb":-10.5})";
    QTest::newRow("set_volume number") << "set_volume" << R"({"obs_source":"Mic","obs_volume_db":-3})"
                                       << "SetInputVolume" << R"({"inputName":"Mic","inputVolumeDb":-3.0})";
    QTest::newRow("set_volume word") << "set_volume" << R"({"obs_source":"Mic","obs_volume_db":"loud"})"
                                     << "SetInputVolume" << R"({"inputName":"Mic","inputVolumeDb":0.0})";
    // A volume alone is not enough: without a source there is nothing to send.
    QTest::newRow("set_volume, no source") << "set_volume" << R"({"obs_volume_db":"-3"})" << "" << "";
    QTest::newRow("toggle_virtual_cam") << "toggle_virtual_cam" << "" << "ToggleVirtualCam" << "null";
    QTest::newRow("toggle_replay") << "toggle_replay" << "" << "ToggleReplayBuffer" << "null";
    QTest::newRow("save_replay") << "save_replay" << "" << "SaveReplayBuffer" << "null";
    // A toggle made of two requests: the fake answers that studio mode is off, so the step asks
    // for true.
    QTest::newRow("studio_mode") << "studio_mode" << "" << "SetStudioModeEnabled" << R"({"studioModeEnabled":true})";
    QTest::newRow("studio_transition") << "studio_transition" << "" << "TriggerStudioModeTransition" << "null";
    QTest::newRow("screenshot") << "screenshot" << R"({"obs_scene":"Live","obs_screenshot_path":"/tmp/x.png"})"
                                << "SaveSourceScreenshot"
                                << R"({"sourceName":"Live","imageFormat":"png","imageFilePath":"/tmp/x.png"})";
    // A missing path does not stop the screenshot; the request goes out with an empty path. A
    // missing scene, in the next row, does stop it.
    QTest::newRow("screenshot, no path") << "screenshot" << R"({"obs_scene":"Live"})" << "SaveSourceScreenshot"
                                         << R"({"sourceName":"Live","imageFormat":"png","imageFilePath":""})";
    QTest::newRow("screenshot, no scene") << "screenshot" << "" << "" << "";
    // The step knows only names, so the item id 3 has to come from the fake's scene item list.
    // That list reports Cam as enabled, which is why the expected new state is false.
    QTest::newRow("source_visibility") << "source_visibility" << R"({"obs_scene":"Live","obs_source":"Cam"})"
                                       << "SetSceneItemEnabled"
                                       << R"({"sceneName":"Live","sceneItemId":3,"sceneItemEnabled":false})";
    QTest::newRow("source_visibility, no source") << "source_visibility" << R"({"obs_scene":"Live"})" << "" << "";
    // The fake reports the filter as enabled, so toggling it must send false.
    QTest::newRow("toggle_filter") << "toggle_filter" << R"({"obs_source":"Cam","obs_filter":"Blur"})"
                                   << "SetSourceFilterEnabled"
                                   << R"({"sourceName":"Cam","filterName":"Blur","filterEnabled":false})";
    QTest::newRow("toggle_filter, no filter") << "toggle_filter" << R"({"obs_source":"Cam"})" << "" << "";
    QTest::newRow("switch_collection") << "switch_collection" << R"({"obs_collection":"Talk"})"
                                       << "SetCurrentSceneCollection" << R"({"sceneCollectionName":"Talk"})";
    QTest::newRow("switch_profile") << "switch_profile" << R"({"obs_profile":"Stream"})" << "SetCurrentProfile"
                                    << R"({"profileName":"Stream"})";
    QTest::newRow("set_transition") << "set_transition" << R"({"obs_transition":"Fade"})"
                                    << "SetCurrentSceneTransition" << R"({"transitionName":"Fade"})";
    QTest::newRow("set_transition, none") << "set_transition" << "" << "" << "";
    // A valid scene in the step must not make an unknown action send anything.
    QTest::newRow("unknown") << "launch_rocket" << R"({"obs_scene":"Live"})" << "" << "";
  }
  void obs_actions() {
    QFETCH(QString, action);
    QFETCH(QString, fields);
    QFETCH(QString, request);
    QFETCH(QString, data);
    test::FakeObsServer obs;
    // Answers the requests that steps make to learn the current state. Any other request gets the
    // default reply, which is enough because only its arrival is checked.
    obs.set_handler([](const QString& type, const Json&) {
      test::FakeObsServer::Reply r;
      // The extra braces around the item make sceneItems a list with one object in it.
      if (type == QLatin1String("GetSceneItemList"))
        r.response_data = Json{{"sceneItems", {{{"sourceName", "Cam"}, {"sceneItemId", 3}, {"sceneItemEnabled", true}}}}};
      if (type == QLatin1String("GetSourceFilter")) r.response_data = Json{{"filterEnabled", true}};
      if (type == QLatin1String("GetStudioModeEnabled")) r.response_data = Json{{"studioModeEnabled", false}};
      return r;
    });
    QVERIFY(obs.start());
    _s->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    _s->setValue(QStringLiteral("obs_port"), obs.port());
    // A row that fails leaves its function early and skips the clearing at the end. Clearing here
    // too keeps a client for the previous fake's port from being used again.
    _clear_obs_client();
    _steps.prime(QStringLiteral("obs"), *_s);
    QVERIFY(_get_obs_client());
    Json step = parse_fields(fields);
    step["type"] = "obs";
    step["obs_action"] = to_std(action);
    _steps.execute_step(step);
    const auto reqs = obs_requests(obs);
    if (request.isEmpty()) {
      // Priming is counted as well, so connecting must not send a request of its own either.
      QCOMPARE(int(reqs.size()), 0);
    } else {
      QVERIFY(!reqs.empty());
      // Only the last request is compared, because some actions first ask for the state:
      // toggle_filter sends GetSourceFilter before SetSourceFilterEnabled.
      QCOMPARE(QString::fromStdString(reqs.back().value("requestType", "")), request);
      // The key is looked for first because reading a missing key from a const JSON object is not
      // allowed. A request without data becomes a null value, printed as "null".
      const Json d = reqs.back().contains("requestData") ? reqs.back()["requestData"] : Json();
      // Compared as text, so the order of the keys counts too: sceneName has to come before
      // sceneItemId, as in the source_visibility row.
      QCOMPARE(QString::fromStdString(d.dump()), data);
    }
    _clear_obs_client();
  }

  // An OBS step must let a connection failure out as an exception, so that its caller learns of
  // it. This differs from the HTTP step, which swallows its failures.
  void obs_dead_connection_reaches_the_runner() {
    auto obs = std::make_unique<test::FakeObsServer>();
    QVERIFY(obs->start());
    _s->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    _s->setValue(QStringLiteral("obs_port"), obs->port());
    _clear_obs_client();
    _steps.prime(QStringLiteral("obs"), *_s);
    // Holding the client keeps the object alive to the end, so a new client could not get the same
    // address and pass for the old one in the last comparison.
    auto held = _get_obs_client();
    QVERIFY(held);
    // The server goes away while the client is connected, so the failure first shows when the step
    // sends its request.
    obs.reset();
    bool thrown = false;
    try {
      _steps.execute_step(Json{{"type", "obs"}, {"obs_action", "toggle_record"}});
    } catch (const std::exception&) {
      thrown = true;
    }
    QVERIFY(thrown);
    // The step never rebuilds the client: the dead one stays cached.
    QCOMPARE(_get_obs_client().get(), held.get());
    _clear_obs_client();
  }

  // ---- Spotify ----
  void spotify_actions_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("fields");
    QTest::addColumn<QString>("call");  // "METHOD path?query" of the last request, "" for none
    // The expected values follow from the player state the fake reports: paused, shuffle off,
    // repeat off, track t1. So play_pause must start playback, shuffle becomes true, repeat moves
    // from off to context, and the saved track is t1.
    QTest::newRow("play_pause while paused") << "play_pause" << "" << "PUT /v1/me/player/play";
    QTest::newRow("next_track") << "next_track" << "" << "POST /v1/me/player/next";
    QTest::newRow("prev_track") << "prev_track" << "" << "POST /v1/me/player/previous";
    QTest::newRow("save_track") << "save_track" << "" << "PUT /v1/me/library?uris=spotify:track:t1";
    QTest::newRow("toggle_shuffle") << "toggle_shuffle" << "" << "PUT /v1/me/player/shuffle?state=true";
    QTest::newRow("cycle_repeat") << "cycle_repeat" << "" << "PUT /v1/me/player/repeat?state=context";
    // Volumes are limited to 100, so 150 is sent as 100. In the rows below, text is read with its
    // blanks ignored, 42.9 loses its fraction, and a word or a missing field falls back to 50.
    QTest::newRow("set_volume 150") << "set_volume" << R"({"spotify_volume":150})"
                                    << "PUT /v1/me/player/volume?volume_percent=100";
    QTest::newRow("set_volume text") << "set_volume" << R"({"spotify_volume":" 30 "})"
                                     << "PUT /v1/me/player/volume?volume_percent=30";
    QTest::newRow("set_volume fraction") << "set_volume" << R"({"spotify_volume":42.9})"
                                         << "PUT /v1/me/player/volume?volume_percent=42";
    QTest::newRow("set_volume word") << "set_volume" << R"({"spotify_volume":"loud"})"
                                     << "PUT /v1/me/player/volume?volume_percent=50";
    QTest::newRow("set_volume absent") << "set_volume" << "" << "PUT /v1/me/player/volume?volume_percent=50";
    // This call has its parameters in the body, so the expected text carries the JSON after the
    // path.
    QTest::newRow("transfer_playback") << "transfer_playback" << R"({"spotify_device_id":"dev9"})"
                                       << "PUT /v1/me/player {\"device_ids\":[\"dev9\"],\"play\":true}";
    QTest::newRow("transfer, no device") << "transfer_playback" << "" << "";
    QTest::newRow("unknown") << "rewind" << "" << "";
  }
  void spotify_actions() {
    QFETCH(QString, action);
    QFETCH(QString, fields);
    QFETCH(QString, call);
    Recorder rec;
    HttpFakeServer api([&](httplib::Server& s) {
      auto player = R"({"is_playing":false,"shuffle_state":false,"repeat_state":"off","item":{"id":"t1"}})";
      // The optional group serves both the player state and the currently playing track. player is
      // captured by value because it is a local of the setup function, which has returned by the
      // time a request comes in.
      s.Get(R"(/v1/me/player(/currently-playing)?)", [&, player](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.set_content(player, "application/json");
      });
      // Accepts a change with 204 and no body. Since the patterns below take any path under /v1/,
      // a wrong endpoint is recorded and then fails the comparison.
      auto write = [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.status = 204;
      };
      s.Put(R"(/v1/.*)", write);
      s.Post(R"(/v1/.*)", write);
    });
    // The endpoints belong to the class and not to a client, so they are pointed at the fake
    // before priming creates one.
    SpotifyClient::_set_endpoints_for_tests(api.url("/v1"), api.url("/api/token"));
    _set_secret(QStringLiteral("spotify_client_id"), QStringLiteral("cid"));
    _set_secret(QStringLiteral("spotify_access_token"), QStringLiteral("acc"));
    _set_secret(QStringLiteral("spotify_refresh_token"), QStringLiteral("ref"));
    // Each row has a new fake, so a client left over from an earlier row must not be found by
    // priming.
    _clear_spotify_client_cache();
    _steps.prime(QStringLiteral("spotify"), *_s);
    QVERIFY(_get_spotify_client(nullptr));
    Json step = parse_fields(fields);
    step["type"] = "spotify";
    step["spotify_action"] = to_std(action);
    _steps.execute_step(step);
    std::vector<Recorded> writes;
    // Reads of the player state are left out, since a toggle needs them before its change. Only
    // the requests that change something are counted, and there may be at most one.
    for (const auto& r : rec.all())
      if (r.method != "GET") writes.push_back(r);
    if (call.isEmpty()) {
      QCOMPARE(int(writes.size()), 0);
    } else {
      QCOMPARE(int(writes.size()), 1);
      const auto& w = writes.back();
      // Builds the form used in the table, for example "PUT
      // /v1/me/player/volume?volume_percent=30". The question mark and the body appear only when
      // there is something to show.
      std::string got = w.method + " " + w.path + (w.query.empty() ? "" : "?" + w.query);
      if (!w.body.empty()) got += " " + w.body;
      QCOMPARE(QString::fromStdString(got), call);
    }
    _clear_spotify_client_cache();
  }

  // Secrets saved by earlier rows may still be in the store. The step must not use them to make a
  // client of its own.
  void spotify_without_client_does_nothing() {
    _clear_spotify_client_cache();
    _execute_spotify_step(Json{{"type", "spotify"}, {"spotify_action", "next_track"}});
    QVERIFY(!_get_spotify_client(nullptr));
  }

  // ---- HTTP request ----
  void api_call_requests_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");  // appended to the fake's base; a full URL when it has a scheme
    QTest::addColumn<QString>("headers");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");  // "METHOD path body|content-type|x-api-key", "" for nothing sent
    // The method is sent in upper case however it was typed. No content type is added for the
    // plain body, hence the empty part between the two bars.
    QTest::newRow("lower-case method") << "post" << "/hook" << R"({"X-Api-Key":"k1"})" << "hi"
                                       << "POST /hook hi||k1";
    QTest::newRow("typed body") << "PUT" << "/hook" << R"({"Content-Type":"application/json"})" << R"({"a":1})"
                                << R"(PUT /hook {"a":1}|application/json|)";
    QTest::newRow("get without body") << "GET" << "/hook" << "" << "" << "GET /hook ||";
    // Header text that cannot be parsed is dropped and the request still goes out, without the
    // key. Headers that do parse but hold an unusable value stop the request, as the next two rows
    // show.
    QTest::newRow("headers not JSON") << "POST" << "/hook" << "{X-Api-Key: k1" << "x" << "POST /hook x||";
    QTest::newRow("header value not text") << "POST" << "/hook" << R"({"X-Api-Key":5})" << "x" << "";
    // In the raw string the \r\n is still a JSON escape; parsing turns it into a real line break.
    // Sent as it is, it would end the header and start another one, so nothing may be sent.
    QTest::newRow("header value with line break") << "POST" << "/hook" << R"({"X-Api-Key":"a\r\nEvil: 1"})" << "x"
                                                  << "";
    // A method containing blanks would change the request line itself, so it is refused before
    // anything is sent.
    QTest::newRow("method with blank") << "GET /x HTTP/1.1" << "/hook" << "" << "" << "";
    // Only http addresses are expected to work here; this row and the next must leave the fake
    // without a request.
    QTest::newRow("ftp scheme") << "GET" << "ftp://127.0.0.1/hook" << "" << "" << "";
    QTest::newRow("file scheme") << "GET" << "file:///etc/passwd" << "" << "" << "";
    // The dash stands for an empty URL, because an empty path would just mean the fake's base
    // address.
    QTest::newRow("empty url") << "GET" << "-" << "" << "" << "";
    // Only a marker: the port is not known until the fake runs, so the test builds the full
    // address with the upper-case scheme.
    QTest::newRow("upper-case scheme") << "DELETE" << "HTTP://" << "" << "" << "DELETE /hook ||";
    QTest::newRow("unicode body") << "POST" << "/hook" << "" << "grüße" << "POST /hook grüße||";
  }
  void api_call_requests() {
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, headers);
    QFETCH(QString, body);
    QFETCH(QString, expected);
    Recorder rec;
    HttpFakeServer srv([&](httplib::Server& s) {
      auto h = [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.status = 500;  // the answer is ignored
      };
      // All four methods share one handler, so the method in the record is the one that really
      // arrived.
      s.Get("/hook", h);
      s.Post("/hook", h);
      s.Put("/hook", h);
      s.Delete("/hook", h);
    });
    QString url = path.contains(QLatin1String("://")) ? path : srv.base() + path;
    if (path == QLatin1String("HTTP://")) url = QStringLiteral("HTTP://127.0.0.1:%1/hook").arg(srv.port);
    if (path == QLatin1String("-")) url.clear();
    _steps.execute_step(Json{{"type", "api_call"}, {"method", to_std(method)}, {"url", to_std(url)},
                             {"headers", to_std(headers)}, {"body", to_std(body)}, {"timeout", 5}});
    const auto got = rec.all();
    if (expected.isEmpty()) {
      QCOMPARE(int(got.size()), 0);
      return;
    }
    QCOMPARE(int(got.size()), 1);
    const auto& r = got[0];
    // Joins the parts as in the table: a PUT of {"a":1} with a JSON content type and no key gives
    // PUT /hook {"a":1}|application/json| with nothing after the last bar.
    QCOMPARE(QString::fromStdString(r.method + " " + r.path + " " + r.body + "|" + r.content_type + "|" + r.api_key),
             expected);
  }

  // Follows a redirect once to another server and once within the same one. The caller's headers
  // may hold secrets, so they must be dropped in the first case and kept in the second.
  void api_call_redirects_keep_headers_with_their_host() {
    Recorder rec;
    // Created first because the other server's redirect needs its address, and so also destroyed
    // last.
    HttpFakeServer other([&](httplib::Server& s) {
      s.Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.set_content("ok", "text/plain");
      });
    });
    HttpFakeServer first([&](httplib::Server& s) {
      s.Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.set_redirect(other.url("/landing").toStdString(), 302);
      });
      s.Get("/here", [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        // A location without a host, which has to be resolved against the server that sent it.
        res.set_redirect("/landing2", 307);
      });
      s.Get("/landing2", [&](const httplib::Request& req, httplib::Response& res) {
        rec.add(req);
        res.set_content("ok", "text/plain");
      });
    });
    const QString headers = QStringLiteral(R"({"X-Api-Key":"secret-key","Authorization":"Bearer t"})");
    _execute_api_call(QStringLiteral("get"), first.url("/away"), headers, QString(), 5);
    auto got = rec.all();
    // Both servers write to the same recorder: entry 0 is the request to /away, entry 1 the one
    // that followed the redirect.
    QCOMPARE(int(got.size()), 2);
    QCOMPARE(QString::fromStdString(got[0].api_key), QStringLiteral("secret-key"));
    QCOMPARE(QString::fromStdString(got[1].path), QStringLiteral("/landing"));
    // An empty string means that the header was not sent. The first entry, checked above, shows
    // that the key did go to the server it was meant for.
    QCOMPARE(QString::fromStdString(got[1].api_key), QString());
    QCOMPARE(QString::fromStdString(got[1].auth), QString());
    // Starts the count again, so the second call is also expected to give exactly two entries.
    rec.clear();
    // The same origin keeps them.
    _execute_api_call(QStringLiteral("GET"), first.url("/here"), headers, QString(), 5);
    got = rec.all();
    QCOMPARE(int(got.size()), 2);
    QCOMPARE(QString::fromStdString(got[1].path), QStringLiteral("/landing2"));
    QCOMPARE(QString::fromStdString(got[1].api_key), QStringLiteral("secret-key"));
    QCOMPARE(QString::fromStdString(got[1].auth), QStringLiteral("Bearer t"));
  }

  // Covers two ways for a call to fail, a refused connection and a time-out. An exception from
  // either would fail the test, so reaching the end is part of the check.
  void api_call_failures_are_swallowed() {
    // Nothing listens: the step returns without a throw.
    _steps.execute_step(Json{{"type", "api_call"}, {"method", "GET"},
                             {"url", QStringLiteral("http://127.0.0.1:%1/x").arg(test::free_tcp_port()).toStdString()},
                             {"timeout", "2"}});
    // A server that answers only when let go (or after a minute): the step's 1 s time-out ends
    // the call while the server still holds it.
    std::atomic<bool> let_go{false};
    // Counts handlers that got past their wait. Like the flag, it is declared before the server,
    // so both outlive the handler that uses them.
    std::atomic<int> answered{0};
    HttpFakeServer slow([&](httplib::Server& s) {
      s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        // 6000 rounds of 10 ms make the minute. The bound matters when a check fails and the
        // function is left before the flag is set.
        for (int i = 0; i < 6000 && !let_go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ++answered;
        res.set_content("late", "text/plain");
      });
    });
    _execute_api_call(QStringLiteral("GET"), slow.url("/slow"), QString(), QString(), 1);
    // Still zero means that the call returned while the handler was waiting. Had the step waited
    // for the answer, this would be one.
    QCOMPARE(answered.load(), 0);
    // Set before the server is destroyed at the end of the function, so its handler can finish at
    // once.
    let_go = true;
  }

  // Looks at how the numeric fields are read from JSON, without running a step or a server.
  void field_readers_data() {
    QTest::addColumn<QString>("step");
    QTest::addColumn<double>("db");
    QTest::addColumn<int>("volume");
    QTest::addColumn<double>("timeout");
    // The defaults: 0 dB, volume 50 and a time-out of 10. The rows with words and nulls fall back
    // to the same values.
    QTest::newRow("absent") << "{}" << 0.0 << 50 << 10.0;
    // A fraction is cut towards zero, so -3.7 becomes -3. The value is not limited here; the 150
    // that is sent as 100 in the Spotify table is limited later, on the way to the request.
    QTest::newRow("numbers") << R"({"obs_volume_db":-6.5,"spotify_volume":-3.7,"timeout":30})" << -6.5 << -3 << 30.0;
    // Numbers may also come as text, and blanks around them are ignored.
    QTest::newRow("texts") << R"({"obs_volume_db":" -10.5 ","spotify_volume":" 70 ","timeout":"2.5"})" << -10.5 << 70
                           << 2.5;
    QTest::newRow("words") << R"({"obs_volume_db":"loud","spotify_volume":"max","timeout":"soon"})" << 0.0 << 50
                           << 10.0;
    // A null counts as absent. A time-out of 0 is also replaced by 10, while 0 is an ordinary
    // value for the volume in dB.
    QTest::newRow("nulls and zero") << R"({"obs_volume_db":null,"spotify_volume":null,"timeout":0})" << 0.0 << 50
                                    << 10.0;
  }
  void field_readers() {
    QFETCH(QString, step);
    QFETCH(double, db);
    QFETCH(int, volume);
    QFETCH(double, timeout);
    // The fields are read when the step is built from its JSON, so the checks below need nothing
    // but the object.
    const MacroStep s(json_parse(to_std(step)));
    QCOMPARE(s.obs_volume_db, db);
    QCOMPARE(s.spotify_volume, volume);
    QCOMPARE(s.timeout, timeout);
  }
};

OSTREL_QTEST_CORE_MAIN(TestServiceSteps)
#include "test_service_steps.moc"
