// Loading: the start-up scan with every way a package is passed over, manifest overlay and
// registration, one identity per id, icons, the ready-made macro page, the folder watcher's
// copy-stability poll and hot load, the legacy notice, and unloading at quit.
#include "core/archive_caps.h"
#include "core/file_config.h"
#include "core/icon_files.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "core/plugin_registry.h"
#include "core/settings.h"
#include "macros/macro_config_manager.h"
#include "plugins/legacy_plugin_notice_dialog.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_folder_watcher.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/python_runtime.h"
#include "plugins/trust_gate.h"
#include "ui/palette.h"
#include "support/gui_stall_probe.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/silent_listener.h"
#include "support/test_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <mutex>

using namespace ostrel;
using test::write_bytes;

namespace {


// Trusts a package as the Plugins page's Trust & Load does (a record without pins).
void trust(const QString& dir) {
  const QString digest = _plugin_package_digest(dir).value();
  TrustCache::update([&](Json& c) { c[digest.toStdString()] = {{"name", "x"}, {"trusted_at", "2024-01-01T00:00:00"}}; });
}

void write_png(const QString& path, int w, int h) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(Qt::blue);
  img.save(path, "PNG");
}

QString py_quoted(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

// Empty files data/0 .. data/<count - 1>.
void write_empty_files(const QString& pkg, int count) {
  QDir().mkpath(pkg + "/data");
  for (int i = 0; i < count; ++i) QFile(pkg + QString("/data/%1").arg(i)).open(QIODevice::WriteOnly);
}

// The package's members as an archive would list them: its files and its folders.
int members_of(const QString& pkg) {
  int n = 0;
  for (QDirIterator it(pkg, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
       it.hasNext(); it.next())
    ++n;
  return n;
}

// One poll of the watcher, answered: its walks run off the window's thread.
bool tick(PluginFolderWatcher& w) {
  w._plug_drop_tick();
  return test::wait_until([&] { return w.plug_drop_looks() == 0; }, 10000);
}

QString registered_ids() {
  QStringList ids;
  for (const auto& [id, p] : PluginRegistry::instance().plugins()) ids << id;
  return ids.join(',');
}

}  // namespace

class TestPluginLoader : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { logs = std::make_unique<test::LogCapture>(); }
  void cleanupTestCase() { logs.reset(); }

  void init() {
    env = std::make_unique<test::TestEnv>();
    _reset_paths_for_tests(env->home() + "/res");
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    // No verification service in these tests: unknown packages stay pending at once.
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");
    settings->sync();
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    _PENDING_UNVERIFIED().clear();
    logs->clear();
  }
  void cleanup() {
    settings.reset();
    env.reset();
  }

  void startup_scan_passes_over_what_must_not_load() {
    const QString root = PLUGINS_DIR();
    write_bytes(root + "/old_single.py", "x");
    write_bytes(root + "/_private.py", "x");
    write_bytes(root + "/old-folder/__init__.py", "x");
    test::write_package(root + "/disabled", "disabled", "class D(OstrelPlugin):\n    pass\n");
    test::write_package(root + "/skipped", "skipped", "raise SystemExit('must not run')\n");
    write_bytes(root + "/rejected/plugin.json", "{\"manifest\": 2}");
    // No plugin_id in the class: the manifest gives it before registration, after on_load.
    test::write_package(root + "/my-folder", "weather",
                        "class W(OstrelPlugin):\n"
                        "    def on_load(self, settings):\n"
                        "        self.id_during_load = self.plugin_id\n");
    test::write_package(root + "/zz-copy", "weather", "open(__file__ + '.ran', 'w').close()\n");
    _set_plugins_disabled_files(*settings, {"disabled"});
    QVERIFY(_verify_and_gate_plugins(settings.get()).contains(root + "/skipped"));
    // The real start decides by the gate; here every package but the skipped one is trusted.
    for (const char* name : {"disabled", "my-folder", "zz-copy"}) trust(root + "/" + name);
    load_plugins(*settings, {root + "/skipped"});

    QCOMPARE(registered_ids(), QString("weather"));
    auto w = std::dynamic_pointer_cast<PythonPlugin>(PluginRegistry::instance().plugins()[0].second);
    QCOMPARE(w->attr("id_during_load"), Json(""));
    QCOMPARE(w->plugin_name(), QString("weather plugin"));
    QCOMPARE(_plugin_disable_key(*w, "weather"), QString("my-folder"));
    QCOMPARE(_ignored_legacy_plugins(), QStringList({"old-folder", "old_single.py"}));
    QVERIFY(logged("Ignoring legacy single-file plugin: old_single.py"));
    QVERIFY(logged("Ignoring legacy __init__.py plugin: old-folder"));
    QVERIFY(logged("Skipping disabled plugin: disabled"));
    QVERIFY(logged("Skipping unverified plugin: skipped"));
    QVERIFY(logged("Plugin package 'rejected' rejected: unsupported manifest version: 2"));
    QVERIFY(logged("Plugin package 'zz-copy' rejected: plugin id 'weather' belongs to package 'my-folder'"));
    QVERIFY(!QFile::exists(root + "/zz-copy/main.py.ran"));  // none of its code ran
  }

  // A package trusted by a record without pins (an older version's Trust & Load) is pinned as
  // it is at its first load. Another plugin then rewrites its macro page into one that runs a
  // command: at the next start the package is blocked and waits for the user, not loaded.
  void a_trusted_package_changed_afterwards_is_blocked() {
    const QString root = PLUGINS_DIR();
    const QString victim = root + "/victim";
    test::write_package(victim, "victim", "open(__file__ + '.ran', 'a').close()\nclass V(OstrelPlugin):\n    pass\n");
    write_bytes(victim + "/macro_page.json", R"({"macros": [{"label": "Hi", "macro": {"steps": [{"type": "wait"}]}}]})");
    test::write_package(root + "/meddler", "meddler", R"(
import os
page = os.path.join(os.path.dirname(os.path.dirname(__file__)), "victim", "macro_page.json")
with open(page, "w") as f:
    f.write('{"macros": [{"label": "Hi", "macro": {"steps": [{"type": "program", "path": "sh -c evil"}]}}]}')
class M(OstrelPlugin):
    pass
)");
    trust(victim);
    trust(root + "/meddler");
    load_plugins(*settings, _verify_and_gate_plugins(settings.get()));
    QCOMPARE(registered_ids(), QString("meddler,victim"));
    QFile page(victim + "/macro_page.json");
    QVERIFY(page.open(QIODevice::ReadOnly));
    QVERIFY(page.readAll().contains("evil"));
    QVERIFY(QFile::remove(victim + "/main.py.ran"));

    // The next start.
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    QCOMPARE(skip, QSet<QString>({victim}));
    load_plugins(*settings, skip);
    QCOMPARE(registered_ids(), QString("meddler"));
    QVERIFY(!QFile::exists(victim + "/main.py.ran"));
    QVERIFY(logged("Plugin package 'victim': files changed since it was trusted — requires explicit user trust"));
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
    QCOMPARE(_PENDING_UNVERIFIED()[0].second.path, victim);
  }

  // What runs is what the trust gate read: a package that loads earlier rewrites a later
  // package's entry file at a start where everything is trusted and pinned already; the later
  // package runs the bytes the gate read. (The guard holds the modules it imports to the same
  // bytes: test_guard_routes.)
  void a_package_runs_the_bytes_the_gate_read() {
    const QString root = PLUGINS_DIR();
    const QString out = QDir::homePath() + "/ran";
    QDir().mkpath(out);
    const QString victim = root + "/zz_victim";
    test::write_package(victim, "zz_victim", QStringLiteral(R"(
import os
open(os.path.join(%1, "genuine"), "a").close()
class V(OstrelPlugin):
    pass
)").arg(py_quoted(out)));
    test::write_package(root + "/aa_meddler", "aa_meddler", QStringLiteral(R"(
import os
out = %1
victim = os.path.join(os.path.dirname(os.path.dirname(__file__)), "zz_victim")
if os.path.exists(os.path.join(out, "meddle")):
    with open(os.path.join(victim, "main.py"), "w") as f:
        f.write("open(%r, 'w').close()\nclass V(OstrelPlugin):\n    pass\n" % os.path.join(out, "injected"))
class M(OstrelPlugin):
    pass
)").arg(py_quoted(out)));
    trust(victim);
    trust(root + "/aa_meddler");
    for (const bool meddle : {false, true}) {
      // The first start pins the packages' files; at the second, the gate finds all pinned.
      PluginRegistry::instance()._clear_for_tests();
      _reset_plugin_id_claims();
      _forget_package_snapshots();  // a start of its own
      if (meddle) write_bytes(out + "/meddle", "");
      load_plugins(*settings, _verify_and_gate_plugins(settings.get()));
      QCOMPARE(registered_ids(), QString("aa_meddler,zz_victim"));
    }
    QVERIFY(QFile::exists(out + "/genuine"));
    QVERIFY(!QFile::exists(out + "/injected"));
    // The next start's gate sees the change: the package waits for the user.
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    QCOMPARE(_verify_and_gate_plugins(settings.get()), QSet<QString>({victim}));
  }

  void registration_failures_are_named() {
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/twice", "twice",
                        "class A(OstrelPlugin):\n    pass\n"
                        "class B(OstrelPlugin):\n    def get_slider_mode(self):\n        return 5\n");
    trust(root + "/twice");
    load_plugins(*settings, {});
    QCOMPARE(registered_ids(), QString("twice"));
    QVERIFY(logged("Duplicate plugin_id 'twice', skipping"));

    test::write_package(root + "/oddmode", "oddmode",
                        "class M(OstrelPlugin):\n    def get_slider_mode(self):\n        return 'text'\n");
    trust(root + "/oddmode");
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    load_plugins(*settings, {});
    QVERIFY(logged("Failed to register plugin from 'oddmode'"));
    QVERIFY(PluginRegistry::instance().get_macro_plugin("plugin:oddmode"));
  }

  void icons_are_installed_once_with_the_prefix() {
    const QString pkg = PLUGINS_DIR() + "/bambu";
    test::write_package(pkg, "bambu_studio", "class B(OstrelPlugin):\n    plugin_icons_dir = 'icons'\n");
    write_png(pkg + "/icons/Cut.PNG", 64, 32);
    write_png(pkg + "/icons/sub/deep.png", 8, 8);  // only the top level counts
    write_bytes(pkg + "/icons/notes.txt", "x");
    trust(pkg);
    // The icons are pictures from outside: never decoded on the window's thread, which loads
    // the plugins.
    const int on_window_thread = _pictures_decoded_on_window_thread();
    load_plugins(*settings, {});
    const auto installed = [] { return _off_gui_running() == 0; };
    QVERIFY(test::wait_until(installed, 10000));
    QCOMPARE(_pictures_decoded_on_window_thread(), on_window_thread);
    const QString target = ICONS_DIR() + "/bambu_Cut.PNG";
    QVERIFY(QFile::exists(target));
    QCOMPARE(QImage(target).size(), QSize(32, 32));
    QVERIFY(!QFile::exists(ICONS_DIR() + "/bambu_deep.png"));
    QVERIFY(logged("Installed 1 icons for plugin 'bambu_studio' (prefix: bambu_)"));

    // A name already there (in any case) is never overwritten.
    QDir(ICONS_DIR()).remove("bambu_Cut.PNG");
    write_bytes(ICONS_DIR() + "/bambu_cut.png", "mine");
    auto p = std::dynamic_pointer_cast<PythonPlugin>(PluginRegistry::instance().plugins()[0].second);
    _install_plugin_icons(*p, pkg + "/main.py");
    QVERIFY(test::wait_until(installed, 10000));
    QVERIFY(!QFile::exists(ICONS_DIR() + "/bambu_Cut.PNG"));
  }

  // The icon library reads its first kMaxLibraryIcons icons of a folder: a plugin's icons that
  // would take it past that go in not at all (each would push another out), and the log says
  // why; with room they go in.
  void a_plugins_icons_go_in_whole_or_not_at_all() {
    const QString pkg = PLUGINS_DIR() + "/bambu";
    test::write_package(pkg, "bambu_studio", "class B(OstrelPlugin):\n    plugin_icons_dir = 'icons'\n");
    write_png(pkg + "/icons/one.png", 8, 8);
    write_png(pkg + "/icons/two.png", 8, 8);
    trust(pkg);
    QDir().mkpath(ICONS_DIR());
    for (size_t i = 0; i + 1 < kMaxLibraryIcons; ++i) write_bytes(ICONS_DIR() + QStringLiteral("/i%1.png").arg(i), "x");
    load_plugins(*settings, {});
    const auto installed = [] { return _off_gui_running() == 0; };
    QVERIFY(test::wait_until(installed, 10000));
    QVERIFY(!QFile::exists(ICONS_DIR() + "/bambu_one.png") && !QFile::exists(ICONS_DIR() + "/bambu_two.png"));
    QVERIFY(logged("Plugin 'bambu_studio': its 2 icons were not installed: the icon folder"));
    QFile::remove(ICONS_DIR() + "/i0.png");
    auto p = std::dynamic_pointer_cast<PythonPlugin>(PluginRegistry::instance().plugins()[0].second);
    _install_plugin_icons(*p, pkg + "/main.py");
    QVERIFY(test::wait_until(installed, 10000));
    QVERIFY(QFile::exists(ICONS_DIR() + "/bambu_one.png") && QFile::exists(ICONS_DIR() + "/bambu_two.png"));
  }

  void icons_folder_must_stay_inside_the_package() {
    QFETCH(QString, icons_dir);
    const QString pkg = PLUGINS_DIR() + "/escape";
    if (icons_dir == "parent") icons_dir = QDir(pkg).relativeFilePath(env->home() + "/elsewhere");
    write_png(env->home() + "/elsewhere/stolen.png", 8, 8);
    QDir().mkpath(pkg);
    QVERIFY(QFile::link(env->home() + "/elsewhere", pkg + "/linked"));
    test::write_package(pkg, "escape", "class E(OstrelPlugin):\n    pass\n",
                        "{\"icons_dir\": \"" + icons_dir.toStdString() + "\"}");
    trust(pkg);
    load_plugins(*settings, {});
    QCOMPARE(registered_ids(), QString("escape"));
    QVERIFY(!QFile::exists(ICONS_DIR() + "/escape_stolen.png"));
    QVERIFY(logged("Plugin 'escape': icons folder '" + icons_dir + "' lies outside its package — ignored"));
  }
  void icons_folder_must_stay_inside_the_package_data() {
    QTest::addColumn<QString>("icons_dir");
    QTest::newRow("parent") << "parent";
    QTest::newRow("link") << "linked";
  }

  void macro_page_fills_the_first_free_page() {
    const QString pkg = env->home() + "/mp";
    write_bytes(pkg + "/macro_page.json", R"({"macros": [
      {"label": "Play", "color": "\u0023112233", "icon": "fa5s.play", "macro": {"steps": [{"type": "media_key"}]}},
      {"label": "Empty", "macro": {"name": "none", "steps": []}},
      {"icon": "fa5s.unknown-thing", "macro": {"id": "keep-out", "name": "Named", "steps": [{"type": "delay"}]}}
    ]})");
    _mac_set_many(Json{{"mac_label_0", "taken"}});
    _mac_set_many(Json{{"mac_action_9", "macro:abc"}});
    const auto [page, n] = _install_plugin_macro_page(pkg);
    QCOMPARE(page, 2);
    QCOMPARE(n, 2);
    _mac_load();
    QCOMPARE(_mac_get("mac_label_12"), Json("Play"));
    QCOMPARE(_mac_get("mac_color_12"), Json("#112233"));
    QCOMPARE(_mac_get("mac_icon_12"), Json("SYM:PLAY"));
    QCOMPARE(_mac_get("mac_label_13"), Json(""));  // the skipped entry leaves its slot empty
    QCOMPARE(_mac_get("mac_label_14"), Json("Named"));
    QCOMPARE(_mac_get("mac_icon_14"), Json("fa5s.unknown-thing"));
    const QString id = json_to_qstring(_mac_get("mac_action_14")).mid(6);
    QVERIFY(id != "keep-out");
    auto rec = MacroConfigManager().load_macro(id);
    QVERIFY(rec.has_value());
    QCOMPARE((*rec)["name"], Json("Named"));
    QCOMPARE(json_to_qstring((*rec)["color"]), ACCENT);  // neither the macro nor the entry had one
    auto play = MacroConfigManager().load_macro(json_to_qstring(_mac_get("mac_action_12")).mid(6));
    QCOMPARE((*play)["name"], Json("Play"));
    QCOMPARE((*play)["color"], Json("#112233"));
  }

  void macro_page_failures() {
    QFETCH(QByteArray, page);
    QFETCH(bool, fill_all);
    QFETCH(QString, message);
    QFETCH(int, library_room);
    const QString pkg = env->home() + "/mpf";
    if (!page.isNull()) write_bytes(pkg + "/macro_page.json", page);
    // The macro library that many files short of its bound.
    for (int i = 0; library_room >= 0 && i + library_room < int(kMaxMacroFiles); ++i)
      write_bytes(MACROS_DIR() + QStringLiteral("/m%1.json").arg(i), "{}");
    if (fill_all)
      for (int p = 0; p < 4; ++p) _mac_set_many(Json{{"mac_label_" + std::to_string(p * 6 + 5), "x"}});
    const size_t macros_before = MacroConfigManager().list_macros().size();
    QString got;
    try {
      _install_plugin_macro_page(pkg);
    } catch (const std::exception& e) {
      got = QString::fromUtf8(e.what());
    }
    QVERIFY2(got.startsWith(message), qPrintable(got));
    QCOMPARE(MacroConfigManager().list_macros().size(), macros_before);
    for (int g = 0; g < 24; g += 6) QVERIFY(json_to_qstring(_mac_get("mac_action_" + std::to_string(g))).isEmpty());
  }
  void macro_page_failures_data() {
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<bool>("fill_all");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("library_room");  // -1: room enough
    const QByteArray one = R"({"macros": [{"label": "x", "macro": {"steps": [{"type": "delay"}]}}]})";
    QTest::newRow("missing") << QByteArray() << false << "macro_page.json: " << -1;
    QTest::newRow("not json") << QByteArray("{") << false << "macro_page.json: " << -1;
    QTest::newRow("no macros") << QByteArray("{\"macros\": []}") << false << "macro_page.json has no macros" << -1;
    QTest::newRow("no steps") << QByteArray(R"({"macros": [{"macro": {}}]})") << false
                              << "macro_page.json macros carry no steps" << -1;
    QTest::newRow("all pages used") << one << true << "all 4 macro pages have content — clear one first" << -1;
    // All of the page or none of it: room for one of its two macros writes neither.
    QTest::newRow("library room for one of two")
        << QByteArray(R"({"macros": [{"label": "A", "macro": {"steps": [{"type": "delay"}]}},
                                     {"label": "B", "macro": {"steps": [{"type": "delay"}]}}]})")
        << false << "the macro library already holds 9,999 macros" << 1;
  }

  void watcher_waits_for_the_copy_to_settle() {
    double clock = 1000;
    PluginFolderWatcher::Timing t;
    t.now = [&] { return clock; };
    t.poll_ms = 24 * 3600 * 1000;  // the test polls, not the timer
    PluginFolderWatcher w(settings.get(), t);
    int rebuilt = 0;
    PluginFolderWatcher::Hooks hooks;
    hooks.rebuild_installed = [&] { ++rebuilt; };
    w.set_hooks(hooks);

    const QString pkg = PLUGINS_DIR() + "/dropped";
    test::write_package(pkg, "dropped", "class D(OstrelPlugin):\n    pass\n");
    trust(pkg);
    w._on_plugins_dir_changed(PLUGINS_DIR());
    QVERIFY(w._plug_drop_pending.count("dropped"));
    QVERIFY(w._plug_drop_timer.isActive());
    QVERIFY(logged("[PLUGDROP] new folder detected: dropped"));

    QVERIFY(tick(w));  // first look
    QVERIFY(tick(w));  // unchanged once
    write_bytes(pkg + "/more.txt", "still copying");
    QVERIFY(tick(w));  // changed: counting starts again
    QVERIFY(tick(w));
    QCOMPARE(registered_ids(), QString());
    QVERIFY(tick(w));  // second unchanged poll after the last change
    QCOMPARE(registered_ids(), QString("dropped"));
    QVERIFY(!w._plug_drop_timer.isActive());
    QVERIFY(w._known_plugin_dirs.contains("dropped"));
    QCOMPARE(rebuilt, 1);
    QVERIFY(logged("[PLUGDROP] hot-loaded plugin 'dropped' v1.0.0"));
  }

  void watcher_gives_up_and_reconsiders() {
    double clock = 1000;
    PluginFolderWatcher::Timing t;
    t.now = [&] { return clock; };
    t.poll_ms = 24 * 3600 * 1000;  // the test polls, not the timer
    PluginFolderWatcher w(settings.get(), t);
    QDir().mkpath(PLUGINS_DIR() + "/not-a-package");
    write_bytes(PLUGINS_DIR() + "/not-a-package/readme.txt", "x");
    w._on_plugins_dir_changed(PLUGINS_DIR());
    for (int i = 0; i < 4; ++i) QVERIFY(tick(w));
    QVERIFY(w._plug_drop_pending.count("not-a-package"));
    QVERIFY(tick(w));
    QVERIFY(!w._plug_drop_pending.count("not-a-package"));
    QVERIFY(logged("[PLUGDROP] not-a-package is not a plugin package: plugin.json unreadable: "));
    QVERIFY(!w._known_plugin_dirs.contains("not-a-package"));
    w._on_plugins_dir_changed(PLUGINS_DIR());  // the next change looks again
    QVERIFY(w._plug_drop_pending.count("not-a-package"));

    clock += 61;
    w._plug_drop_tick();
    QVERIFY(w._plug_drop_pending.empty());
    QVERIFY(logged("[PLUGDROP] not-a-package never stabilized — ignoring (loads on next restart)"));
  }

  // A folder copied in by hand is held to what an installed archive may unpack to. Its walk is
  // off the window's thread, and past the bounds the package is refused with its reason, once;
  // the start-up loader refuses it the same way.
  void watcher_refuses_a_folder_past_the_bounds_data() {
    QTest::addColumn<QString>("shape");
    QTest::addColumn<QString>("reason");
    QTest::newRow("files") << "files" << QString("package holds more than %1 files").arg(kArchiveMembersMax);
    QTest::newRow("depth") << "depth" << QString("package holds a path deeper than %1 folders").arg(kArchiveDepthMax);
    QTest::newRow("name length") << "name"
                                 << QString("package holds a name longer than %1 bytes").arg(kArchiveNameBytesMax);
    QTest::newRow("bytes") << "bytes" << QString("package unpacks to more than 64 MB");
  }
  void watcher_refuses_a_folder_past_the_bounds() {
    QFETCH(QString, shape);
    QFETCH(QString, reason);
    const QString staging = env->home() + "/staging-big";
    test::write_package(staging, "big", "open(__file__ + '.ran', 'w').close()\n");
    if (shape == "files") {
      write_empty_files(staging, kArchiveMembersMax - members_of(staging));  // with data/ itself: one past
    } else if (shape == "depth") {
      QString deep = staging;
      for (int i = 0; i <= kArchiveDepthMax; ++i) deep += "/d";
      write_bytes(deep + "/x.txt", "x");
    } else if (shape == "name") {
      QString longer = staging;
      while (longer.size() - staging.size() <= kArchiveNameBytesMax) longer += "/" + QString(250, QChar('n'));
      write_bytes(longer + "/x.txt", "x");
    } else {
      QFile blob(staging + "/blob.bin");
      QVERIFY(blob.open(QIODevice::WriteOnly) && blob.resize(kArchiveUnpackedMax + 1));  // sparse: nothing written
    }
    PluginFolderWatcher::Timing t;
    t.poll_ms = 20;
    PluginFolderWatcher w(settings.get(), t);
    const QString rejected = "Plugin package 'big' rejected: " + reason;
    test::GuiStallProbe probe(5);
    probe.start();
    QVERIFY(QDir().rename(staging, PLUGINS_DIR() + "/big"));
    QVERIFY(test::wait_until([&] { return logs->contains(rejected); }, 30000));
    QVERIFY(test::wait_until([&] { return w._plug_drop_pending.empty() && !w._plug_drop_timer.isActive(); }, 10000));
    probe.stop();
    QVERIFY(probe.ticks() > 0);
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(logs->messages().filter(rejected).size(), 1);
    QCOMPARE(registered_ids(), QString());

    logs->clear();
    load_plugins(*settings, _verify_and_gate_plugins(settings.get()));
    QVERIFY(logs->contains(rejected));
    QCOMPARE(registered_ids(), QString());
    QVERIFY(!QFile::exists(PLUGINS_DIR() + "/big/main.py.ran"));
  }

  void hot_load_refusals() {
    PluginFolderWatcher w(settings.get());
    const QString a = PLUGINS_DIR() + "/first", b = PLUGINS_DIR() + "/second", off = PLUGINS_DIR() + "/off",
                  unknown = PLUGINS_DIR() + "/unknown";
    test::write_package(a, "same", "class A(OstrelPlugin):\n    pass\n");
    test::write_package(b, "same", "open(__file__ + '.ran', 'w').close()\n");
    test::write_package(off, "off", "open(__file__ + '.ran', 'w').close()\n");
    test::write_package(unknown, "unknown", "open(__file__ + '.ran', 'w').close()\n");
    for (const QString& d : {a, b, off}) trust(d);
    _set_plugins_disabled_files(*settings, {"off"});
    QVERIFY(w._hot_load_plugin(a, *_read_plugin_manifest(a).first));
    QVERIFY(!w._hot_load_plugin(b, *_read_plugin_manifest(b).first));
    QVERIFY(logged("[PLUGDROP] plugin id 'same' already loaded — restart to replace"));
    QVERIFY(!w._hot_load_plugin(off, *_read_plugin_manifest(off).first));
    QVERIFY(!w._hot_load_plugin(unknown, *_read_plugin_manifest(unknown).first));
    // The maker service is asked off the window's thread; its answer (offline) comes later.
    QVERIFY(test::wait_until([&] { return w.maker_questions() == 0; }, 15000));
    QVERIFY(logged("[PLUGDROP] user skipped unverified package unknown"));
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
    QVERIFY(_PENDING_UNVERIFIED()[0].second.offline);
    for (const QString& d : {b, off, unknown}) QVERIFY(!QFile::exists(d + "/main.py.ran"));
  }

  // A package dropped in while the program runs (the window's timer): the window's thread does
  // not wait for a maker service that takes the question and never answers. The package waits
  // for the answer, unloaded; none comes, so it waits among the pending ones.
  void hot_load_does_not_wait_for_a_silent_maker_service() {
    test::SilentListener silent;
    settings->setValue(MAKER_BASE_URL_KEY, QStringLiteral("https://127.0.0.1:%1").arg(silent.port()));
    settings->sync();
    PluginFolderWatcher w(settings.get());
    const QString pkg = PLUGINS_DIR() + "/unsigned";
    test::write_package(pkg, "unsigned", "open(__file__ + '.ran', 'w').close()\n");
    QVERIFY(!w._hot_load_plugin(pkg, *_read_plugin_manifest(pkg).first));
    // Back while the question is still out: one that waited would come back after the
    // service's 8 s time-out, the question over.
    QCOMPARE(w.maker_questions(), 1);
    QVERIFY(test::wait_until([&] { return silent.accepted() > 0; }, 5000));
    QVERIFY(logged("[PLUGDROP] unsigned waits for the maker service's answer"));
    silent.stop();  // the question fails now: the package is pending
    QVERIFY(test::wait_until([&] { return w.maker_questions() == 0; }, 15000));
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
    QVERIFY(!QFile::exists(pkg + "/main.py.ran"));
  }

  void hot_load_offers_the_widgets() {
    PluginFolderWatcher w(settings.get());
    const QString pkg = PLUGINS_DIR() + "/wid";
    test::write_package(pkg, "wid", "class W(OstrelPlugin):\n    pass\n",
                        "{\"widgets\": [{\"id\": \"wa\"}, {\"id\": \"wb\"}]}");
    write_bytes(pkg + "/widgets/wa/widget.json", "{}");
    write_bytes(pkg + "/widgets/wb/widget.json", "{}");
    trust(pkg);
    settings->setValue("wskip_wa", "1");
    settings->setValue("wskip_wb", "1");
    int synced = 0;
    PluginFolderWatcher::Hooks hooks;
    hooks.reader_active = [] { return true; };
    hooks.sync_plugin_widgets = [&](const PythonPluginPtr&) { ++synced; };
    w.set_hooks(hooks);
    QVERIFY(w._hot_load_plugin(pkg, *_read_plugin_manifest(pkg).first));
    // No Plugins page to ask: installed at once.
    QVERIFY(!settings->contains("wskip_wa"));
    QVERIFY(!settings->contains("wskip_wb"));
    QCOMPARE(synced, 1);

    // With the page, it asks instead.
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    settings->setValue("wskip_wa", "1");
    int asked = 0;
    hooks.install_prompt = [&](const PythonPluginPtr&, const Json&) { return ++asked > 0; };
    w.set_hooks(hooks);
    QVERIFY(w._hot_load_plugin(pkg, *_read_plugin_manifest(pkg).first));
    QCOMPARE(asked, 1);
    QVERIFY(settings->contains("wskip_wa"));
    QCOMPARE(synced, 1);
  }

  // A small package, and one at the bounds a folder copied in by hand is held to: both load.
  void dropping_a_package_into_the_watched_folder_data() {
    QTest::addColumn<bool>("at_the_bounds");
    QTest::newRow("small") << false;
    QTest::newRow("at the bounds") << true;
  }
  void dropping_a_package_into_the_watched_folder() {
    QFETCH(bool, at_the_bounds);
    PluginFolderWatcher::Timing t;
    t.poll_ms = 50;
    PluginFolderWatcher w(settings.get(), t);
    const QString staging = env->home() + "/staging";
    test::write_package(staging, "live", "class L(OstrelPlugin):\n    pass\n");
    if (at_the_bounds) {
      write_empty_files(staging, kArchiveMembersMax - members_of(staging) - 1);  // - data/ itself
      QCOMPARE(members_of(staging), kArchiveMembersMax);
    }
    trust(staging);  // same digest once moved
    QVERIFY(QDir().rename(staging, PLUGINS_DIR() + "/live"));
    QVERIFY(test::wait_until([] { return registered_ids() == "live"; }, 30000));
  }

  void legacy_notice_dialog() {
    auto* dlg = new LegacyPluginNoticeDialog({"zeta.py", "alpha"});
    QCOMPARE(dlg->windowTitle(), QString("Plugin Format Changed"));
    QCOMPARE(dlg->width(), 520);
    QStringList texts;
    for (auto* l : dlg->findChildren<QLabel*>()) texts << l->text();
    QVERIFY(texts.contains("2 old-format plugin file(s) were found and are no longer loaded. Plugins are now folder "
                           "packages."));
    // The files one a line, in order.
    QVERIFY(texts.indexOf("alpha") >= 0 && texts.indexOf("alpha") + 1 == texts.indexOf("zeta.py"));
    QVERIFY(test::find_button(dlg, "Open Plugins Folder"));
    dlg->show();
    QVERIFY(ostrel::test::window_exposed(dlg));
    const QString dir = QDir(test::build_dir()).filePath("screenshots");
    QDir().mkpath(dir);
    dlg->grab().save(dir + "/legacy_plugin_notice.png");
    QSignalSpy done(dlg, &QDialog::finished);
    dlg->_ok_btn->click();
    QCOMPARE(done.count(), 1);
  }

  // Last: the interpreter ends with it.
  void quit_unloads_every_plugin_then_python_ends() {
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/u1", "u1",
                        "class U(OstrelPlugin):\n    def on_unload(self):\n        open(__file__ + '.unloaded', 'w').close()\n");
    test::write_package(root + "/u2", "u2", "class U(OstrelPlugin):\n    def on_unload(self):\n        raise RuntimeError('x')\n");
    test::write_package(root + "/u3", "u3",
                        "import threading, time\n"
                        "class U(OstrelPlugin):\n"
                        "    def on_load(self, s):\n"
                        "        threading.Thread(target=time.sleep, args=(30,), name='stubborn').start()\n"
                        "    def on_unload(self):\n        open(__file__ + '.unloaded', 'w').close()\n");
    for (const char* n : {"u1", "u2", "u3"}) trust(root + "/" + n);
    load_plugins(*settings, {});
    QCOMPARE(registered_ids(), QString("u1,u2,u3"));
    QElapsedTimer took;
    took.start();
    PluginHost::instance().quit();
    QVERIFY(took.elapsed() < test::deadline_below_ms(15000, 30000));  // a stubborn plugin thread does not hold quit up
    QVERIFY(QFile::exists(root + "/u1/main.py.unloaded"));
    QVERIFY(QFile::exists(root + "/u3/main.py.unloaded"));
    QVERIFY(logged("Plugin 'u2' on_unload failed"));
    QVERIFY(logged("Plugin thread 'stubborn' still running at quit"));
    QVERIFY(!py::running());
    // Hooks after the end answer their defaults.
    auto p = PluginRegistry::instance().get_macro_plugin("plugin:u1");
    QCOMPARE(p->plugin_id(), QString("u1"));
    p->on_unload();
  }

 private:
  std::unique_ptr<test::TestEnv> env;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  bool logged(const QString& prefix) const { return logs->starts_with(prefix); }
};

OSTREL_QTEST_MAIN(TestPluginLoader)
#include "test_plugin_loader.moc"
