// The whole application, in this process, on the fake deck, with the loopback maker service
// and a real gnome-keyring, driven through its Plugins page: an unsigned package waits under
// "Unverified — blocked"; Trust & Load asks for the maker sign-in, then hot-loads it and its
// slider mode answers the next slider line; Disable hides its widget on the deck and ends its
// slider mode, Enable brings both back; the catalog quarantines a loaded plugin (unloaded at
// once, its card kept) and offers an update that installs; Remove deletes the package folder
// and nothing a link inside it points to. Screenshots of the Installed and Settings views in
// both themes go into build/screenshots/plugins.
#include "ui/elided_label.h"
#include "app/app_main.h"
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/account_token.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_router.h"
#include "mixer/vertical_slider.h"
#include "mixer/settings_inline_host.h"
#include "plugins/ostrel_login_dialog.h"
#include "plugins/widget_bundle_sync.h"
#include "settings/plugins_page.h"
#include "settings/settings_dialog.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/fake_maker_service.h"
#include "support/local_favicons.h"
#include "support/plugin_package_kit.h"
#include "support/secret_service_fixture.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "support/animation_states.h"
#include "ui/primary_btn.h"
#include "ui/s5_toggle.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

using namespace ostrel;
using test::write_bytes;

namespace {

QString read_page_text(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// A plugin with a slider mode that notes every value it gets, in a folder of its own in HOME
// (its package folder is the program's: the guard lets no plugin write there).
QString noting_plugin(const QString& id, const QString& name, const QString& version) {
  return QString(R"(
import json, os
HERE = os.path.join(os.path.expanduser("~"), "notes", "%1")
os.makedirs(HERE, exist_ok=True)
class P(OstrelPlugin):
    plugin_id = "%1"
    plugin_name = "%2"
    plugin_version = "%3"
    plugin_author = "E2E"
    plugin_description = "Notes every slider value it is handed, for the end-to-end test."
    widget_id = "%1w"
    def get_slider_mode(self):
        return ("%1_mode", "%2")
    def handle_slider_value(self, index, value, fraction):
        with open(os.path.join(HERE, "slider"), "a") as f:
            f.write(json.dumps([index, value]) + "\n")
)").arg(id, name, version);
}

void write_noting_package(const QString& dir, const QString& id, const QString& name, const QString& version) {
  test::write_package(dir, id, noting_plugin(id, name, version),
                      QStringLiteral(R"({"name": "%1", "version": "%2", "widgets": [{"id": "%3w", "version": "1.0"}]})")
                          .arg(name, version, id)
                          .toStdString());
  write_bytes(dir + "/widgets/" + id + "w/widget.json", R"({"elements": []})");
}

QByteArray zip_of(const QString& folder, const QString& prefix) {
  QTemporaryDir dir;
  const QString out = dir.path() + "/p.zip";
  QProcess p;
  p.setWorkingDirectory(folder);
  p.start("/usr/bin/python3", {"-c",
                               "import os, sys, zipfile\n"
                               "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                               "    for root, _, files in os.walk('.'):\n"
                               "        for f in files:\n"
                               "            path = os.path.join(root, f)\n"
                               "            z.write(path, os.path.join(sys.argv[2], os.path.relpath(path, '.')))\n",
                               out, prefix});
  if (!p.waitForFinished(60000) || p.exitCode() != 0) return {};
  QFile f(out);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The values the plugin `id` noted.
int slider_lines(const QString& id) { return read_page_text(QDir::homePath() + "/notes/" + id + "/slider").count('\n'); }

bool has_mode(const QString& mode) {
  for (const auto& [id, name] : PluginRegistry::instance().all_slider_modes()) {
    (void)name;
    if (id == mode) return true;
  }
  return false;
}

}  // namespace

class TestPluginsPageE2E : public QObject {
  Q_OBJECT

  MainWindow* _w = nullptr;
  test::FakeDeck* _deck = nullptr;
  QString _plugins, _outside, _shots;

  MixerPage* mixer() const { return dynamic_cast<AppPeers*>(_w->peers())->page(); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(mixer()->settings_host()._settings_src); }
  PluginsPage* page() const { return view() ? PluginsPage::of(view()) : nullptr; }
  QWidget* installed() const { return page()->plug_stack()->widget(0); }
  QWidget* card(const QString& kind, const QString& name) const {
    for (QWidget* c : installed()->findChildren<QWidget*>(kind)) {
      auto* n = c->findChild<ElidedLabel*>(QStringLiteral("s5PluginName"));
      if (n && n->full_text() == name && c->isVisibleTo(installed())) return c;
    }
    return nullptr;
  }
  bool settled() const { return test::panels_settled(mixer(), 5000); }
  // Sends the deck's SLIDER line and waits until the router has handed the value on: its
  // fader shows it and a batch went out after (slider plugins are called within that batch).
  bool routed(int slider, int value) {
    VerticalSlider* fader = mixer()->fader(slider - 1);
    if (fader->value() == value) return false;  // would prove nothing
    bool out = false;
    QMetaObject::Connection c = connect(&mixer()->router(), &SliderRouter::flushed, this,
                                        [&out, fader, value] { out = out || fader->value() == value; });
    _deck->send_line(QStringLiteral("SLIDER,%1,%2").arg(slider).arg(value));
    const bool ok = test::wait_until([&] { return out; }, 10000);
    disconnect(c);
    return ok;
  }
  void shoot(const QString& name) {
    QVERIFY(settled());
    QVERIFY(test::at_rest({_w, view()}));
    QVERIFY(_w->grab().toImage().save(QDir(_shots).filePath(name)));
  }

  // Runs inside the application's event loop; every wait spins it.
  void script() {
    QVERIFY2(test::wait_until([&] { return _deck->count("READY") > 0; }, 60000), "deck never ready");

    // The Plugins page from the toolbar's PLUGINS action.
    mixer()->_open_manage_plugins();
    QVERIFY(settled());
    QVERIFY(page());
    QVERIFY(view()->_s5_plugins_only);
    QCOMPARE(page()->plug_stack()->currentIndex(), 0);

    // The catalog quarantined Flagged as the page was built: unloaded at once, card kept.
    QVERIFY(test::wait_until([&] { return page()->installed().catalog_answers() > 0; }, 20000));
    QVERIFY(!has_mode("flagged_mode"));
    // The cards the answer rebuilt show at a later turn of the event loop.
    QWidget* flagged = nullptr;
    QVERIFY(test::wait_until([&] { return (flagged = card("s5PluginCard", "Flagged")) != nullptr; }, 10000));
    QCOMPARE(flagged->findChild<QLabel*>("s5QuarantineLine")->text(),
             QString("\u26A0 Disabled — under a fix: leaks tokens"));
    const int before_flagged = slider_lines("flagged");
    QVERIFY(routed(2, 40));
    QCOMPARE(slider_lines("flagged"), before_flagged);
    // The update mark and the mixer page's toast.
    QWidget* updatable = card("s5PluginCard", "Updatable");
    QVERIFY(updatable);
    auto* update_btn = updatable->findChild<QPushButton*>("s5UpdateBtn");
    QVERIFY(update_btn->isVisibleTo(installed()));
    bool toast = false;
    for (const auto& t : mixer()->toasts()) toast = toast || t.key == QLatin1String("plugin_update");
    QVERIFY(toast);

    // The unsigned package waits for review.
    QVERIFY(card("s5PendingCard", "E2E Plugin"));
    QVERIFY(!has_mode("e2e_mode"));
    shoot("plugins_installed_dark_before.png");

    // Trust & Load: signed out, the sign-in comes first; it is answered when it shows.
    QVERIFY(!test::off_the_window(&_is_ostrel_logged_in));
    bool dialog_seen = false;
    auto* answer = new QTimer(_w);
    connect(answer, &QTimer::timeout, _w, [&dialog_seen, answer] {
      auto* d = qobject_cast<OstrelLoginDialog*>(QApplication::activeModalWidget());
      if (!d || !d->_email->isEnabled()) return;
      dialog_seen = true;
      answer->stop();
      d->_email->setText("ada@example.com");
      d->_password->setText("right");
      d->_signin_btn->click();
    });
    answer->start(50);
    card("s5PendingCard", "E2E Plugin")->findChild<QPushButton*>("s5TrustLoad")->click();
    QVERIFY(test::wait_until([&] { return has_mode("e2e_mode"); }, 20000));
    QVERIFY(dialog_seen);
    QVERIFY(test::off_the_window(&_is_ostrel_logged_in));
    const Json trusted = Json::parse(read_page_text(TrustCache::path()).toStdString());
    bool approved = false;
    for (auto it = trusted.begin(); it != trusted.end(); ++it)
      approved = approved || it.value().value("approved_by", "") == "ada@example.com";
    QVERIFY(approved);
    QVERIFY(test::wait_until([&] { return card("s5PluginCard", "E2E Plugin") != nullptr; }, 5000));
    QVERIFY(!card("s5PendingCard", "E2E Plugin"));
    // The deck's widget sync (12 s after it identified itself) holds the link while it
    // uploads bundles, and lines the deck sends meanwhile are not read: wait until it is done.
    WidgetBundleSync* sync = dynamic_cast<AppPeers*>(_w->peers())->widget_sync();
    QVERIFY(test::wait_until([&] { return sync->_wsync_ran && !sync->_wsync_busy; }, 30000));
    _deck->send_line("SLIDER,1,50");
    QVERIFY(test::wait_until([&] { return slider_lines("e2e") == 1; }, 10000));
    QCOMPARE(read_page_text(QDir::homePath() + "/notes/e2e/slider").trimmed(), QString("[0, 50]"));

    // A disabled plugin with its card kept from quarantine, for the pictures.
    QVERIFY(card("s5PluginCard", "Flagged"));
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      page()->_s5_plug_show_view(0);
      view()->_on_theme_toggle(theme == QLatin1String("dark"));
      shoot(QStringLiteral("plugins_installed_%1.png").arg(theme));
      page()->_s5_plug_show_view(1);
      shoot(QStringLiteral("plugins_discover_%1.png").arg(theme));
      page()->_s5_plug_show_view(2);
      shoot(QStringLiteral("plugins_settings_%1.png").arg(theme));
    }
    view()->_on_theme_toggle(true);
    page()->_s5_plug_show_view(0);

    // Disable: the widget leaves the deck, the slider mode is gone.
    const int hides = _deck->count("WIDGET_HIDE,e2ew,1");
    card("s5PluginCard", "E2E Plugin")->findChild<S5Toggle*>("s5PluginToggle")->setChecked(false);
    QVERIFY(test::wait_until([&] { return _deck->count("WIDGET_HIDE,e2ew,1") > hides; }, 10000));
    QVERIFY(test::wait_until([&] { return !has_mode("e2e_mode"); }, 5000));
    QVERIFY(test::wait_until([&] { return card("s5DormantCard", "E2E") != nullptr; }, 5000));
    QVERIFY(routed(1, 60));
    QCOMPARE(slider_lines("e2e"), 1);
    shoot("plugins_installed_dark_dormant.png");

    // Enable: loaded again, shown again, and the slider reaches it.
    const int shows = _deck->count("WIDGET_HIDE,e2ew,0");
    card("s5DormantCard", "E2E")->findChild<S5Toggle*>("s5PluginToggle")->setChecked(true);
    QVERIFY(test::wait_until([&] { return has_mode("e2e_mode"); }, 10000));
    QVERIFY(test::wait_until([&] { return _deck->count("WIDGET_HIDE,e2ew,0") > shows; }, 10000));
    _deck->send_line("SLIDER,1,70");
    QVERIFY(test::wait_until([&] { return slider_lines("e2e") == 2; }, 10000));

    // Update from the catalog (signed in now): the new package replaces the old on disk.
    QVERIFY(test::wait_until([&] { return card("s5PluginCard", "Updatable") != nullptr; }, 5000));
    update_btn = card("s5PluginCard", "Updatable")->findChild<QPushButton*>("s5UpdateBtn");
    QVERIFY(update_btn->isVisibleTo(installed()));
    update_btn->click();
    QVERIFY(test::wait_until([&] { return update_btn->text() == QLatin1String("INSTALLED"); }, 30000));
    QVERIFY(read_page_text(_plugins + "/updatable/plugin.json").contains("\"2.0.0\""));

    // Remove: two clicks; the folder goes, what its link points to stays.
    auto* trash = card("s5PluginCard", "E2E Plugin")->findChild<QPushButton*>("s5RemovePlugin");
    trash->click();
    trash->click();
    QVERIFY(test::wait_until([&] { return !QFileInfo::exists(_plugins + "/e2e"); }, 10000));
    QVERIFY(!has_mode("e2e_mode"));
    QVERIFY(QFileInfo(_outside + "/keep.txt").isFile());
    QVERIFY(test::wait_until([&] { return page()->notice_text() && page()->notice_text()->text() == "'E2E Plugin' removed"; },
                             5000));
  }

 private slots:
  void plugins_page_end_to_end() {
    OSTREL_REQUIRE_TOOL("openssl");
    OSTREL_REQUIRE_TOOL("python3");
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    test::TestEnv env;
    const QString tmp = env.home() + QStringLiteral("/tmp");
    QDir().mkpath(tmp);
    qputenv("TMPDIR", tmp.toUtf8());
    test::SecretServiceFixture keyring;
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    test::FakeMakerService maker(env.home() + "/maker");
    QVERIFY2(maker.ok(), qPrintable(maker.error()));
    maker.trust_in_process();
    maker.set_handler("/dashboard/api/auth/app-login.php", [](const test::FakeMakerService::Request& r) {
      const Json body = Json::parse(r.body, nullptr, false);
      if (body.value("password", "") != "right")
        return std::make_pair(std::string(R"({"success": false, "message": "Wrong email or password"})"), 200);
      const Json reply = {{"success", true},
                          {"data", {{"jwt_token", test::account_token_for("ada@example.com")}, {"username", "ada"}}}};
      return std::make_pair(reply.dump(), 200);
    });
    test::FakeDeck deck;
    QVERIFY(deck.start());
    _deck = &deck;

    _plugins = env.config_dir() + "/plugins";
    _outside = env.home() + "/outside";
    _shots = QDir(test::build_dir()).filePath("screenshots/plugins");
    QDir().mkpath(_shots);
    write_bytes(_outside + "/keep.txt", "keep");
    write_noting_package(_plugins + "/e2e", "e2e", "E2E Plugin", "1.0.0");
    QVERIFY(QFile::link(_outside, _plugins + "/e2e/escape"));
    write_noting_package(_plugins + "/flagged", "flagged", "Flagged", "1.0.0");
    write_noting_package(_plugins + "/updatable", "updatable", "Updatable", "1.0.0");
    write_noting_package(_plugins + "/sleepy", "sleepy", "Sleepy", "1.0.0");
    for (const char* n : {"flagged", "updatable", "sleepy"}) {
      const QString dir = _plugins + "/" + n;
      maker.vouch(test::oracle_digest(dir), QString(n), "1.0.0");
    }
    // Version 2.0.0 of Updatable, served as the catalog's download.
    const QString v2 = env.home() + "/v2/updatable";
    write_noting_package(v2, "updatable", "Updatable", "2.0.0");
    const QByteArray zip = zip_of(v2, "updatable");
    QVERIFY(!zip.isEmpty());
    maker.set_reply("/files/updatable.zip", zip.toStdString());
    const Json catalog = Json::array(
        {Json{{"id", "flagged"}, {"name", "Flagged"}, {"version", "1.0.0"}, {"quarantine", {{"reason", "leaks tokens"}}}},
         Json{{"id", "updatable"},
              {"name", "Updatable"},
              {"version", "2.0.0"},
              {"plugin_filename", "updatable"},
              {"download_url", "/files/updatable.zip"}}});
    maker.set_reply("/api/plugins/catalog", catalog.dump());
    qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");

    write_bytes(env.config_dir() + "/slider_config.json",
                R"({"ch_mode_0": "e2e_mode", "ch_mode_1": "flagged_mode"})");
    test::write_settings(env.settings_file(), {{"setup_complete", "true"},
                                               {"selected_port", deck.path()},
                                               {"maker_base_url", maker.base()},
                                               {"favicon_service_base", "http://127.0.0.1:9"},
                                               {"plugins_disabled_files", R"(["sleepy"])"},
                                               {"profile_overlay_enabled", "false"}});

    bool ran = false;
    auto drive = [&](QWidget* window) {
      _w = qobject_cast<MainWindow*>(window);
      QTimer::singleShot(0, window, [&] {
        script();
        ran = true;
        _w->_tray_quit();
      });
    };
    char name[] = "ostrel-control";
    char* argv[] = {name, nullptr};
    QCOMPARE(app_main(1, argv, drive), 0);
    QVERIFY(ran);
    keyring.stop();
  }
};

// The application object is the program's own: the test runs without one.
OSTREL_TEST_MAIN_BEGIN(TestPluginsPageE2E) {
  ::ostrel::test::TestEnv env;
  TestPluginsPageE2E tc;
  QTEST_SET_MAIN_SOURCE_PATH
  return QTest::qExec(&tc, argc, argv);
}
OSTREL_TEST_MAIN_END(TestPluginsPageE2E)

#include "test_plugins_page_e2e.moc"
