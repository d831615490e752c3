// The built program with real plugin packages: an unsigned package the loopback maker
// service vouches for loads at start, one it does not know stays pending and none of its code
// runs, and a package signed with a key made here, dropped into the plugins folder of the
// running program, hot-loads; the fake deck's slider then reaches the plugin's slider hook and
// a button runs a macro whose plugin step runs on the runner thread. A maker service that
// never answers holds up neither the start nor the deck.
#include "core/file_config.h"
#include "core/json.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/fake_maker_service.h"
#include "support/plugin_package_kit.h"
#include "support/silent_listener.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

using namespace ostrel;
using test::write_bytes;

namespace {

QString read_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A plugin that reports what reaches it into files of a folder of its own in HOME (its
// package folder is the program's: the guard lets no plugin write there).
QString reporting_plugin(const QString& id) {
  return QString(R"(
import json, os, threading
HERE = os.path.join(os.path.expanduser("~"), "reports", "%1")
os.makedirs(HERE, exist_ok=True)
# The file appears when it is opened, before its line is written: readers wait for the newline.
def note(name, value):
    with open(os.path.join(HERE, name), "a") as f:
        f.write(json.dumps(value) + "\n")
note("loaded", threading.get_ident() == threading.main_thread().ident)
class Reporter(OstrelPlugin):
    plugin_id = "%1"
    def get_macro_actions(self):
        return [("go", "Go")]
    def get_slider_mode(self):
        return ("%1_mode", "Reporter")
    def handle_slider_value(self, index, value, fraction):
        note("slider", [index, value, fraction])
    def execute_macro_step(self, step):
        note("step", [step.get("%1_action"), threading.get_ident() != threading.main_thread().ident])
)").arg(id);
}

}  // namespace

class TestPluginsE2E : public QObject {
  Q_OBJECT
 private slots:
  void packages_gate_load_hot_load_and_run() {
    OSTREL_REQUIRE_TOOL("openssl");
    test::TestEnv env;
    QTemporaryDir tls;
    test::FakeMakerService maker(tls.path());
    QVERIFY2(maker.ok(), qPrintable(maker.error()));
    test::TestSigningKey key;
    QVERIFY(key.ok());
    test::FakeDeck deck;
    QVERIFY(deck.start());

    const QString plugins = env.config_dir() + "/plugins";
    const QString vouched = plugins + "/vouched", unknown = plugins + "/unknown";
    // Each notes that it ran in HOME.
    const QString vouched_ran = env.home() + "/vouched.ran", unknown_ran = env.home() + "/unknown.ran";
    test::write_package(vouched, "vouched",
                        "import os\nopen(os.path.expanduser('~/vouched.ran'), 'w').close()\nclass V(OstrelPlugin):\n    pass\n");
    test::write_package(unknown, "unknown", "import os\nopen(os.path.expanduser('~/unknown.ran'), 'w').close()\n");
    maker.vouch(test::oracle_digest(vouched), "Vouched Plugin", "1.0.0");

    // Slider 1 in the coming plugin's mode; button 1 runs a macro with the plugin's step.
    write_bytes(env.config_dir() + "/slider_config.json", R"({"ch_mode_0": "e2e_mode"})");
    MacroRecord macro = {{"id", "e2emacro"},
                         {"name", "Plugin step"},
                         {"steps", Json::array({{{"type", "plugin:e2e"}, {"e2e_action", "go"}}})}};
    MacroConfigManager(env.config_dir() + "/macros").save_macro(macro);
    write_bytes(env.config_dir() + "/macro_config.json",
                R"({"defaults_seeded": true, "mac_label_0": "Plugin", "mac_action_0": "macro:e2emacro"})");

    test::write_publisher_keys(env.config_root(), key);
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"maker_base_url", maker.base()},
                       {"profile_overlay_enabled", "false"}},
                      {maker.ca_env()}));
    QVERIFY2(test::wait_until([&] { return deck.count("READY") > 0; }, 60000), qPrintable(app.output()));

    // At start: the vouched package ran (once the service's answer came: the start does not
    // wait for it), the unknown one did not.
    QVERIFY2(test::wait_until([&] { return QFile::exists(vouched_ran); }, 20000), qPrintable(app.output()));
    QVERIFY(!QFile::exists(unknown_ran));
    QVERIFY(read_text(env.config_dir() + "/trusted_plugins.json").contains("Vouched Plugin"));
    QCOMPARE(maker.verify_queries().size(), size_t(1));

    // Drop a signed package into the running program's plugins folder.
    const QString staging = env.home() + "/staging/e2e";
    test::write_package(staging, "e2e", reporting_plugin("e2e"));
    QVERIFY(test::sign_package(staging, key));
    QVERIFY(QDir().rename(staging, plugins + "/e2e"));
    const QString reports = env.home() + "/reports/e2e";
    QVERIFY2(test::wait_until([&] { return read_text(reports + "/loaded").endsWith(QLatin1Char('\n')); }, 20000), qPrintable(app.output()));
    QCOMPARE(read_text(reports + "/loaded").trimmed(), QString("true"));  // module code ran on the GUI thread
    QCOMPARE(maker.verify_queries().size(), size_t(1));  // a valid signature needs no service

    deck.send_line("SLIDER,1,50");
    QVERIFY2(test::wait_until([&] { return read_text(reports + "/slider").endsWith(QLatin1Char('\n')); }, 10000), qPrintable(app.output()));
    QCOMPARE(read_text(reports + "/slider").trimmed(), QString("[0, 50, 0.5]"));

    deck.send_line("MACRO:1:ON");
    QVERIFY2(test::wait_until([&] { return read_text(reports + "/step").endsWith(QLatin1Char('\n')); }, 10000), qPrintable(app.output()));
    QCOMPARE(read_text(reports + "/step").trimmed(), QString("[\"go\", true]"));
    deck.send_line("MACRO:1:OFF");

    QVERIFY(!QFile::exists(unknown_ran));
    app.stop();
  }

  // A maker service that takes the question and never answers holds up neither the start nor
  // the deck: the unsigned package it was asked about waits for the answer, unloaded.
  void a_silent_maker_service_holds_up_nothing() {
    test::TestEnv env;
    test::SilentListener silent;
    test::FakeDeck deck;
    QVERIFY(deck.start());
    const QString waiting = env.config_dir() + "/plugins/waiting", waiting_ran = env.home() + "/waiting.ran";
    test::write_package(waiting, "waiting", "import os\nopen(os.path.expanduser('~/waiting.ran'), 'w').close()\n");
    test::AppProcess app;
    QElapsedTimer since_start;
    since_start.start();
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"maker_base_url", QStringLiteral("https://127.0.0.1:%1").arg(silent.port())},
                       {"profile_overlay_enabled", "false"}}));
    QVERIFY2(deck.wait_for_line("DEV_TYPE", 30000), qPrintable(app.output()));
    const qint64 first_line_ms = since_start.elapsed();
    // Questions the program had given up on (its time-out closes the connection) when the deck
    // heard from it: a start that waited for the service comes after that, however fast or slow
    // the machine.
    const int given_up = silent.accepted() - silent.open_now();
    QVERIFY2(test::wait_until([&] { return silent.accepted() > 0; }, 10000), qPrintable(app.output()));
    QVERIFY2(given_up == 0, qPrintable(QStringLiteral("the deck's first line came %1 ms after the start, after the "
                                                      "program gave up on the service")
                                           .arg(first_line_ms)));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    QVERIFY(!QFile::exists(waiting_ran));
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestPluginsE2E)
#include "test_plugins_e2e.moc"
