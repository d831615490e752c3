// The macro builder's service step editors against loopback stand-ins of the services (Home
// Assistant REST, the Discord IPC socket, obs-websocket, the Spotify Web API), services that
// are down or not set up, the action tab grid, and how a test run readies the clients.
#include "builder_kit.h"
#include "core/credential_store.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_discord_ipc.h"
#include "fake_home_assistant.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macro_fakes.h"
#include "macros/macro_runner.h"
#include "macros/service_steps/service_macro_steps.h"
#include "macros/test_run_overlay.h"
#include "core/off_gui.h"
#include "mixer/macro_builder_panel.h"
#include "support/fake_obs_server.h"
#include "support/gui_stall_probe.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <atomic>

using namespace ostrel;
using namespace ostrel::test;

namespace {

Json js(const char* text) { return json_parse(text); }

QStringList items(QComboBox* c) {
  QStringList out;
  for (int i = 0; i < c->count(); ++i) out << c->itemText(i);
  return out;
}

// The action cards the grid shows, and the one marked selected.
QStringList shown_cards(const MacroBuilderPanel& b) {
  auto* grid = b._editor_content->findChild<QWidget*>(QStringLiteral("actionGrid"));
  QStringList out;
  for (auto* c : grid->findChildren<QPushButton*>()) {
    if (c->isVisibleTo(grid)) out << c->property("action").toString();
  }
  return out;
}
QString marked_card(const MacroBuilderPanel& b) {
  auto* grid = b._editor_content->findChild<QWidget*>(QStringLiteral("actionGrid"));
  for (auto* c : grid->findChildren<QPushButton*>()) {
    if (c->styleSheet().contains(QStringLiteral("solid"))) return c->property("action").toString();
  }
  return QString();
}

bool visible(const MacroBuilderPanel& b, QWidget* w) { return w && w->isVisibleTo(b._editor_content); }

// Requests of one type the obs-websocket stand-in received.
int obs_requests(const FakeObsServer& obs, const char* type) {
  int n = 0;
  for (const auto& m : obs.received()) {
    if (m.is_object() && m.value("op", -1) == 6 && m["d"].value("requestType", "") == type) ++n;
  }
  return n;
}

// A Spotify Web API stand-in: the device list, optionally slow, answering its n-th request
// with `answers[n]` (the last one again after that).
class FakeSpotifyApi {
 public:
  explicit FakeSpotifyApi(std::vector<std::string> answers) : _answers(std::move(answers)) {}
  QString api() const { return _http.url(QStringLiteral("/v1")); }
  QString token_url() const { return _http.url(QStringLiteral("/api/token")); }
  int requests() const { return _requests.load(); }
  int answered() const { return _answered.load(); }
  std::atomic<int> first_delay_ms{0};

 private:
  std::vector<std::string> _answers;
  std::atomic<int> _requests{0}, _answered{0};
  HttpFakeServer _http{[this](httplib::Server& srv) {
    srv.Get("/v1/me/player/devices", [this](const httplib::Request&, httplib::Response& res) {
      const int n = _requests++;
      if (n == 0 && first_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(first_delay_ms.load()));
      res.set_content(_answers[std::min<size_t>(static_cast<size_t>(n), _answers.size() - 1)], "application/json");
      ++_answered;
    });
  }};
};

}  // namespace

class TestMacroBuilderServices : public QObject {
  Q_OBJECT
  std::shared_ptr<MemoryCredentialStore> _store;
  std::unique_ptr<QSettings> _s;

  void forget_clients() {
    _reset_ha_client();
    _close_discord_client();
    _clear_obs_client();
    _clear_spotify_client_cache();
  }

 private slots:
  void initTestCase() {
    _load_icon_fonts();
    _store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(_store);
    _s = open_settings();
  }
  void init() {
    _s->clear();
    _s->sync();
    forget_clients();
    PluginRegistry::instance()._clear_for_tests();
  }
  void cleanup() {
    _stop_off_gui_work();
    forget_clients();
    _register_macro_service_steps(nullptr);
    PluginRegistry::instance()._clear_for_tests();
  }

  // ---- Home Assistant ----------------------------------------------------------------------

  void ha_lists_entities_by_action_and_keeps_a_saved_one() {
    FakeHomeAssistant ha("tok");
    ha.set_states(R"([{"entity_id":"switch.fan"},{"entity_id":"light.desk"},{"entity_id":"light.attic"},)"
                      R"({"entity_id":"automation.night"},{"entity_id":"automation.alarm"},{"entity_id":"scene.movie"}])");
    _s->setValue(QStringLiteral("ha_url"), ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"ha_service","ha_action":"toggle","entity":"light.renamed"},)"
                                        R"({"type":"ha_service","ha_action":"scene","entity":""}]})"));
    b._list->setCurrentRow(0);
    auto* entity = field<QComboBox>(b, "entity");
    // The saved entity is not among those Home Assistant lists: it stays, as a row of its own.
    QTRY_COMPARE(items(entity), (QStringList{"light.renamed", "light.attic", "light.desk", "switch.fan"}));
    QCOMPARE(entity->currentText(), QStringLiteral("light.renamed"));
    QCOMPARE(b._steps[0]["entity"], Json("light.renamed"));
    // Toggle -> Run Automation: only automations, and the first is stored (the old light is
    // no automation).
    auto* action = field<QComboBox>(b, "ha_action");
    action->setCurrentIndex(action->findData(QStringLiteral("trigger")));
    QCOMPARE(b._steps[0]["ha_action"], Json("trigger"));
    QTRY_COMPARE(items(entity), (QStringList{"automation.alarm", "automation.night"}));
    QCOMPARE(b._steps[0]["entity"], Json("automation.alarm"));
    entity->setCurrentIndex(1);  // the user's pick
    QCOMPARE(b._steps[0]["entity"], Json("automation.night"));
    // Back and forth within one domain keeps the user's pick.
    action->setCurrentIndex(action->findData(QStringLiteral("auto_off")));
    QTRY_COMPARE(items(entity), (QStringList{"automation.alarm", "automation.night"}));
    QCOMPARE(b._steps[0]["entity"], Json("automation.night"));
    // A new (empty) entity takes the first listed.
    b._list->setCurrentRow(1);
    entity = field<QComboBox>(b, "entity");
    QTRY_COMPARE(items(entity), QStringList{"scene.movie"});
    QCOMPARE(b._steps[1]["entity"], Json("scene.movie"));
  }

  void ha_not_configured_or_down() {
    MacroBuilderPanel b(js(R"({"steps":[{"type":"ha_service","entity":"light.desk"},)"
                                        R"({"type":"ha_service","entity":""}]})"));
    b._list->setCurrentRow(0);
    auto* entity = field<QComboBox>(b, "entity");
    QTRY_COMPARE(items(entity), QStringList{"(Connect HA in Settings)"});
    QCOMPARE(b._steps[0]["entity"], Json("light.desk"));
    // Configured, but nobody answers: nothing listed; the saved entity stays (shown alone).
    {
      FakeHomeAssistant gone("tok");
      _s->setValue(QStringLiteral("ha_url"), gone.url());
      gone.stop();
    }
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    b._build_editor(0);
    entity = field<QComboBox>(b, "entity");
    QTRY_VERIFY(entity->isEnabled());
    QCOMPARE(items(entity), QStringList{"light.desk"});
    QCOMPARE(b._steps[0]["entity"], Json("light.desk"));
    b._list->setCurrentRow(1);
    entity = field<QComboBox>(b, "entity");
    QTRY_VERIFY(entity->isEnabled());
    QCOMPARE(entity->count(), 0);
    QCOMPARE(b._steps[1]["entity"], Json(""));
  }

  // ---- Discord -----------------------------------------------------------------------------

  void discord_sections_and_lookup() {
    FakeDiscordIpc fake(discord_slot_path(0));
    fake.set_hook([](FakeDiscordConn& conn, const QString& cmd, const Json& frame) {
      if (cmd != QLatin1String("GET_CHANNEL")) return false;
      const std::string id = frame["args"].value("channel_id", "");
      Json data = id == "42" ? Json{{"id", "42"}, {"name", "General"}} : Json{{"id", id}};
      conn.send(1, FakeDiscordIpc::answer(frame, data));
      return true;
    });
    _s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"discord","discord_action":"join_channel","channel_id":"42"},)"
                                        R"({"type":"discord"}]})"));
    b._list->setCurrentRow(0);
    auto* name = field<QLineEdit>(b, "channel_name");
    auto* id = field<QLineEdit>(b, "channel_id");
    QVERIFY(visible(b, id));
    QVERIFY(!visible(b, field<QLineEdit>(b, "activity_name")));
    QCOMPARE(shown_cards(b), (QStringList{"join_channel", "leave_channel", "switch_text"}));
    QCOMPARE(marked_card(b), QStringLiteral("join_channel"));
    auto* lookup = field<QPushButton>(b, "lookup");
    lookup->click();
    QTRY_COMPARE(name->text(), QStringLiteral("General"));
    QCOMPARE(b._steps[0]["channel_name"], Json("General"));
    QCOMPARE(row_text(b, 0), QStringLiteral("Join Voice Channel: General"));
    id->setText(QStringLiteral("77"));
    name->clear();
    lookup->click();
    QTRY_COMPARE(name->placeholderText(), QStringLiteral("Channel not found"));
    // An empty id asks nothing: no work goes off the window's thread for it, and a lookup
    // that does ask, after it, is the only request Discord sees.
    QTRY_COMPARE(_off_gui_running(), 0);
    fake.clear();
    id->setText(QStringLiteral("   "));
    lookup->click();
    QVERIFY(lookup->isEnabled());
    QCOMPARE(_off_gui_running(), 0);
    id->setText(QStringLiteral("42"));
    lookup->click();
    QTRY_COMPARE(name->text(), QStringLiteral("General"));
    const std::vector<Json> asked = fake.frames();
    QCOMPARE(asked.size(), size_t(1));
    QCOMPARE(asked[0].value("cmd", ""), std::string("GET_CHANNEL"));
    QCOMPARE(asked[0]["args"].value("channel_id", ""), std::string("42"));
    // Another action shows its own section.
    test::find_button(b._editor_content, QStringLiteral("Other"))->click();
    test::find_button(b._editor_content, QStringLiteral("  Set Rich Presence"))->click();
    QCOMPARE(b._steps[0]["discord_action"], Json("set_activity"));
    QVERIFY(visible(b, field<QLineEdit>(b, "activity_name")));
    QVERIFY(!visible(b, id));
    // A step without an action opens on the first tab with the default marked and stored.
    b._list->setCurrentRow(1);
    QCOMPARE(marked_card(b), QStringLiteral("toggle_mute"));
    QCOMPARE(b._steps[1]["discord_action"], Json("toggle_mute"));
    fake.stop();
  }

  void discord_not_connected() {
    _s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"discord","discord_action":"switch_text","channel_id":"42"}]})"));
    b._list->setCurrentRow(0);
    field<QPushButton>(b, "lookup")->click();
    QTRY_COMPARE_WITH_TIMEOUT(field<QLineEdit>(b, "channel_name")->placeholderText(),
                              QStringLiteral("Discord not connected"), 15000);
  }

  // ---- OBS Studio --------------------------------------------------------------------------

  void obs_fetches_fill_lists_and_entries() {
    FakeObsServer obs;
    obs.set_handler([](const QString& type, const Json& data) {
      FakeObsServer::Reply r;
      if (type == QLatin1String("GetSceneList"))
        r.response_data = js(R"({"scenes":[{"sceneName":"Gaming"},{"sceneName":"BRB"},{"sceneName":""}]})");
      if (type == QLatin1String("GetSceneItemList") && data.value("sceneName", "") == "BRB")
        r.response_data = js(R"({"sceneItems":[{"sourceName":"Webcam"},{"sourceName":"Clock"}]})");
      if (type == QLatin1String("GetSceneCollectionList")) r.response_data = js(R"({"sceneCollections":["Main","Alt"]})");
      if (type == QLatin1String("GetInputList")) r.response_data = js(R"({"inputs":[]})");
      return r;
    });
    QVERIFY(obs.start());
    _s->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    _s->setValue(QStringLiteral("obs_port"), obs.port());
    MacroBuilderPanel b(js(R"({"steps":[{"type":"obs","obs_scene":"BRB"},)"
                                        R"({"type":"obs","obs_action":"switch_collection"},)"
                                        R"({"type":"obs","obs_action":"toggle_filter","obs_source":""},)"
                                        R"({"type":"obs","obs_action":"mute_source","obs_source":"Mic"}]})"));
    b._list->setCurrentRow(0);
    // No action stored: the Scenes tab, Switch Scene marked and stored.
    QCOMPARE(shown_cards(b), (QStringList{"switch_scene", "source_visibility", "switch_collection"}));
    QCOMPARE(marked_card(b), QStringLiteral("switch_scene"));
    QCOMPARE(b._steps[0]["obs_action"], Json("switch_scene"));
    auto* scene_sec = b._editor_content->findChild<QWidget*>(QStringLiteral("obs_scene"));
    auto* scene_list = scene_sec->findChild<QComboBox*>(QStringLiteral("fetched"));
    QVERIFY(!visible(b, scene_list));
    scene_sec->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_VERIFY(visible(b, scene_list));
    QCOMPARE(items(scene_list), (QStringList{"Gaming", "BRB"}));
    QCOMPARE(scene_list->currentText(), QStringLiteral("BRB"));
    QCOMPARE(field<QLineEdit>(b, "obs_scene")->text(), QStringLiteral("BRB"));
    // Picking from the list fills the entry and the step.
    scene_list->setCurrentIndex(0);
    emit scene_list->activated(0);
    QCOMPARE(b._steps[0]["obs_scene"], Json("Gaming"));
    QCOMPARE(row_text(b, 0), QStringLiteral("Switch Scene: Gaming"));
    // The visibility section fetches the items of the scene typed above.
    test::find_button(b._editor_content, QStringLiteral("  Toggle Source Visibility"))->click();
    field<QLineEdit>(b, "obs_scene")->setText(QStringLiteral("BRB"));
    auto* vis = b._editor_content->findChild<QWidget*>(QStringLiteral("visibility"));
    QVERIFY(visible(b, vis));
    vis->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_COMPARE(field<QLineEdit>(b, "obs_source_in_scene")->text(), QStringLiteral("Webcam"));
    QCOMPARE(b._steps[0]["obs_source"], Json("Webcam"));
    QCOMPARE(row_text(b, 0), QStringLiteral("Toggle Source Visibility: Webcam in BRB"));

    // An empty entry takes the first name fetched.
    b._list->setCurrentRow(1);
    auto* coll = b._editor_content->findChild<QWidget*>(QStringLiteral("obs_collection"));
    QVERIFY(visible(b, coll));
    coll->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_COMPARE(field<QLineEdit>(b, "obs_collection")->text(), QStringLiteral("Main"));
    QCOMPARE(b._steps[1]["obs_collection"], Json("Main"));

    // Filters need a source first: nothing is asked of OBS.
    b._list->setCurrentRow(2);
    auto* filter = b._editor_content->findChild<QWidget*>(QStringLiteral("filter"));
    QVERIFY(visible(b, filter));
    filter->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_COMPARE(field<QLineEdit>(b, "obs_filter")->placeholderText(), QStringLiteral("Enter a source name first"));
    QCOMPARE(obs_requests(obs, "GetSourceFilterList"), 0);

    // No names: the list stays hidden and the entry as it was.
    b._list->setCurrentRow(3);
    auto* src = b._editor_content->findChild<QWidget*>(QStringLiteral("obs_source"));
    src->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_COMPARE(obs_requests(obs, "GetInputList"), 1);
    QTRY_VERIFY(src->findChild<QPushButton*>(QStringLiteral("fetch"))->isEnabled());
    QVERIFY(!visible(b, src->findChild<QComboBox*>(QStringLiteral("fetched"))));
    QCOMPARE(field<QLineEdit>(b, "obs_source")->text(), QStringLiteral("Mic"));
    // Typing a volume stores the text as typed.
    test::find_button(b._editor_content, QStringLiteral("Audio"))->click();
    test::find_button(b._editor_content, QStringLiteral("  Set Volume"))->click();
    QVERIFY(visible(b, field<QLineEdit>(b, "obs_volume_db")));
    field<QLineEdit>(b, "obs_volume_db")->setText(QStringLiteral("loud"));
    QCOMPARE(b._steps[3]["obs_volume_db"], Json("loud"));
  }

  void obs_not_connected() {
    _s->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    _s->setValue(QStringLiteral("obs_port"), free_tcp_port());
    MacroBuilderPanel b(js(R"({"steps":[{"type":"obs","obs_action":"set_transition"}]})"));
    b._list->setCurrentRow(0);
    auto* sec = b._editor_content->findChild<QWidget*>(QStringLiteral("obs_transition"));
    QVERIFY(visible(b, sec));
    QCOMPARE(shown_cards(b).size(), 6);  // the Streaming tab
    sec->findChild<QPushButton*>(QStringLiteral("fetch"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(field<QLineEdit>(b, "obs_transition")->placeholderText(),
                              QStringLiteral("OBS not connected \u2014 check Settings"), 10000);
  }

  // ---- Spotify -----------------------------------------------------------------------------

  void spotify_devices() {
    FakeSpotifyApi api({R"({"devices":[{"id":"d1","name":"Desk","type":"Computer","is_active":true},)"
                                       R"({"id":"d2","name":"Kitchen","type":"","is_active":false},)"
                                       R"({"id":"d3","type":"Speaker"}]})"});
    SpotifyClient::_set_endpoints_for_tests(api.api(), api.token_url());
    _set_secret(QStringLiteral("spotify_client_id"), QStringLiteral("cid"));
    _set_secret(QStringLiteral("spotify_access_token"), QStringLiteral("acc"));
    _set_secret(QStringLiteral("spotify_refresh_token"), QStringLiteral("ref"));
    QVERIFY(_get_spotify_client(_s.get()));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"spotify","spotify_action":"transfer_playback","spotify_device_id":"gone"},)"
                                        R"({"type":"spotify","spotify_action":"shuffle_everything"}]})"));
    b._list->setCurrentRow(0);
    auto* devices = field<QComboBox>(b, "spotify_device_id");
    QVERIFY(visible(b, devices));
    QTRY_COMPARE(items(devices), (QStringList{"Desk (Computer)  *", "Kitchen", "Unknown (Speaker)"}));
    // The saved device is offline: it stays until the user picks a row.
    QCOMPARE(b._steps[0]["spotify_device_id"], Json("gone"));
    devices->setCurrentIndex(1);
    emit devices->activated(1);
    QCOMPARE(b._steps[0]["spotify_device_id"], Json("d2"));
    // The saved device is selected when listed.
    b._build_editor(0);
    devices = field<QComboBox>(b, "spotify_device_id");
    QTRY_COMPARE(devices->currentText(), QStringLiteral("Kitchen"));
    // An action the groups do not list: the first tab, no card marked, the key kept.
    b._list->setCurrentRow(1);
    QCOMPARE(shown_cards(b), (QStringList{"play_pause", "next_track", "prev_track"}));
    QCOMPARE(marked_card(b), QString());
    QCOMPARE(b._steps[1]["spotify_action"], Json("shuffle_everything"));
    QVERIFY(!visible(b, field<QComboBox>(b, "spotify_device_id")));
  }

  // Without a Spotify client there is no list to be empty: the list says what is missing.
  void spotify_without_client_asks_for_spotify() {
    MacroBuilderPanel b(js(R"({"steps":[{"type":"spotify","spotify_action":"transfer_playback"}]})"));
    b._list->setCurrentRow(0);
    QTRY_COMPARE(items(field<QComboBox>(b, "spotify_device_id")), QStringList{"(Connect Spotify in Settings)"});
  }

  // An answer for an editor that has been rebuilt, or a builder that has gone, is dropped.
  void late_device_list_is_dropped() {
    FakeSpotifyApi api({R"({"devices":[{"id":"old","name":"Old"}]})", R"({"devices":[{"id":"new","name":"New"}]})"});
    api.first_delay_ms = 700;
    SpotifyClient::_set_endpoints_for_tests(api.api(), api.token_url());
    _set_secret(QStringLiteral("spotify_client_id"), QStringLiteral("cid"));
    _set_secret(QStringLiteral("spotify_access_token"), QStringLiteral("acc"));
    _set_secret(QStringLiteral("spotify_refresh_token"), QStringLiteral("ref"));
    QVERIFY(_get_spotify_client(_s.get()));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"spotify","spotify_action":"transfer_playback"}]})"));
    b._list->setCurrentRow(0);  // the first, slow fetch
    QTRY_COMPARE(api.requests(), 1);
    b._build_editor(0);  // a new editor and a second, fast fetch
    auto* devices = field<QComboBox>(b, "spotify_device_id");
    QTRY_COMPARE(items(devices), QStringList{"New"});
    QTRY_COMPARE(api.answered(), 2);
    // Both fetches have ended, so both answers are on their way to the window: delivered
    // now, the late one must change nothing.
    QTRY_COMPARE(_off_gui_running(), 0);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(items(devices), QStringList{"New"});
    QCOMPARE(b._steps[0].value("spotify_device_id", ""), std::string(""));

    // The builder goes while a fetch is out: nothing is touched afterwards.
    auto* gone = new MacroBuilderPanel(js(R"({"steps":[{"type":"spotify","spotify_action":"transfer_playback"}]})"));
    gone->_list->setCurrentRow(0);
    delete gone;
    QTRY_COMPARE(_off_gui_running(), 0);
    QCoreApplication::sendPostedEvents();  // its answer arrives, for a builder that is gone
  }

  // ---- Test run readiness ------------------------------------------------------------------

  // A test run readies every service and plugin its steps use, as a press on the deck does.
  void test_run_primes_clients_and_plugins() {
    auto services = std::make_shared<FakeServiceSteps>();
    _register_macro_service_steps(services);
    auto plugin = std::make_shared<FakePlugin>(QStringLiteral("rec"));
    PluginRegistry::instance().register_plugin(plugin);
    MacroBuilderPanel b(js(R"({"steps":[{"type":"discord","discord_action":"toggle_mute"},)"
                                        R"({"type":"obs","obs_action":"toggle_record"},)"
                                        R"({"type":"spotify","spotify_action":"next_track"},)"
                                        R"({"type":"plugin:rec","rec_action":"go"},)"
                                        R"({"type":"ha_service","entity":"light.x"}]})"));
    b._test_btn->click();
    QCOMPARE(plugin->prime_count(), 1);  // on the window's thread, before the run starts
    QTRY_VERIFY(!b._runner);
    QCOMPARE(services->primed_list(), (QStringList{"ha_service", "discord", "obs", "spotify"}));
    QCOMPARE(int(services->executed_list().size()), 4);
    QCOMPARE(int(plugin->executed_list().size()), 1);
  }

  void test_run_builds_the_home_assistant_client_first() {
    _install_service_macro_steps();
    FakeHomeAssistant ha("tok");
    _s->setValue(QStringLiteral("ha_url"), ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    QVERIFY(!_get_ha_client(nullptr));
    MacroBuilderPanel b(js(R"({"steps":[{"type":"ha_service","ha_action":"turn_on","entity":"light.desk"}]})"));
    b._test_btn->click();
    // Built on the run's thread before its first step: the step finds it.
    QTRY_COMPARE(ha.count("/api/services/homeassistant/turn_on"), 1);
    QVERIFY(_get_ha_client(nullptr));
    QTRY_VERIFY(!b._runner);
    QVERIFY(!b._test_overlay);
  }

  // ---- Services that hang ------------------------------------------------------------------

  // TEST RUN of a Discord step while Discord takes the connection and never answers: the click
  // returns at once and the window keeps answering while the run readies Discord on its own
  // thread; the builder closed meanwhile goes at once and quit ends the run.
  void test_run_readies_a_hanging_service_off_the_window_thread() {
    _install_service_macro_steps();
    SilentListener discord(discord_slot_path(0));
    _s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("tok"));
    auto* b = new MacroBuilderPanel(js(R"({"steps":[{"type":"discord","discord_action":"toggle_mute"}]})"));
    GuiStallProbe probe;
    probe.start();
    b->_test_btn->click();
    // The click came back while Discord still holds the connection it never answers: a click
    // that waited for the handshake would find it given up (or never return).
    QVERIFY2(discord.accepted() == 0 || discord.open_now() == 1,
             qPrintable(QStringLiteral("accepted %1, open %2").arg(discord.accepted()).arg(discord.open_now())));
    QVERIFY(b->_test_overlay);
    QTRY_COMPARE(discord.accepted(), 1);
    // The window turns some 300 times (1.5 s of its probe's ticks) while the run waits on Discord.
    QVERIFY(wait_until([&] { return probe.ticks() >= 300; }, 10000));
    QCOMPARE(discord.open_now(), 1);
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    // Closing and quit each take a moment, Discord's handshake 10 s.
    QElapsedTimer t;
    t.start();
    delete b;
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 10000), qPrintable(QString::number(t.elapsed())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < deadline_below_ms(3000, 10000), qPrintable(QString::number(t.elapsed())));
  }

  // Closing the builder while its test run is inside an API call that gets no answer (a
  // 120 s time-out): closing returns at once, the run is handed over and told to stop, and
  // quit joins it within seconds.
  void closing_during_a_hanging_step_returns_at_once() {
    _install_service_macro_steps();
    SilentListener api;
    const QString steps = QStringLiteral(R"({"steps":[{"type":"api_call","method":"GET","url":"%1/hook","timeout":120},)"
                                         R"({"type":"delay","duration_ms":60000}]})")
                              .arg(api.base());
    auto* b = new MacroBuilderPanel(js(steps.toStdString().c_str()));
    b->_test_btn->click();
    QTRY_COMPARE(api.accepted(), 1);
    QVERIFY(wait_until([&] { return !api.requests().isEmpty(); }, 5000));  // the run is inside the call
    // Closing and quit each take a moment, the call up to two minutes.
    QElapsedTimer t;
    t.start();
    delete b;
    QVERIFY2(t.elapsed() < deadline_ms(1000), qPrintable(QString::number(t.elapsed())));
    // The run is now the process-wide owner's; told to stop, it may already have ended.
    QVERIFY(_off_gui_running() <= 1);
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < deadline_ms(3000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(_off_gui_running(), 0);
  }
};

OSTREL_QTEST_MAIN(TestMacroBuilderServices)
#include "test_macro_builder_services.moc"
