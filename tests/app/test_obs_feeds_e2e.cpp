// The built program with the fake deck and a real OBS Studio (headless, private X server):
// the deck shows the OBS widget and the OBSMODE page and uses the page's controls; a second
// client changes OBS as a user would. The OBS password reaches the program through a private
// Secret Service, as it would on a desktop.
#include "core/secrets.h"
#include "integrations/obs/obs_websocket_client.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/obs_probe.h"
#include "support/obs_studio.h"
#include "support/secret_service_fixture.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

class TestObsFeedsE2E : public QObject {
  Q_OBJECT
 private slots:
  void obs_on_the_deck() {
    OSTREL_REQUIRE_TOOL("obs");
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    test::SecretServiceFixture keyring;
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    test::ObsStudio obs;
    QVERIFY(obs.start());
    // A slow answer from OBS on a loaded machine is not what this test looks at: a long bound.
    OBSWebSocketClient probe(QStringLiteral("127.0.0.1"), obs.port(), obs.password(), 60000);
    const bool up = test::wait_until([&] { return obs.running() && probe.connect().first; }, 90000, 200);
    if (!up) qWarning().noquote() << obs.log_tail();
    QVERIFY2(up, "OBS Studio did not open its websocket server");
    QVERIFY(probe.request("CreateScene", Json{{"sceneName", "Deck B"}}));
    probe.set_current_scene("Scene");
    QVERIFY(test::store_secret(QStringLiteral("obs_password"), obs.password()));

    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"obs_host", "127.0.0.1"},
                       {"obs_port", QString::number(obs.port())}},
                      {"DBUS_SESSION_BUS_ADDRESS=" + keyring.bus_address()}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    auto sent = [&](const QString& prefix) { return deck.line_texts().filter(QRegularExpression("^" + prefix)); };
    auto has = [&](const QString& line, int ms) {
      return deck.wait_for([&] { return deck.line_texts().contains(line); }, ms);
    };

    // The widget: unreachable until the third cycle connects from the settings, then the scene.
    deck.send_line("STATE,PAGE,MULTI");
    deck.send_line("STATE,WIDGET,OBS");
    QVERIFY2(deck.wait_for([&] { return !sent("MULTIOBSDATA=0\\|0\\|Scene\\|").isEmpty(); }, 20000),
             qPrintable(sent("MULTIOBSDATA").join('\n') + app.output()));
    probe.set_current_scene("Deck B");
    QVERIFY(deck.wait_for([&] { return !sent("MULTIOBSDATA=0\\|0\\|Deck B\\|").isEmpty(); }, 5000));

    // The page: the whole set, then a scene switched from the deck and a chapter OBS refuses.
    deck.send_line("STATE,PAGE,OBSMODE");
    QVERIFY(has("OBSCONN=1", 10000));
    QVERIFY(deck.wait_for([&] { return !sent("OBSSCENES=2\\|").isEmpty(); }, 5000));
    const QStringList scenes = sent("OBSSCENES=").first().split('|').mid(1);
    QVERIFY(scenes.contains("Scene") && scenes.contains("Deck B"));
    QVERIFY(has(QStringLiteral("OBSSCENE=%1").arg(scenes.indexOf("Deck B")), 5000));
    QVERIFY(deck.wait_for([&] { return !sent("OBSSTATS=").isEmpty() && !sent("OBSRECINFO=").isEmpty(); }, 5000));
    deck.send_line(QStringLiteral("OBS_SCENE,%1").arg(scenes.indexOf("Scene")));
    QVERIFY(test::wait_until([&] { return test::current_scene(probe) == "Scene"; }, 5000));
    deck.send_line("OBS_CHAPTER");
    QVERIFY(has("OBSERR=Chapter needs OBS 30.2+", 5000));

    // OBS goes away: the page hears it once.
    probe.close();
    obs.stop();
    QVERIFY(has("OBSCONN=0", 15000));
    QTest::qWait(4000);
    QCOMPARE(sent("OBSCONN=0").size(), 1);
    QVERIFY(app.process().running());
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestObsFeedsE2E)
#include "test_obs_feeds_e2e.moc"
