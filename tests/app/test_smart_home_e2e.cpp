// The built program with the fake deck and a loopback Home Assistant fake (bearer token
// checked, service calls recorded, toggles applied): the deck shows the SMARTHOME widget,
// toggles a tile and moves two brightness sliders at once. The token reaches the program
// through a private Secret Service, as it would on a desktop.
#include "core/secrets.h"
#include "integrations/homeassistant/fake_home_assistant.h"
#include "support/huge_picture.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/secret_service_fixture.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"

#include <QFile>
#include <QtTest>

#include <memory>

using namespace ostrel;

class TestSmartHomeE2E : public QObject {
  Q_OBJECT
  // One private Secret Service for the whole run, the token stored in it.
  std::unique_ptr<test::SecretServiceFixture> _keyring;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    _keyring = std::make_unique<test::SecretServiceFixture>();
    QVERIFY2(_keyring->start(), qPrintable(_keyring->error()));
    QVERIFY(test::store_secret(QStringLiteral("ha_token"), QStringLiteral("ha-tok")));
  }
  void cleanupTestCase() { _keyring.reset(); }

  void smart_home_on_the_deck() {
    test::SecretServiceFixture& keyring = *_keyring;
    test::FakeHomeAssistant ha("ha-tok");
    ha.set_states(R"([
      {"entity_id": "light.kitchen", "state": "on", "attributes": {"friendly_name": "Kitchen Light", "brightness": 128}},
      {"entity_id": "light.desk", "state": "off", "attributes": {"friendly_name": "Desk|Lamp"}}
    ])");

    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"ha_url", ha.url()},
                       {"widget_ha_entity_0", "light.kitchen"},
                       {"widget_ha_name_0", "Kitchen"},
                       {"widget_ha_color_0", "FFCC00"},
                       {"widget_ha_entity_1", "light.desk"}},
                      {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    auto calls = [&] {
      QStringList out;
      for (const auto& r : ha.requests())
        if (r.path.rfind("/api/services/", 0) == 0) out << QString::fromStdString(r.path + " " + r.body);
      return out;
    };

    deck.send_line("STATE,PAGE,MULTI");
    deck.send_line("STATE,WIDGET,SMARTHOME");
    const QString line = "MULTIHADATA=L#FFCC00:Kitchen|on|50|L:Desk Lamp|off||||||||||";
    // The first line waits on the keyring's answer and Home Assistant's first reply: bounded
    // by the program's own time-outs for both, not by how fast they usually are.
    QVERIFY2(deck.wait_for_line(line, 60000),
             qPrintable(QStringLiteral("Home Assistant was asked %1 times\n").arg(ha.requests().size()) +
                        app.output() + QStringLiteral("\n--- the deck got:\n") + deck.line_texts().join('\n')));
    for (const auto& r : ha.requests()) QCOMPARE(r.authorization, std::string("Bearer ha-tok"));

    // The toggle flips the tile at once and reaches Home Assistant.
    deck.send_line("HA_TOGGLE,0");
    QVERIFY(deck.wait_for_line(QString(line).replace("Kitchen|on|50", "Kitchen|off|50"), 5000));
    QVERIFY(deck.wait_for([&] { return calls().size() == 1; }, 5000));
    QCOMPARE(calls().first(), QString(R"(/api/services/homeassistant/toggle {"entity_id":"light.kitchen"})"));
    QVERIFY(deck.wait_for_line(QString(line).replace("Kitchen|on|50", "Kitchen|off|"), 5000));

    // Two tiles' brightness moved within the debounce: both lights change.
    deck.send_line("HA_BRIGHT,0,30");
    deck.send_line("HA_BRIGHT,1,70");
    QVERIFY(deck.wait_for([&] { return calls().size() == 3; }, 5000));
    QStringList bright = calls().mid(1);
    bright.sort();
    QCOMPARE(bright, QStringList({R"(/api/services/light/turn_on {"entity_id":"light.desk","brightness_pct":70})",
                                  R"(/api/services/light/turn_on {"entity_id":"light.kitchen","brightness_pct":30})"}));
    QVERIFY(app.process().running());
    app.stop();
  }

  // A states answer of 14.8 MB whose one entity's attributes hold 3.7 million empty objects,
  // polled while the deck shows the widget: the tiles are right, the program's peak stays
  // within a few answers' size of where it rested, and once the deck has left the widget it
  // holds little more than at rest.
  void a_wide_states_answer_keeps_the_program_near_rest() {
    test::SecretServiceFixture& keyring = *_keyring;
    test::TestEnv env;  // settings of its own: none of the test before
    std::string states = "[{\"entity_id\": \"light.kitchen\", \"state\": \"on\", \"attributes\": "
                         "{\"friendly_name\": \"Kitchen Light\", \"brightness\": 128, \"extra\": [";
    states.reserve(15000000);
    for (int i = 0; i < 3700000; ++i) states += i ? ",{} " : "{} ";
    states += "]}}, {\"entity_id\": \"light.desk\", \"state\": \"off\", \"attributes\": {\"friendly_name\": \"Desk\"}}]";
    QVERIFY(states.size() > 14000000 && states.size() < (16u << 20));
    test::FakeHomeAssistant ha("ha-tok");
    ha.set_states(states);
    states = std::string();

    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"ha_url", ha.url()},
                       {"widget_ha_entity_0", "light.kitchen"},
                       {"widget_ha_entity_1", "light.desk"}},
                      {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    const qint64 pid = app.process().pid();
    const auto mib = [pid](const char* field) { return test::status_mib(pid, field); };
    const double rest = mib("VmRSS");
    QVERIFY(rest > 0);

    deck.send_line("STATE,PAGE,MULTI");
    deck.send_line("STATE,WIDGET,SMARTHOME");
    QVERIFY2(deck.wait_for_line("MULTIHADATA=L:Kitchen Light|on|50|L:Desk|off||||||||||", 60000),
             qPrintable(app.output()));
    // Several polls, each a whole answer.
    QVERIFY(deck.wait_for([&] { return ha.count("/api/states") >= 5; }, 60000));
    const double peak = mib("VmHWM") - rest;
    const int polled = ha.count("/api/states");
    deck.send_line("STATE,WIDGET,TIME");
    QVERIFY2(deck.wait_for([&] { return !deck.line_texts().filter(QRegularExpression("^MULTITIME=")).isEmpty(); }, 20000),
             qPrintable(app.output()));
    const double held = mib("VmRSS") - rest;
    qInfo("rest %.1f MiB; %d polls: peak %.1f MiB over rest; after the widget left %.1f MiB over rest", rest, polled,
          peak, held);
    QVERIFY2(peak < 160, qPrintable(QString::number(peak)));
    QVERIFY2(held < 64, qPrintable(QString::number(held)));
    QVERIFY(app.process().running());
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestSmartHomeE2E)
#include "test_smart_home_e2e.moc"
