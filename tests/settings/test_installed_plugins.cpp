// The Plugins page's decisions without any widget: real Python packages loaded by the loader,
// a recording view in place of the page. What the Installed view is told to list, live
// disabling and enabling, the catalog's answer (quarantine keeps a card, updates are offered
// until updated), removal, Trust & Load without a sign-in, and downloads in progress.
#include "core/credential_store.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/maker_api.h"
#include "plugins/market_workers.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/trust_gate.h"
#include "settings/installed_plugins.h"
#include "settings/plugin_page_packages.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using test::has_mode;
using test::read_bytes;
using test::trust;
using test::write_bytes;
using test::write_pkg;

namespace {

// The page as the decisions see it: what they told it, and the answer to a sign-in.
class RecordingView : public InstalledPluginsView {
 public:
  int rebuilds = 0;
  int folder_changes = 0;
  int sign_ins = 0;
  bool sign_in_answer = false;
  QStringList notices;
  void _s5_rebuild_installed_plugins() override { ++rebuilds; }
  void _s5_plug_notify(const QString& text) override { notices << text; }
  bool sign_in() override {
    ++sign_ins;
    return sign_in_answer;
  }
  void plugins_folder_changed() override { ++folder_changes; }
};

QStringList names_of(const InstalledPlugins::Listing& list) {
  QStringList out;
  for (const auto& c : list.cards) out << c.facts.name;
  return out;
}

}  // namespace

class TestInstalledPlugins : public QObject {
  Q_OBJECT
  std::unique_ptr<test::TestEnv> env;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  std::unique_ptr<InstalledPlugins> plugins;
  RecordingView view;
  QStringList hot_loaded;

  void make(PluginsPageHooks hooks = {}) {
    if (!hooks.hot_load) {
      hooks.hot_load = [this](const QString& dir, const Json&) {
        hot_loaded << QFileInfo(dir).fileName();
        const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
        load_plugins(*settings, skip);
        return true;
      };
    }
    QSettings* s = settings.get();
    plugins = std::make_unique<InstalledPlugins>([s] { return s; }, hooks);
    plugins->set_view(&view);
  }
  void load_all() {
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    load_plugins(*settings, skip);
  }

 private slots:
  void initTestCase() { logs = std::make_unique<test::LogCapture>(); }
  void cleanupTestCase() { logs.reset(); }

  void init() {
    env = std::make_unique<test::TestEnv>();
    _reset_paths_for_tests(env->home() + "/res");
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");
    settings->sync();
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());  // signed out
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    _PENDING_UNVERIFIED().clear();
    view = RecordingView();
    hot_loaded.clear();
    logs->clear();
  }
  void cleanup() {
    plugins.reset();
    PluginRegistry::instance()._clear_for_tests();
    settings.reset();
    env.reset();
  }

  // Loaded plugins by name (case aside), with their trust and switch; disabled packages on
  // disk as dormant; old single-file plugins as legacy; a download ends once its plugin is in.
  void listing_of_every_kind() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/zeta", "zeta", "zeta", "1.0.0");
    write_pkg(root + "/alpha", "alpha", "Alpha", "1.0.0");
    write_pkg(root + "/sleepy", "sleepy", "Sleepy", "1.0.0");
    write_pkg(root + "/unsigned", "unsigned", "Unsigned", "1.0.0");
    write_bytes(root + "/old_single.py", "x = 1\n");
    for (const char* n : {"zeta", "alpha", "sleepy"}) trust(root + "/" + n);
    _set_plugins_disabled_files(*settings, {"sleepy", "missing_from_disk"});
    load_all();
    _set_plugins_disabled_files(*settings, {"sleepy", "missing_from_disk", "zeta"});
    make();
    plugins->_s5_note_installing("Alpha", true);
    plugins->_s5_note_installing("Coming", true);
    QCOMPARE(view.rebuilds, 2);

    const InstalledPlugins::Listing list = plugins->listing();
    QCOMPARE(names_of(list), QStringList({"Alpha", "zeta"}));
    QCOMPARE(list.active, 2);
    QVERIFY(list.cards[0].verified && list.cards[0].enabled && !list.cards[0].quarantine);
    QVERIFY(list.cards[1].verified && !list.cards[1].enabled);
    QCOMPARE(list.dormant, QStringList({"sleepy"}));
    QCOMPARE(list.legacy, QStringList({"old_single.py"}));
    QCOMPARE(list.installing, QStringList({"Coming"}));
    QVERIFY(!list.empty());
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));

    // The download that never arrives leaves the list when its time runs out.
    plugins->timings().installing_ms = 50;
    plugins->_s5_note_installing("Late", true);
    QTRY_VERIFY(!plugins->listing().installing.contains("Late"));
  }

  void disabling_and_enabling_live() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/live", "live", "Live", "1.0.0");
    trust(root + "/live");
    load_all();
    make();
    QVERIFY(has_mode("live_mode"));

    plugins->_on_s5_toggle_plugin("live", false);
    QVERIFY(!has_mode("live_mode"));
    QVERIFY(QFile::exists(root + "/live/main.py.unloaded"));
    QVERIFY(_plugins_disabled_files(settings.get()).contains("live"));
    QCOMPARE(plugins->listing().dormant, QStringList({"live"}));
    QCOMPARE(view.rebuilds, 1);

    plugins->_on_s5_toggle_plugin("live", true);
    QCOMPARE(hot_loaded, QStringList({"live"}));
    QVERIFY(has_mode("live_mode"));
    QVERIFY(!_plugins_disabled_files(settings.get()).contains("live"));
    QCOMPARE(names_of(plugins->listing()), QStringList({"Live"}));
    QCOMPARE(view.rebuilds, 2);
  }

  // Quarantine by display name stops the plugin and keeps its card; an update is offered for
  // a newer version only, again after every rebuild.
  void catalog_answer_quarantines_and_offers_updates() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/flagged", "flagged", "Flagged", "1.0.0");
    write_pkg(root + "/older", "older", "Older", "1.0.0");
    write_pkg(root + "/current", "current", "Current", "2.0.0");
    for (const char* n : {"flagged", "older", "current"}) trust(root + "/" + n);
    load_all();
    make();
    const std::map<QString, QString> versions = {{"flagged", "1.0.0"}, {"older", "1.0.0"}, {"current", "2.0.0"}};
    const CatalogList entries = {Json{{"name", "Flagged"}, {"version", "1.0.0"}, {"quarantine", {{"reason", "leaks"}}}},
                                 Json{{"name", "Older"}, {"version", "1.2.0"}},
                                 Json{{"name", "Current"}, {"version", "2.0.0"}},
                                 Json{{"name", "Unknown"}, {"version", "9.0.0"}}};
    const auto updates = plugins->catalog_answer(entries, versions);
    QCOMPARE(plugins->catalog_answers(), 1);
    QCOMPARE(updates.size(), size_t(1));
    QCOMPARE(updates[0].first, QString("older"));
    QCOMPARE(plugins->offered_updates(versions).size(), size_t(1));
    QVERIFY(plugins->offered_updates({{"older", "1.2.0"}}).empty());

    QCOMPARE(plugins->quarantine().size(), size_t(1));
    QCOMPARE(plugins->quarantine().at("flagged").reason, QString("leaks"));
    QVERIFY(!has_mode("flagged_mode"));
    QVERIFY(_plugins_disabled_files(settings.get()).contains("flagged"));
    QCOMPARE(view.rebuilds, 1);
    const auto list = plugins->listing();
    QCOMPARE(names_of(list), QStringList({"Current", "Older", "Flagged"}));
    QVERIFY(!list.cards[2].plugin && list.cards[2].quarantine && !list.cards[2].enabled);
    QVERIFY(list.dormant.isEmpty());

    // The same answer again: no new quarantine, no redraw.
    plugins->catalog_answer(entries, versions);
    QCOMPARE(view.rebuilds, 1);
  }

  void removal_tells_the_views_and_refuses_ids_leading_out() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/gone", "gone", "Gone", "1.0.0");
    trust(root + "/gone");
    load_all();
    make();
    plugins->_on_s5_remove_plugin("gone");
    QVERIFY(!QFileInfo::exists(root + "/gone"));
    QVERIFY(!has_mode("gone_mode"));
    QCOMPARE(view.notices, QStringList({"'Gone' removed"}));
    QCOMPARE(view.folder_changes, 1);
    QCOMPARE(view.rebuilds, 1);

    view.notices.clear();
    plugins->_on_s5_remove_plugin("../victim");
    QCOMPARE(view.notices, QStringList({"'../victim' has an invalid plugin id — not removed"}));
    QCOMPARE(view.folder_changes, 1);
  }

  void trust_and_load_without_sign_in_writes_nothing() {
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/blocked", "blocked", "open(__file__ + '.ran', 'w').close()\n");
    _verify_and_gate_plugins(settings.get());
    make();
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
    const QByteArray before = read_bytes(TrustCache::path());
    const auto [digest, info] = _PENDING_UNVERIFIED().front();
    plugins->_s5_trust_and_load(digest, info);
    QCOMPARE(view.sign_ins, 1);
    QCOMPARE(read_bytes(TrustCache::path()), before);
    QVERIFY(hot_loaded.isEmpty());
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
    QVERIFY(!QFile::exists(root + "/blocked/main.py.ran"));
    QCOMPARE(view.rebuilds, 0);
  }

  // An update starts only once signed in; its answer comes through `failed` (this entry has
  // no download address) and its worker goes once it has ended. A page gone before the
  // answer hears nothing, and that worker goes all the same.
  void update_answers_the_page_and_its_worker_goes() {
    make();
    const CatalogEntry entry = Json{{"name", "Older"}, {"version", "1.2.0"}};
    int starts = 0, dones = 0;
    QStringList failures;
    const auto started = [&starts] { ++starts; };
    const auto done = [&dones] { ++dones; };
    const auto failed = [&failures](const QString& message) { failures << message; };

    plugins->start_update(entry, started, done, failed);  // the sign-in declined
    QCOMPARE(view.sign_ins, 1);
    QCOMPARE(starts, 0);
    QCOMPARE(_market_worker_count(), 0);

    view.sign_in_answer = true;
    plugins->start_update(entry, started, done, failed);
    QCOMPARE(starts, 1);
    QTRY_COMPARE(failures, QStringList{"No download URL available."});
    QTRY_COMPARE(_market_worker_count(), 0);

    plugins->start_update(entry, started, done, failed);
    QCOMPARE(starts, 2);
    plugins.reset();
    QTRY_COMPARE(_market_worker_count(), 0);
    // What the worker sent the window before it went is delivered before a call queued now.
    bool turned = false;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&turned] { turned = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(turned);
    QCOMPARE(failures.size(), 1);
    QCOMPARE(dones, 0);
  }
};

// No widget and no application window: the decisions run under a plain core application.
OSTREL_TEST_MAIN_BEGIN(TestInstalledPlugins) {
  ::ostrel::test::TestEnv env;
  QCoreApplication app(argc, argv);
  TestInstalledPlugins tc;
  QTEST_SET_MAIN_SOURCE_PATH
  const int rc = QTest::qExec(&tc, argc, argv);
  ::ostrel::test::end_of_program();
  return rc;
}
OSTREL_TEST_MAIN_END(TestInstalledPlugins)

#include "test_installed_plugins.moc"
