// The two roads through the real main window: it builds the mixer page in its stack and
// wires the fake deck's reader to it; the device gets the window's own page and resync lines.
#include "app/main_window.h"
#include "app/app_peers.h"
#include "audio/meter_poll_worker.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/fake_deck.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestMixerWindow : public QObject {
  Q_OBJECT

 private slots:
  // One window serves the whole scenario, so the steps depend on each other: the stores and
  // settings are filled before it is built, the deck's lines follow once it is connected, and the
  // teardown check comes last because it destroys the window.
  void roads_through_the_window() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    fresh_stores();
    PulseServer pulse;
    QString err;
    QVERIFY2(pulse.start(&err), qPrintable(err));

    const QString marker = QDir(CONFIG_ROOT()).filePath(QStringLiteral("ran_slot_14"));
    MacroConfigManager mgr;
    Json macro = {{"name", "Touch"},
                  {"steps", Json::array({{{"type", "run_command"}, {"command", ("touch " + marker).toStdString()}}})}};
    const QString id = mgr.save_macro(macro);
    _mac_set("mac_action_14", ("macro:" + id).toStdString());
    write_profiles(Json::array({{{"name", "Default"}, {"sliders", Json::array()}, {"macros", Json::array()}},
                                {{"name", "Gaming"}, {"sliders", Json::array({{{"label", "Game"}, {"value", 33}}})}}}));

    FakeDeck deck;
    QVERIFY(deck.start());
    QSettings settings(QDir(CONFIG_ROOT()).filePath(QStringLiteral("window.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("setup_complete"), true);
    settings.setValue(QStringLiteral("selected_port"), deck.path());
    settings.setValue(QStringLiteral("profile_overlay_enabled"), QStringLiteral("false"));
    auto peers = std::make_unique<AppPeers>(&settings);
    // Ownership moves into the window below, so this plain pointer is the way to reach the peers
    // afterwards. It must not be used once the window is gone.
    AppPeers* p = peers.get();
    MainWindow::Options o;
    o.start_monitoring_ms = 50;
    const QString path = deck.path();
    // Offers the window a single port whose name matches the selected_port setting, so it connects
    // to the fake deck whatever hardware the machine has. The path is captured by value, so the
    // function does not depend on a local variable.
    o.port_enumerator = [path] {
      PortInfo info;
      info.name = path;
      info.vid = 0x303A;
      info.interface_number = 0;
      return QList<PortInfo>{info};
    };
    auto win = std::make_unique<MainWindow>(&settings, std::move(peers), o);
    MainWindow& w = *win;
    // Meters are on from the start on a fresh installation, before any deck said so.
    QVERIFY(p->meter()->enabled());
    QVERIFY(p->page());
    QCOMPARE(p->page()->active_profile_name(), QStringLiteral("Default"));
    // READY comes from the window's side, so after it the reader is known to be talking to the
    // deck and the lines sent below have someone to read them.
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("READY")) > 0; }, 60000));

    deck.send_line(QStringLiteral("SLIDER,1,73"));
    QVERIFY(wait_until([] { return PulseServer::volume_pct(QStringLiteral("get-sink-volume"),
                                                           QString::fromLatin1(PulseServer::kSink)) == 73; },
                       10000));

    deck.send_line(QStringLiteral("PAGE_RIGHT"));
    deck.send_line(QStringLiteral("PAGE_RIGHT"));
    // Sent without waiting for the page changes. The macro is bound to slot 14 only, which is 2 *
    // 6 + 2, so the marker appears only if both changes were applied before the press.
    deck.send_line(QStringLiteral("MACRO:3:ON"));
    QVERIFY(wait_until([&] { return QFile::exists(marker); }, 10000));
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("MACROPAGEINDEX=1,4")) == 1; }, 5000));
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("MACROPAGEINDEX=2,4")) == 1; }, 5000));

    // Connecting may already have brought MCDONE lines, so the test looks for one more than before
    // to prove that the profile switch caused a resync.
    const int mcdone = deck.count(QStringLiteral("MCDONE"));
    deck.send_line(QStringLiteral("PC_PROFILE_SELECT,Gaming"));
    QVERIFY(wait_until([&] { return p->page()->active_profile_name() == QLatin1String("Gaming"); }, 5000));
    QCOMPARE(p->page()->fader(0)->value(), 33);
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("MCDONE")) == mcdone + 1; }, 5000));
    // The two numbers count differently: the slider label starts from 1, while the active profile
    // is its position from 0, so Gaming, the second profile, is 1.
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("LABEL,1,Game")) >= 1; }, 5000));
    QVERIFY(wait_until([&] { return deck.count(QStringLiteral("PC_PROFILE_ACTIVE,1")) >= 1; }, 5000));

    // The main window as users see it, in both themes.
    _load_icon_fonts();
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    // Gives four pictures, such as window_dark_1060.png. Each is grabbed only after the window has
    // settled, so that no half-finished animation is caught.
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      w._on_theme_changed(theme);
      for (int width : {1060, 720}) {
        w.resize(width, 700);
        w.show();
        QVERIFY(settled_for_picture(&w));
        QVERIFY(w.grab().toImage().save(QDir(dir).filePath(QStringLiteral("window_%1_%2.png").arg(theme).arg(width))));
      }
    }
    // The loop ends on the light theme, so dark is put back.
    apply_theme(QStringLiteral("dark"));

    // A window torn down without a quit (as here, or a test's): the meter poller asks the
    // session about the link every pass, so it has ended before the session is deleted.
    MeterPollWorker* meter = p->meter();
    QVERIFY(meter->isRunning());
    // Starts as true so that the test also fails if the session is never destroyed. The connection
    // has no receiver object, so the lambda runs directly inside the session's destruction and
    // sees the poller's state at that very moment.
    bool meter_outlived_session = true;
    QObject::connect(w.session(), &QObject::destroyed, [&] { meter_outlived_session = meter->isRunning(); });
    win.reset();
    QVERIFY(!meter_outlived_session);
  }
};

OSTREL_QTEST_MAIN(TestMixerWindow)
#include "test_mixer_window.moc"
