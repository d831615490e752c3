// The built program with a signed plugin that ships a device widget, against the fake deck:
// after identification the deck's inventory is asked for, the bundle goes up file by file
// with the tile last and is shown, a widget this program once installed whose plugin is gone
// is hidden, the custom widget page brings the clock keys, and an element event reaches the
// plugin, whose pushed value arrives on the deck.
#include "core/paths.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;
using test::write_bytes;

class TestPluginWidgetsE2E : public QObject {
  Q_OBJECT
 private slots:
  void bundle_sync_and_live_channel() {
    OSTREL_REQUIRE_TOOL("openssl");
    test::TestEnv env;
    test::TestSigningKey key;
    QVERIFY(key.ok());
    test::FakeDeck deck;
    QVERIFY(deck.start());
    deck.set_widgets({{"devclock", "1.0"}, {"gone", "1.0"}});

    const QString pkg = env.config_dir() + "/plugins/meter";
    test::write_package(pkg, "meter",
                        "import os\n"
                        "class M(OstrelPlugin):\n"
                        "    widget_id = 'meter'\n"
                        "    def on_widget_event(self, wid, eid, action):\n"
                        "        open(os.path.expanduser('~/meter-event'), 'w').write(action)\n"
                        "        self.push_widget_data('level', action)\n",
                        R"({"widgets": [{"id": "meter", "version": "1.0"}]})");
    write_bytes(pkg + "/widgets/meter/widget.json", R"({"elements": [{"id": "b1", "bind": "meter.level"}]})");
    write_bytes(pkg + "/widgets/meter/face.png", QByteArray("\x89PNG face", 9));
    QVERIFY(test::sign_package(pkg, key));

    test::write_publisher_keys(env.config_root(), key);
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"wbundle_gone", "digest-of-a-removed-plugin"},
                       {"profile_overlay_enabled", "false"}}));
    QVERIFY2(test::wait_until([&] { return deck.count("WIDGET_HIDE,meter,0") > 0; }, 40000), qPrintable(app.output()));
    QStringList uploads;
    for (const auto& p : deck.payloads())
      if (p.header.startsWith("WIDGET_UPLOAD,")) uploads << p.header.section(',', 1, 1);
    QCOMPARE(uploads, (QStringList{"meter/face.png", "meter/widget.json", "meter/_tile.png"}));
    QVERIFY(deck.line_texts().indexOf("WLIST") >= 0);
    QVERIFY2(test::wait_until([&] { return deck.count("WIDGET_HIDE,gone,1") == 1; }, 10000), qPrintable(app.output()));
    QCOMPARE(deck.count("WIDGET_HIDE,devclock,1"), 0);

    deck.send_line("STATE,WIDGET,CUSTOM");
    QVERIFY2(test::wait_until([&] { return !deck.line_texts().filter(QRegularExpression("^WDATA,_time24,")).isEmpty(); },
                              10000),
             qPrintable(app.output()));
    deck.send_line("CUSTOMWIDGET_OK,meter");
    deck.send_line("WEVENT,meter,b1,on,42");
    QVERIFY2(test::wait_until([&] { return deck.count("WDATA,meter.level,on 42") == 1; }, 10000),
             qPrintable(app.output()));
    QFile event(env.home() + "/meter-event");
    QVERIFY(event.open(QIODevice::ReadOnly));
    QCOMPARE(event.readAll(), QByteArray("on,42"));
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestPluginWidgetsE2E)
#include "test_plugin_widgets_e2e.moc"
