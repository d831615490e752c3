// The Plugins page inside a real settings view, with real Python packages loaded by the
// loader and hot-loaded by the folder watcher: what the Installed view lists and how, the
// review of blocked packages (Trust & Load without a sign-in, removal that never leaves the
// plugins folder), the catalog's answer (quarantine and update marks), enabling, disabling and
// removing plugins, the allow-all switch and the notice line.
#include "ui/elided_label.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/maker_api.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_folder_watcher.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/trust_gate.h"
#include "settings/plugins_page.h"
#include "settings/plugin_page_packages.h"
#include "settings/settings_dialog.h"
#include "support/contrast_kit.h"
#include "support/gui_stall_probe.h"
#include "support/local_favicons.h"
#include "support/log_capture.h"
#include "support/message_box_answerer.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"
#include "ui/open_for_user.h"
#include "ui/s5_toggle.h"

#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;

namespace {

// Each time the notice line goes: the text it showed, and how long after this watch began.
struct NoticeHides : QObject {
  NoticeHides(QWidget* line, QLabel* text) : _text(text) {
    _since.start();
    line->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::HideToParent) {  // sent also while the page itself is not shown
      texts << _text->text();
      after_ms << _since.elapsed();
    }
    return false;
  }
  QStringList texts;
  QList<qint64> after_ms;

 private:
  QLabel* _text;
  QElapsedTimer _since;
};

}  // namespace
using test::has_mode;
using test::plugin_source;
using test::read_bytes;
using test::trust;
using test::write_bytes;
using test::write_pkg;

namespace {

template <class T>
QList<T*> visible(QWidget* root, const QString& name) {
  QList<T*> out;
  for (T* w : root->findChildren<T*>(name)) {
    if (w->isVisibleTo(root)) out << w;
  }
  return out;
}

QStringList texts_of(QWidget* root) {
  QStringList out;
  for (QLabel* l : root->findChildren<QLabel*>()) out << l->text();
  return out;
}

}  // namespace

class TestPluginsPage : public QObject {
  Q_OBJECT
  std::unique_ptr<test::TestEnv> env;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<SettingsDialog> view;
  std::unique_ptr<PluginFolderWatcher> watcher;
  std::unique_ptr<test::LogCapture> logs;
  PluginsPage* page = nullptr;
  bool sign_in_asked = false;

  // A page with the real hot load; `extra` adjusts its hooks.
  void build(const std::function<void(PluginsPageHooks&)>& extra = {}) {
    watcher = std::make_unique<PluginFolderWatcher>(settings.get());
    SettingsExtensions ext;
    PluginFolderWatcher* w = watcher.get();
    ext.plugins_page = [this, w, extra](SettingsDialog& v) -> QWidget* {
      PluginsPageHooks h;
      h.hot_load = [w](const QString& dir, const Json& m) { return w->_hot_load_plugin(dir, m); };
      h.sign_in = [this](QWidget*) {
        sign_in_asked = true;
        return false;
      };
      if (extra) extra(h);
      page = new PluginsPage(v, h);
      page->timings().notice_ms = 300;
      page->timings().bypass_arm_ms = 300;
      page->timings().remove_arm_ms = 300;
      return page->_build_plugins5();
    };
    ext.plugins_show_view = [](SettingsDialog& v, int i) { return PluginsPage::of(&v)->_s5_plug_show_view(i); };
    view = std::make_unique<SettingsDialog>(settings.get(), nullptr, ext);
    view->_content->resize(820, 700);
    view->_switch_page(view->_plugins_page_idx);
    QVERIFY(page);
  }
  QWidget* installed() const { return page->plug_stack()->widget(0); }
  QStringList card_names(const QString& kind) const {
    QStringList out;
    for (QWidget* c : visible<QWidget>(installed(), kind)) out << c->findChild<ElidedLabel*>(QStringLiteral("s5PluginName"))->full_text();
    return out;
  }
  QWidget* card_of(const QString& id) const {
    for (QWidget* c : visible<QWidget>(installed(), QStringLiteral("s5PluginCard"))) {
      if (c->property("pluginId").toString() == id) return c;
    }
    return nullptr;
  }
  void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }

 private slots:
  void initTestCase() {
    logs = std::make_unique<test::LogCapture>();
    test::keep_favicons_local();
  }
  void cleanupTestCase() { logs.reset(); }

  void init() {
    env = std::make_unique<test::TestEnv>();
    _reset_paths_for_tests(env->home() + "/res");
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    // No verification service: unknown packages stay pending at once.
    settings->setValue(MAKER_BASE_URL_KEY, "https://127.0.0.1:1");
    settings->sync();
    qputenv("OSTREL_PLUGIN_CATALOG", "");
    qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
    _reset_catalog_locations_for_tests();
    PluginRegistry::instance()._clear_for_tests();
    _reset_plugin_id_claims();
    _PENDING_UNVERIFIED().clear();
    sign_in_asked = false;
    logs->clear();
  }
  void cleanup() {
    _PENDING_UNVERIFIED().clear();
    view.reset();
    watcher.reset();
    page = nullptr;
    PluginRegistry::instance()._clear_for_tests();
    settings.reset();
    env.reset();
  }

  void display_names_and_descriptions() {
    const std::vector<std::pair<QString, QString>> names = {
        {"my_plugin2x", "My Plugin2X"}, {"old_single.py", "Old Single"}, {"ALL_CAPS", "All Caps"},
        {"x-ray.tar.gz", "X-Ray.Tar"},  {"a1b", "A1B"}};
    for (const auto& [in, out] : names) QCOMPARE(_display_name_from_file(in), out);
    const QString d120(120, QLatin1Char('d'));
    QCOMPARE(_card_description(d120), d120);
    QString d121 = QString(117, QLatin1Char('e')) + QStringLiteral(" ") + QStringLiteral("fff");
    QCOMPARE(_card_description(d121), QString(117, QLatin1Char('e')) + QStringLiteral("\u2026"));
    // A description cut where a flag or an emoji with its skin tone is keeps none of it rather
    // than half of it.
    const QString flag = QString::fromUtf8("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");
    const QString thumb = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");
    QCOMPARE(_card_description(QString(117, QLatin1Char('e')) + flag + QStringLiteral(" and more")),
             QString(117, QLatin1Char('e')) + QStringLiteral("\u2026"));
    QCOMPARE(_card_description(QString(117, QLatin1Char('e')) + thumb + QStringLiteral(" and more")),
             QString(117, QLatin1Char('e')) + QStringLiteral("\u2026"));
  }

  void installed_view_lists_every_kind() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/alpha", "alpha", "Alpha", "1.0.0");
    write_pkg(root + "/beta_pkg", "beta", "beta", "1.0.0");
    write_pkg(root + "/sleepy_one", "sleepy", "Sleepy", "1.0.0");
    test::write_package(root + "/blocked", "blocked", "raise SystemExit('must not run')\n");
    write_bytes(root + "/old_single.py", "x = 1\n");
    for (const char* n : {"alpha", "beta_pkg", "sleepy_one"}) trust(root + "/" + n);
    _set_plugins_disabled_files(*settings, {"sleepy_one"});
    const QSet<QString> skip = _verify_and_gate_plugins(settings.get());
    load_plugins(*settings, skip);
    // beta is switched off while it runs: it stays listed, with the restart badge.
    _set_plugins_disabled_files(*settings, {"sleepy_one", "beta_pkg"});
    build();

    QCOMPARE(card_names("s5PendingCard"), QStringList({"blocked plugin"}));
    QCOMPARE(card_names("s5PluginCard"), QStringList({"Alpha", "beta"}));
    QCOMPARE(card_names("s5DormantCard"), QStringList({"Sleepy One"}));
    QCOMPARE(card_names("s5LegacyCard"), QStringList({"Old Single"}));
    QVERIFY(texts_of(installed()).contains("2 ACTIVE"));
    QVERIFY(texts_of(installed()).contains("1 PENDING"));
    QWidget* beta = card_of("beta");
    QCOMPARE(visible<QLabel>(beta, "s5RestartBadge").size(), 1);
    QVERIFY(!beta->findChild<S5Toggle*>("s5PluginToggle")->isChecked());
    QVERIFY(visible<QLabel>(card_of("alpha"), "s5RestartBadge").isEmpty());
    QCOMPARE(visible<QLabel>(card_of("alpha"), "s5Verified").size(), 1);
    QVERIFY(texts_of(card_of("alpha")).contains(QString("v1.0.0 \u00b7 by Tester")));
    QVERIFY(installed()->findChildren<QWidget*>("s5PluginsEmpty").isEmpty());

    // Narrow: the buttons go under the texts; wide again: beside them.
    for (const auto& [w, dir] : std::vector<std::pair<int, QBoxLayout::Direction>>{
             {399, QBoxLayout::TopToBottom}, {400, QBoxLayout::LeftToRight}}) {
      page->_s5_reflow_plugin_cards(w);
      for (const auto& box : page->card_boxes()) QCOMPARE(box->direction(), dir);
    }
  }

  void empty_state_keeps_review_and_legacy_around_it() {
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/blocked", "blocked", "x = 1\n");
    write_bytes(root + "/old_single.py", "x = 1\n");
    load_plugins(*settings, _verify_and_gate_plugins(settings.get()));
    build();
    QCOMPARE(visible<QWidget>(installed(), "s5PluginsEmpty").size(), 1);
    QCOMPARE(card_names("s5PendingCard"), QStringList({"blocked plugin"}));
    QCOMPARE(card_names("s5LegacyCard"), QStringList({"Old Single"}));
    auto* discover = visible<QPushButton>(installed(), "s5DiscoverPlugins").value(0);
    QVERIFY(discover);
    discover->click();
    QCOMPARE(page->plug_stack()->currentIndex(), 1);
  }

  // Thousands of packages on disk, disabled or held back for review: the Installed view lists
  // every one, a slice at a time, and the window answers throughout.
  void a_long_list_is_built_in_slices() {
    const QString root = PLUGINS_DIR();
    QSet<QString> disabled;
    for (int i = 0; i < 1500; ++i) {
      const QString name = QString("pkg_%1").arg(i, 4, 10, QLatin1Char('0'));
      QVERIFY(QDir().mkpath(root + "/" + name));
      disabled.insert(name);
    }
    _set_plugins_disabled_files(*settings, disabled);
    for (int i = 0; i < 1000; ++i)
      _set_pending(QString("%1").arg(i, 64, 16, QLatin1Char('0')), PendingPackage{root + "/held", QString("held %1").arg(i), "", false});
    build();
    QVERIFY(test::wait_until([&] { return !page->building(); }, 120000));

    test::GuiStallProbe probe;
    probe.start();
    const int slices_before = page->card_slices().figures().slices;
    page->_s5_rebuild_installed_plugins();
    // The view shows its top at once, and the notice line is there for a notice after it.
    QVERIFY(!card_names("s5PendingCard").isEmpty());
    QVERIFY(page->notice());
    QVERIFY(test::wait_until([&] { return !page->building(); }, 120000));
    probe.stop();
    qInfo("longest stall %lld ms", probe.longest_ms());
    QCOMPARE(installed()->findChildren<QWidget*>("s5PendingCard").size(), 1000);
    QCOMPARE(installed()->findChildren<QWidget*>("s5DormantCard").size(), 1500);
    // In the listing's order, the notice line and the install bar last.
    const auto dormant = installed()->findChildren<QWidget*>("s5DormantCard");
    QCOMPARE(dormant.first()->findChild<ElidedLabel*>("s5PluginName")->full_text(), QString("Pkg 0000"));
    auto* lay = qobject_cast<QBoxLayout*>(installed()->findChild<QWidget*>("s5InstalledView")->layout());
    QVERIFY(lay);
    int last_card = -1, notice_at = -1;
    for (int k = 0; k < lay->count(); ++k) {
      QWidget* w = lay->itemAt(k)->widget();
      if (!w) continue;
      if (w->objectName() == "s5DormantCard") last_card = k;
      if (w->objectName() == "s5PlugNotice") notice_at = k;
    }
    QVERIFY2(last_card >= 0 && notice_at > last_card, qPrintable(QString("%1 %2").arg(last_card).arg(notice_at)));
    // Built over many turns of the event loop, the first screenful at once.
    const int slices = page->card_slices().figures().slices - slices_before;
    QVERIFY2(slices > 1, qPrintable(QString::number(slices)));
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    _PENDING_UNVERIFIED().clear();
  }

  void trust_and_load_without_sign_in_writes_nothing() {
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/blocked", "blocked", "open(__file__ + '.ran', 'w').close()\n");
    _verify_and_gate_plugins(settings.get());
    build();
    const QByteArray before = QFile::exists(TrustCache::path()) ? read_bytes(TrustCache::path()) : QByteArray();
    visible<QPushButton>(installed(), "s5TrustLoad").value(0)->click();
    QTRY_VERIFY(sign_in_asked);
    settle();
    QCOMPARE(card_names("s5PendingCard"), QStringList({"blocked plugin"}));
    QCOMPARE(QFile::exists(TrustCache::path()) ? read_bytes(TrustCache::path()) : QByteArray(), before);
    QVERIFY(!QFile::exists(root + "/blocked/main.py.ran"));
    QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
  }

  // A blocked package is removed where it lies: a link goes as a link (what it points to
  // stays), and a recorded path outside the plugins folder is never touched.
  void removing_blocked_packages_stays_inside_the_plugins_folder() {
    const QString root = PLUGINS_DIR();
    const QString outside = env->home() + "/elsewhere/pkg";
    test::write_package(outside, "linked", "x = 1\n");
    write_bytes(env->home() + "/elsewhere/keep.txt", "keep");
    QDir().mkpath(root);
    QVERIFY(QFile::link(outside, root + "/linked"));
    test::write_package(root + "/plain", "plain", "x = 1\n");
    write_bytes(root + "/plain/data/link_target_note", "x");
    QVERIFY(QFile::link(env->home() + "/elsewhere", root + "/plain/escape"));
    _verify_and_gate_plugins(settings.get());
    // A record naming a folder outside the plugins folder (as a corrupted map could).
    PendingPackage stray{env->home() + "/elsewhere", "stray", "stray", false};
    _set_pending(QString(64, QLatin1Char('f')), stray);
    build();
    QCOMPARE(card_names("s5PendingCard").size(), 3);

    const auto pending = _PENDING_UNVERIFIED();
    for (const auto& [digest, info] : pending) page->_s5_remove_pending(digest, info);
    settle();
    QVERIFY(!QFileInfo(root + "/linked").isSymLink() && !QFileInfo::exists(root + "/linked"));
    QVERIFY(!QFileInfo::exists(root + "/plain"));
    QVERIFY(QFileInfo(outside + "/plugin.json").isFile());
    QVERIFY(QFileInfo(env->home() + "/elsewhere/keep.txt").isFile());
    QVERIFY(logs->contains("Refusing to remove pending package outside the plugins folder"));
    QVERIFY(_PENDING_UNVERIFIED().empty());
    QVERIFY(card_names("s5PendingCard").isEmpty());
  }

  // The catalog's answer by display name: quarantine with and without a safe version, a
  // local override, names the catalog lists under another name, and an update.
  void catalog_answer_marks_updates_and_quarantines() {
    const QString root = PLUGINS_DIR();
    struct Pkg {
      const char *folder, *id, *name, *version;
    };
    const std::vector<Pkg> pkgs = {{"flagged", "flagged", "Flagged", "1.0.0"},
                                   {"fixed", "fixed", "Fixed", "2.0.0"},
                                   {"renamed", "renamed", "Renamed Here", "1.0.0"},
                                   {"localq", "localq", "LocalQ", "1.0.0"},
                                   {"quiet", "quiet", "Quiet", "1.0.0"},
                                   {"both", "both", "Both", "1.0.0"}};
    for (const Pkg& p : pkgs) {
      write_pkg(root + "/" + p.folder, p.id, p.name, p.version);
      trust(root + "/" + p.folder);
    }
    load_plugins(*settings, {});
    // The local overrides: one for a plugin the catalog lists without a quarantine (it
    // applies), one for a plugin the catalog does not list (no effect), one shadowed by the
    // catalog's own quarantine.
    write_bytes(CONFIG_DIR() + "/quarantine.json",
                R"({"localq": {"reason": "local says so"}, "quiet": {"reason": "x"}, "both": {"reason": "shadowed"}})");
    int toasts = -1;
    build([&toasts](PluginsPageHooks& h) { h.update_toast = [&toasts](int n) { toasts = n; }; });
    const CatalogList entries = {
        Json{{"name", "Flagged"}, {"version", "1.0.0"}, {"quarantine", {{"reason", "steals cookies"}}}},
        Json{{"name", "fixed"}, {"version", "2.0.0"}, {"quarantine", {{"reason", "old bug"}, {"safe_version", "2.0.0"}}}},
        Json{{"name", "Renamed"}, {"version", "9.0.0"}, {"quarantine", {{"reason", "x"}}}},
        Json{{"name", "LocalQ"}, {"version", "1.0.0"}},
        Json{{"name", "Both"}, {"version", "1.5.0"}, {"quarantine", {{"reason", "bad"}, {"safe", "1.5.0"}}}},
        Json{{"name", 7}, {"version", "3"}},
        Json{{"name", "Fixed"}, {"quarantine", "not an object"}}};
    QVERIFY(has_mode("flagged_mode"));
    page->_on_s5_plug_updates(entries);
    settle();
    QCOMPARE(toasts, 1);

    QCOMPARE(page->installed().quarantine().size(), size_t(3));
    QVERIFY(page->installed().quarantine().count("flagged") && page->installed().quarantine().count("localq") && page->installed().quarantine().count("both"));
    QVERIFY(!page->installed().quarantine().at("flagged").safe);
    QCOMPARE(*page->installed().quarantine().at("both").safe, QString("1.5.0"));
    // Quarantined plugins stop at once: unloaded, out of the registry, folder disabled.
    for (const char* id : {"flagged", "localq", "both"}) {
      QVERIFY2(!has_mode(QString(id) + "_mode"), id);
      QVERIFY(QFile::exists(root + "/" + id + "/main.py.unloaded"));
      QVERIFY(_plugins_disabled_files(settings.get()).contains(id));
    }
    QVERIFY(has_mode("fixed_mode") && has_mode("renamed_mode") && has_mode("quiet_mode"));
    QCOMPARE(visible<QLabel>(card_of("localq"), "s5QuarantineLine").value(0)->text(),
             QString("\u26A0 Disabled — under a fix: local says so"));
    // Their cards stay, dimmed, without a switch, saying why; not also listed as dormant.
    QWidget* flagged = card_of("flagged");
    QVERIFY(flagged);
    QCOMPARE(visible<QLabel>(flagged, "s5QuarantineLine").value(0)->text(),
             QString("\u26A0 Disabled — under a fix: steals cookies"));
    QVERIFY(flagged->findChildren<S5Toggle*>().isEmpty());
    QCOMPARE(visible<QLabel>(card_of("both"), "s5QuarantineLine").value(0)->text(),
             QString("\u26A0 Disabled — under a fix: bad \u00b7 update to v1.5.0 to re-enable"));
    QVERIFY(card_names("s5DormantCard").isEmpty());
    // Quarantine and update together: the dimmed card shows both.
    QPushButton* both_update = visible<QPushButton>(card_of("both"), "s5UpdateBtn").value(0);
    QVERIFY(both_update);
    QCOMPARE(both_update->toolTip(), QString("Update to v1.5.0"));
    QCOMPARE(visible<QLabel>(card_of("both"), "s5NewVersionChip").value(0)->toolTip(), QString("v1.5.0 available"));
    QVERIFY(visible<QPushButton>(card_of("renamed"), "s5UpdateBtn").isEmpty());
    QVERIFY(visible<QPushButton>(card_of("fixed"), "s5UpdateBtn").isEmpty());

    // The same answer again changes nothing; the kept cards survive later rebuilds.
    page->_s5_rebuild_installed_plugins();
    settle();
    QVERIFY(card_of("flagged"));
    QVERIFY(visible<QLabel>(card_of("flagged"), "s5QuarantineLine").size() == 1);
  }

  void disabling_and_enabling_live() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/live", "live", "Live", "1.0.0");
    trust(root + "/live");
    load_plugins(*settings, {});
    build();
    QVERIFY(has_mode("live_mode"));
    card_of("live")->findChild<S5Toggle*>("s5PluginToggle")->setChecked(false);
    QTRY_VERIFY(!has_mode("live_mode"));
    QVERIFY(QFile::exists(root + "/live/main.py.unloaded"));
    settle();
    QCOMPARE(card_names("s5DormantCard"), QStringList({"Live"}));
    QVERIFY(PluginRegistry::instance().get_macro_plugin("plugin:live") == nullptr);

    visible<QWidget>(installed(), "s5DormantCard").value(0)->findChild<S5Toggle*>()->setChecked(true);
    QTRY_VERIFY(has_mode("live_mode"));
    settle();
    QVERIFY(card_of("live"));
    QVERIFY(!_plugins_disabled_files(settings.get()).contains("live"));
  }

  void removal_ends_the_plugin_and_refuses_ids_leading_out() {
    const QString root = PLUGINS_DIR();
    write_pkg(root + "/gone", "gone", "Gone", "1.0.0");
    write_bytes(env->home() + "/outside/secret.txt", "keep");
    QVERIFY(QFile::link(env->home() + "/outside", root + "/gone/link_out"));
    trust(root + "/gone");
    load_plugins(*settings, {});
    build();
    QVERIFY(has_mode("gone_mode"));
    QVERIFY(PluginRegistry::instance().get_macro_plugin("plugin:gone"));

    // Two clicks 300+ ms apart only arm twice; two quick clicks remove.
    QPushButton* trash = visible<QPushButton>(card_of("gone"), "s5RemovePlugin").value(0);
    trash->click();
    QCOMPARE(trash->toolTip(), QString("Click again to remove"));
    QTRY_COMPARE(trash->toolTip(), QString("Remove plugin"));
    trash->click();
    trash->click();
    QTRY_VERIFY(!QFileInfo::exists(root + "/gone"));
    QVERIFY(!has_mode("gone_mode"));
    QVERIFY(!PluginRegistry::instance().get_macro_plugin("plugin:gone"));
    QVERIFY(QFileInfo(env->home() + "/outside/secret.txt").isFile());
    settle();
    QVERIFY(card_names("s5PluginCard").isEmpty());

    // A registered id that leads out of the plugins folder, with a sound folder name.
    test::write_package(root + "/sound", "sound", plugin_source("../victim", "Sneaky", "1.0.0"));
    write_bytes(root + "/../victim/keep.txt", "keep");
    trust(root + "/sound");
    auto plugins = _load_plugin_module(root + "/sound/main.py", *settings);
    QVERIFY(!plugins.empty());
    QVERIFY(PluginRegistry::instance().register_plugin(plugins.front()));
    page->_s5_rebuild_installed_plugins();
    page->_on_s5_remove_plugin("../victim");
    QVERIFY(QFileInfo(root + "/../victim/keep.txt").isFile());
    QVERIFY(QFileInfo(root + "/sound/plugin.json").isFile());
    QVERIFY(logs->contains("Refusing to remove plugin ../victim: unsafe path"));
    QCOMPARE(page->notice_text()->text(), QString("'Sneaky' has an invalid plugin id — not removed"));
  }

  // The allow-all switch is the user's: a plugin that finds it (an ordinary widget) and
  // presses it twice from code, in any of the ways PyQt offers, switches nothing.
  void a_plugin_cannot_switch_allow_all_on_data() {
    QTest::addColumn<QString>("how");
    for (const char* how : {"click", "animateClick", "posted mouse", "sent mouse"}) QTest::newRow(how) << how;
  }
  void a_plugin_cannot_switch_allow_all_on() {
    QFETCH(QString, how);
    build();
    page->_s5_plug_show_view(2);
    auto* allow = page->plug_stack()->widget(2)->findChild<QPushButton*>("s5AllowAll");
    QVERIFY(allow);
    const QString dir = env->home() + "/clicker";
    write_bytes(dir + "/main.py", R"(
from PyQt5.QtCore import QEvent, QPointF, Qt, QTimer
from PyQt5.QtGui import QMouseEvent
from PyQt5.QtWidgets import QApplication, QPushButton
class Clicker(OstrelPlugin):
    plugin_id = "clicker"
    def execute_macro_step(self, step):
        switch = next(w for w in QApplication.allWidgets()
                      if isinstance(w, QPushButton) and w.objectName() == "s5AllowAll")
        def mouse():
            return [QMouseEvent(t, QPointF(4, 4), Qt.LeftButton, Qt.LeftButton, Qt.NoModifier)
                    for t in (QEvent.MouseButtonPress, QEvent.MouseButtonRelease)]
        for _ in range(2):
            if step["how"] == "click":
                switch.click()
            elif step["how"] == "animateClick":
                switch.animateClick(0)
                QApplication.processEvents()
            elif step["how"] == "posted mouse":
                for e in mouse():
                    QApplication.postEvent(switch, e)
            elif step["how"] == "sent mouse":
                for e in mouse():
                    QApplication.sendEvent(switch, e)
)");
    auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    QCOMPARE(plugins.size(), size_t(1));
    plugins.front()->execute_macro_step({{"how", to_std(how)}});
    // Every press has reached the switch: the posted ones once a call queued after them ran,
    // the animated ones once the switch is up again.
    bool turned = false;
    QMetaObject::invokeMethod(allow, [&turned] { turned = true; }, Qt::QueuedConnection);
    QVERIFY(test::wait_until([&] { return turned && !allow->isDown(); }, 5000));
    QCOMPARE(settings->value("plugins_allow_all", "false").toString(), QString("false"));
    QCOMPARE(allow->text(), QString("ALLOW ALL"));
  }

  void allow_all_needs_two_presses_and_notices_keep_their_time() {
    build();
    page->_s5_plug_show_view(2);
    auto* allow = page->plug_stack()->widget(2)->findChild<QPushButton*>("s5AllowAll");
    QCOMPARE(allow->text(), QString("ALLOW ALL"));
    QTest::mouseClick(allow, Qt::LeftButton);
    QCOMPARE(allow->text(), QString("TAP AGAIN TO CONFIRM"));
    {
      // Armed, its white text reads on the red it is filled with.
      const QImage armed = allow->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const QRect text_area = allow->rect().adjusted(12, 6, -12, -6);
      const double c = test::ink_contrast(armed, text_area);
      QVERIFY2(c >= 4.5, qPrintable(QString("TAP AGAIN TO CONFIRM %1:1 on %2")
                                        .arg(c, 0, 'f', 2)
                                        .arg(test::ground(armed, text_area).name())));
    }
    QTRY_COMPARE(allow->text(), QString("ALLOW ALL"));  // the arming ran out
    QCOMPARE(settings->value("plugins_allow_all", "false").toString(), QString("false"));
    QTest::mouseClick(allow, Qt::LeftButton);
    QTest::mouseClick(allow, Qt::LeftButton);
    QCOMPARE(allow->text(), QString("ON \u00b7 TURN OFF"));
    QCOMPARE(settings->value("plugins_allow_all").toString(), QString("true"));
    QCOMPARE(page->notice_text()->text(), QString("All plugin functions allowed — device protection is now reduced"));
    QTest::mouseClick(allow, Qt::LeftButton);
    QCOMPARE(allow->text(), QString("ALLOW ALL"));
    QCOMPARE(settings->value("plugins_allow_all").toString(), QString("false"));

    // A second notice during the first keeps its own full time: the line goes once, with the
    // second's text, no sooner than its time after it came (the first one's ran out before).
    page->timings().notice_ms = 1500;
    page->_s5_plug_notify("first");
    QTest::qWait(500);
    NoticeHides hides(page->notice(), page->notice_text());
    page->_s5_plug_notify("second");
    QTRY_VERIFY_WITH_TIMEOUT(page->notice()->isHidden(), 10000);
    QCOMPARE(hides.texts, QStringList{"second"});
    // A timer may fire a little early (coarse timers round by up to 5 %).
    QVERIFY2(hides.after_ms.first() >= 1400, qPrintable(QString::number(hides.after_ms.first())));
    QCOMPARE(page->notice_text()->text(), QString());
  }

  // Settings > OPEN FOLDER on a computer with nothing to open folders: the user is told, with
  // the folder's place, instead of nothing happening.
  void open_folder_without_an_opener_tells_the_user() {
    build();
    QTemporaryDir bin;  // PATH with no xdg-open on it
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    test::MessageBoxAnswerer boxes;
    QVERIFY(page->_s5_plug_show_view(2));
    QPushButton* open = test::find_button(page->plug_stack()->widget(2), QStringLiteral("OPEN FOLDER"));
    QVERIFY(open);
    open->click();
    QVERIFY(test::wait_until([&] { return !boxes.seen.isEmpty(); }, 5000));
    qputenv("PATH", path);
    QCOMPARE(boxes.seen[0].title, _not_opened_title(true));
    QVERIFY2(boxes.seen[0].text.contains(PLUGINS_DIR()), qPrintable(boxes.seen[0].text));
  }
};

OSTREL_QTEST_MAIN(TestPluginsPage)
#include "test_plugins_page.moc"
