// The SMARTHOME widget and the deck's tile controls inside one process: a real reader on the
// fake deck reports the widget and sends the controls, the feed polls a loopback Home
// Assistant fake (bearer token checked, service calls recorded, toggles applied) and the deck
// records what it is sent. The poll period is shortened and the wall clock is the test's.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/smart_home_feed.h"
#include "integrations/homeassistant/fake_home_assistant.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

#include <atomic>
#include <memory>

using namespace ostrel;

namespace {

const char* kStates = R"([
  {"entity_id": "light.kitchen", "state": "on", "attributes": {"friendly_name": "Kitchen Light", "brightness": 128}},
  {"entity_id": "light.desk", "state": "off", "attributes": {"friendly_name": "Desk Lamp", "brightness": 255}},
  {"entity_id": "fan.ceiling", "state": "on", "attributes": {"friendly_name": "Ceiling", "percentage": 60}},
  {"entity_id": "climate.hall", "state": "heat",
   "attributes": {"friendly_name": "Hall", "current_temperature": 21.0, "temperature_unit": "°C"}},
  {"entity_id": "cover.blind", "state": "open", "attributes": {"friendly_name": "Blind", "current_position": 40}}
])";

const QString kLine =
    "MULTIHADATA=L#FFCC00:Kitchen|on|50|L:Desk Lamp|off||F:Ceiling|on|60%|C:Hall|heat|21.0°C|V:Blind|open|40%";

struct SmartHomeRig {
  test::TestEnv env;
  test::FakeHomeAssistant ha{"tok"};
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::atomic<qint64> clock_offset_ms{0};
  std::unique_ptr<DeviceFeeds> feeds;

  bool open() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _reset_ha_client();
    if (!_set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"))) return false;
    settings->setValue("ha_url", ha.url());
    const QStringList entities = {"light.kitchen", "light.desk", "fan.ceiling", "climate.hall", "cover.blind"};
    for (int i = 0; i < 5; ++i) settings->setValue(QStringLiteral("widget_ha_entity_%1").arg(i), entities[i]);
    settings->setValue("widget_ha_name_0", "Kitchen");
    settings->setValue("widget_ha_color_0", "FFCC00");
    ha.set_states(kStates);
    if (!c.open()) return false;
    FeedTimings t;
    t.ha_poll_s = 0.2;
    t.now = [this] { return QDateTime::currentDateTime().addMSecs(clock_offset_ms.load()); };
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return c.reader; }, t);
    feeds->dispatcher()->reader_started(c.reader);
    return true;
  }
  QStringList sent() { return c.deck.line_texts().filter(QRegularExpression("^MULTIHADATA=")); }
  // The deck's wait would block the thread the feed runs on.
  bool has(const QString& line, int ms = 5000) {
    return test::wait_until([&] { return c.deck.line_texts().contains(line); }, ms);
  }
  bool wait_sent(int n, int ms = 5000) {
    return test::wait_until([&] { return sent().size() >= n; }, ms);
  }
  // Service calls the fake received as "<path> <body>".
  QStringList calls() {
    QStringList out;
    for (const auto& r : ha.requests())
      if (r.path.rfind("/api/services/", 0) == 0) out << QString::fromStdString(r.path + " " + r.body);
    return out;
  }
  ~SmartHomeRig() {
    if (feeds) feeds->dispatcher()->quitting();
    feeds.reset();
    _reset_ha_client();
    set_credential_store(nullptr);
  }
};

EntitySummary summary(const char* state_json, const QString& id) {
  std::vector<Json> states;
  for (const Json& s : Json::parse(state_json)) states.push_back(s);
  return _ha_slot_summary(states, id);
}

}  // namespace

Q_DECLARE_METATYPE(EntitySummary)

class TestSmartHomeFeed : public QObject {
  Q_OBJECT
 private slots:
  void slot_summary_data() {
    QTest::addColumn<QString>("states");
    QTest::addColumn<QString>("id");
    QTest::addColumn<EntitySummary>("expected");
    QTest::newRow("light on at 128") << R"([{"entity_id": "light.a", "state": "on", "attributes": {"brightness": 128}}])"
                                     << "light.a" << EntitySummary{"a", "on", "light", "50"};
    QTest::newRow("brightness no lamp reports, held in range")
        << R"([{"entity_id": "light.a", "state": "on", "attributes": {"brightness": 1e300}}])"
        << "light.a" << EntitySummary{"a", "on", "light", "9223372036854775807"};
    QTest::newRow("light off keeps no figure")
        << R"([{"entity_id": "light.a", "state": "off", "attributes": {"friendly_name": "A", "brightness": 128}}])"
        << "light.a" << EntitySummary{"A", "off", "light", ""};
    QTest::newRow("fan without percentage shows its preset")
        << R"([{"entity_id": "fan.f", "state": "on", "attributes": {"percentage": null, "preset_mode": "sleep"}}])"
        << "fan.f" << EntitySummary{"f", "on", "fan", "sleep"};
    QTest::newRow("climate without unit, any state")
        << R"([{"entity_id": "climate.c", "state": "off", "attributes": {"current_temperature": 19.5}}])"
        << "climate.c" << EntitySummary{"c", "off", "climate", "19.5°"};
    QTest::newRow("cover position, whole number")
        << R"([{"entity_id": "cover.v", "state": "closed", "attributes": {"current_position": 0}}])"
        << "cover.v" << EntitySummary{"v", "closed", "cover", "0%"};
    QTest::newRow("no state") << R"([{"entity_id": "switch.s", "attributes": {}}])"
                              << "switch.s" << EntitySummary{"s", "unknown", "switch", ""};
    QTest::newRow("not in the list") << "[]" << "light.gone" << EntitySummary{"gone", "?", "", ""};
    QTest::newRow("unused slot") << "[]" << "" << EntitySummary{};
  }
  void slot_summary() {
    QFETCH(QString, states);
    QFETCH(QString, id);
    QFETCH(EntitySummary, expected);
    const EntitySummary got = summary(states.toUtf8().constData(), id);
    QCOMPARE(QStringList({got.name, got.state, got.domain, got.extra}),
             QStringList({expected.name, expected.state, expected.domain, expected.extra}));
  }

  // Custom glyphs, colours and labels; empty tiles; names that would shift the deck's fields.
  void the_line() {
    EntitySummaries report(5);
    report[0] = {"Kitchen Light", "on", "light", "50"};
    report[2] = {"Fan|Room", "on", "fan", "low|high"};
    QVector<SmartHomeSlot> tiles(5);
    tiles[0].color = "ABCDE";  // five characters: no colour
    tiles[0].icon = "S";
    tiles[2].name = "Attic\nFan";
    tiles[4].name = "Spare";  // a label without an entity still shows
    QCOMPARE(_multi_ha_line(report, tiles),
             QString("MULTIHADATA=S:Kitchen Light|on|50||||F:Attic Fan|on|low high||||?:Spare||"));
    tiles[2].name = "A|B";
    QCOMPARE(_multi_ha_line(report, tiles).split('|').size(), 15);
    QCOMPARE(_multi_ha_line(std::nullopt, tiles), QString("MULTIHADATA=") + QString(14, '|'));
  }

  // The line on the widget, a keep-alive after more than 5 s, nothing more for unchanged polls,
  // and the bearer token on every request.
  void the_widget_polls() {
    SmartHomeRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,WIDGET,SMARTHOME");
    QVERIFY(r.wait_sent(1));
    QCOMPARE(r.sent().first(), kLine);
    QVERIFY(test::wait_until([&] { return r.ha.count("/api/states") >= 5; }, 10000));  // five polls, all the same
    QCOMPARE(r.sent().size(), 1);
    r.clock_offset_ms += 5100;
    QVERIFY(r.wait_sent(2));
    QCOMPARE(r.sent().last(), kLine);
    QVERIFY(r.ha.count("/api/states") >= 5);
    for (const auto& q : r.ha.requests()) QCOMPARE(q.authorization, std::string("Bearer tok"));

    // A change is sent at the next poll; another widget stops the poller.
    r.ha.set_states(QString::fromUtf8(kStates).replace("\"percentage\": 60", "\"percentage\": 80").toStdString());
    QVERIFY(r.wait_sent(3));
    QVERIFY(r.sent().last().contains("|F:Ceiling|on|80%|"));
    r.c.deck.send_line("STATE,WIDGET,PRINTER");  // none configured
    QVERIFY(test::wait_until([&] { return !r.feeds->smart_home()->running(); }, 3000));
    // A poll the stopped worker had already sent may still reach the fake (the stop does not
    // wait for the worker): one, never the three a poller still running makes meanwhile.
    const int polls = r.ha.count("/api/states");
    QTest::qWait(600);
    QVERIFY2(r.ha.count("/api/states") <= polls + 1, qPrintable(QString::number(r.ha.count("/api/states") - polls)));
  }

  void nothing_starts_without_a_token_or_an_entity() {
    SmartHomeRig r;
    QVERIFY(r.open());
    for (int i = 0; i < 5; ++i) r.settings->setValue(QStringLiteral("widget_ha_entity_%1").arg(i), "");
    r.c.deck.send_line("STATE,WIDGET,SMARTHOME");
    // The widget is shown once the line was handled, and the poller would have started with it.
    QVERIFY(test::wait_until([&] { return r.feeds->dispatcher()->active_widget() == "SMARTHOME"; }, 5000));
    QVERIFY(!r.feeds->smart_home()->running());
    r.settings->setValue("widget_ha_entity_0", "light.kitchen");
    _del_secret(QStringLiteral("ha_token"));
    r.feeds->restart_widget_feed("SMARTHOME");  // no client without the token
    QVERIFY(!r.feeds->smart_home()->running());
    QCOMPARE(r.sent().size(), 0);
    QCOMPARE(r.ha.requests().size(), size_t(0));
  }

  // The deck's toggle flips the tile at once; polls under way are held back until the
  // toggle's own worker has confirmed the states Home Assistant reports after the call.
  void toggle_flips_at_once_then_confirms() {
    SmartHomeRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,WIDGET,SMARTHOME");
    QVERIFY(r.wait_sent(1));
    r.c.deck.send_line("HA_TOGGLE,0");
    const QString flipped = QString(kLine).replace("Kitchen|on|50", "Kitchen|off|50");
    QVERIFY2(r.has(flipped, 3000), qPrintable(r.c.deck.line_texts().join('\n')));
    // A poll that read the old state before the call must not undo the flip.
    EntitySummaries stale(5);
    stale[0] = {"Kitchen Light", "on", "light", "50"};
    r.feeds->smart_home()->_on_smarthome_widget_data(stale);
    QVERIFY(test::wait_until([&] { return r.calls().size() == 1; }, 3000));
    QCOMPARE(r.calls().first(), QString(R"(/api/services/homeassistant/toggle {"entity_id":"light.kitchen"})"));
    QVERIFY(test::wait_until([&] { return r.feeds->smart_home()->controls_running() == 0; }, 3000));
    // Home Assistant now says "off" with no brightness: the confirmed line follows.
    QVERIFY(test::wait_until(
        [&] { return r.sent().last().startsWith("MULTIHADATA=L#FFCC00:Kitchen|off||"); }, 5000));
    QStringList after = r.sent().mid(r.sent().indexOf(flipped));
    QVERIFY2(!after.contains(kLine), qPrintable(after.join('\n')));
    QVERIFY2(after.last().startsWith("MULTIHADATA=L#FFCC00:Kitchen|off||"), qPrintable(after.join('\n')));

    // "unavailable" flips to "on"; a slot without an entity and a slot out of range do nothing.
    r.ha.set_states(QString::fromUtf8(kStates).replace("\"state\": \"on\", \"attributes\": {\"friendly_name\": \"Kitchen",
                                                        "\"state\": \"unavailable\", \"attributes\": {\"friendly_name\": \"Kitchen")
                        .toStdString());
    QVERIFY(test::wait_until([&] { return r.sent().last().contains("Kitchen|unavailable|"); }, 3000));
    r.settings->setValue("widget_ha_entity_3", "");
    const QString before = r.sent().last();
    r.c.deck.send_line("HA_TOGGLE,3");
    r.c.deck.send_line("HA_TOGGLE,9");
    r.c.deck.send_line("HA_TOGGLE,0");
    QVERIFY(r.has(QString(before).replace("Kitchen|unavailable|", "Kitchen|on|"), 3000));
    // The empty and the out-of-range slot came first: a call of theirs would have started
    // before the toggle's and ended once no control runs.
    QVERIFY(test::wait_until([&] { return r.calls().size() >= 2 && r.feeds->smart_home()->controls_running() == 0; }, 3000));
    QCOMPARE(r.calls().size(), 2);
  }

  // Slider-like controls wait 400 ms after the last move, each kind and slot on its own, so
  // two tiles moved together both change; the colour goes at once.
  void controls_reach_home_assistant() {
    SmartHomeRig r;
    QVERIFY(r.open());
    auto send_controls = [&] {
      for (const char* line : {"HA_BRIGHT,0,30", "HA_BRIGHT,1,70", "HA_BRIGHT,0,45", "HA_COLORTEMP,0,250",
                               "HA_FAN_SPEED,2,75", "HA_CLIMATE,3,22", "HA_COVER,4,10", "HA_COLOR,1,FF8000"})
        r.c.deck.send_line(line);
    };
    send_controls();
    // The controls need the cached client the feed builds; with none they do nothing.
    QTest::qWait(700);
    QCOMPARE(r.calls().size(), 0);
    QVERIFY(_get_ha_client(r.settings.get()));

    send_controls();
    QVERIFY(test::wait_until([&] { return r.calls().size() >= 7; }, 5000));
    QTest::qWait(600);
    QStringList calls = r.calls();
    // The colour went at once, ahead of every debounced call.
    QCOMPARE(calls.first(), QString(R"(/api/services/light/turn_on {"entity_id":"light.desk","rgb_color":[255,128,0]})"));
    calls.sort();
    QCOMPARE(calls, QStringList({
                        R"(/api/services/climate/set_temperature {"entity_id":"climate.hall","temperature":22})",
                        R"(/api/services/cover/set_cover_position {"entity_id":"cover.blind","position":10})",
                        R"(/api/services/fan/set_percentage {"entity_id":"fan.ceiling","percentage":75})",
                        R"(/api/services/light/turn_on {"entity_id":"light.desk","brightness_pct":70})",
                        R"(/api/services/light/turn_on {"entity_id":"light.desk","rgb_color":[255,128,0]})",
                        R"(/api/services/light/turn_on {"entity_id":"light.kitchen","brightness_pct":45})",
                        R"(/api/services/light/turn_on {"entity_id":"light.kitchen","color_temp":250})",
                    }));
    QCOMPARE(r.c.deck.line_texts().filter(QRegularExpression("^MULTIHADATA")).size(), 0);
  }
};

OSTREL_QTEST_MAIN(TestSmartHomeFeed)
#include "test_smart_home_feed.moc"
