// Widget bundle sync against the fake deck with a real reader and real Python plugins: the
// inventory after identification, bundles uploaded file by file with the tile last, the
// decision table (absent, older, same, declined versions, "-", no inventory), one update
// prompt for all outdated bundles, the user's own send, a failing file and the resend, names
// that may not reach the deck, and orphans hidden while the deck's own widgets stay.
#include <Python.h>

#include "core/json.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "device/reader_fixture.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "plugins/widget_bundle_sync.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QImage>
#include <QSettings>
#include <QElapsedTimer>
#include <QtTest>

using namespace ostrel;
using test::write_bytes;

namespace {

struct RecordingPage : WidgetSyncPage {
  QStringList notices;
  QList<int> prompts;
  std::function<void()> update, skip;
  void _s5_plug_notify(const QString& text) override { notices << text; }
  void _s5_widget_update_prompt(int count, std::function<void()> on_update, std::function<void()> on_skip) override {
    prompts << count;
    update = std::move(on_update);
    skip = std::move(on_skip);
  }
};

WidgetSyncTimings quick() {
  WidgetSyncTimings t;
  t.list_ms = 20;
  t.sync_ms = 60000;  // the inventory's own sync comes first
  t.after_list_ms = 20;
  t.orphans_ms = 60;
  t.next_file_ms = 5;
  t.next_job_ms = 5;
  t.vis_gap_ms = 10;
  t.show_again_ms = {10, 20, 30};
  return t;
}

const char* kPlain = "class P(OstrelPlugin):\n    plugin_id = '%1'\n    widget_id = '%2'\n";

}  // namespace

class TestWidgetBundleSync : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    settings = std::make_unique<QSettings>(QDir::homePath() + "/sync.ini", QSettings::IniFormat);
    const QString root = PLUGINS_DIR();
    test::write_package(root + "/wa", "wa", QString(kPlain).arg("wa", ""),
                        R"({"widgets": [{"id": "wa", "version": "1.2"}]})");
    write_bytes(root + "/wa/widgets/wa/widget.json", R"({"version": "0.1", "elements": []})");
    write_bytes(root + "/wa/widgets/wa/icon.png", QByteArray("\x89PNG fake icon bytes", 20));
    write_bytes(root + "/wa/widgets/wa/notes.txt", "notes");
    write_bytes(root + "/wa/widgets/wa/readme.md", "not for the deck");
    test::write_package(root + "/wn", "wn", QString(kPlain).arg("wn", "wn"));
    write_bytes(root + "/wn/widgets/wn/widget.json", R"({"elements": []})");
    test::write_package(root + "/wb", "wb", QString(kPlain).arg("wb", ""), R"({"widgets": [{"id": "wb"}]})");
    write_bytes(root + "/wb/widgets/wb/widget.json", "{}");
    write_bytes(root + "/wb/widgets/wb/config.json", "{\"a\": 1}");
    write_bytes(root + "/wb/widgets/wb/empty.txt", "");
    test::write_package(root + "/wc", "wc", QString(kPlain).arg("wc", ""), R"({"widgets": [{"id": "wc"}]})");
    write_bytes(root + "/wc/widgets/wc/widget.json", "{}");
    write_bytes(root + "/wc/widgets/wc/Bad,Name.png", "x");
    // A class attribute the manifest rule does not check: it must not reach a device line.
    test::write_package(root + "/wd", "wd", QString(kPlain).arg("wd", "w,d"));
    write_bytes(root + "/wd/widgets/w,d/widget.json", "{}");
    test::write_package(root + "/none", "none", QString(kPlain).arg("none", ""));
    load_plugins(*settings, {});
    for (const auto& [id, p] : PluginRegistry::instance().plugins()) all[id] = p;
    QCOMPARE(int(all.size()), 6);
    QVERIFY(link.open());
    logs = std::make_unique<test::LogCapture>();
  }

  void cleanupTestCase() {
    PluginRegistry::instance()._clear_for_tests();
    all.clear();
    py::shutdown();
  }

  void init() {
    settings->clear();
    link.deck.set_widgets({});
    link.deck.clear_records();
    logs->clear();
  }

  // After identification: inventory, then the absent bundle goes up file by file (tile
  // last) and is shown; a widget this program installed whose plugin is gone is hidden and
  // forgotten (its hide line waits for the uploads that hold the link at that moment); the
  // deck's own widget is left alone.
  void identification_lists_installs_and_reconciles() {
    only({"wa"});
    link.deck.set_widgets({{"devclock", "1.0"}, {"gone", "2.0"}});
    settings->setValue("wbundle_gone", "abc");
    WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, quick());
    sync.reader_started(link.reader);
    sync.deck_identified("R5K");
    QVERIFY(test::wait_until([&] { return !settings->value("wbundle_wa").toString().isEmpty(); }, 15000));
    QVERIFY(test::wait_until([&] { return link.deck.count("WIDGET_HIDE,wa,0") == 4; }, 5000));
    QVERIFY(test::wait_until([&] { return link.deck.count("WIDGET_HIDE,gone,1") == 1; }, 5000));

    QStringList headers;
    for (const auto& p : link.deck.payloads()) headers << p.header.section(',', 0, 1);
    QCOMPARE(headers, (QStringList{"WIDGET_UPLOAD,wa/icon.png", "WIDGET_UPLOAD,wa/notes.txt",
                                   "WIDGET_UPLOAD,wa/widget.json", "WIDGET_UPLOAD,wa/_tile.png"}));
    const QStringList lines = link.deck.line_texts();
    QVERIFY(lines.indexOf("WLIST") < lines.indexOf(QRegularExpression("^WIDGET_UPLOAD,.*")));
    const auto files = link.deck.widget_files();
    QCOMPARE(files.value("wa/notes.txt"), QByteArray("notes"));
    QVERIFY(!files.contains("wa/readme.md"));
    QImage tile;
    QVERIFY(tile.loadFromData(files.value("wa/_tile.png"), "PNG"));
    QCOMPARE(tile.size(), QSize(26, 26));
    // The digest over name and bytes of each file, then "_tile.png" and the tile.
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const char* name : {"icon.png", "notes.txt", "widget.json"}) {
      h.addData(name);
      h.addData(files.value(QString("wa/") + name));
    }
    h.addData("_tile.png");
    h.addData(files.value("wa/_tile.png"));
    QCOMPARE(settings->value("wbundle_wa").toString(), QString::fromLatin1(h.result().toHex()));

    QVERIFY(!settings->contains("wbundle_gone"));
    QCOMPARE(link.deck.count("WIDGET_HIDE,devclock,1"), 0);
    QVERIFY(logs->contains("[WSYNC] reconciled 1 orphan widget(s) (plugin removed): gone"));
    QVERIFY(logs->contains("[WSYNC] widget 'wa' installed/updated"));
    // The automatic sync runs once per identification: another call, once the first sync's
    // work is over, starts none (an upload would have begun at once).
    QVERIFY(test::wait_until([&] { return !sync._wsync_busy; }, 10000));
    link.deck.clear_records();
    sync._sync_plugin_widgets();
    QVERIFY(!sync._wsync_busy);
    QCOMPARE(link.deck.payloads().size(), 0);
  }

  void decisions_data() {
    QTest::addColumn<QString>("plugin");
    QTest::addColumn<QString>("device");    // the deck's version; "absent", or "unlisted" without inventory
    QTest::addColumn<QString>("skipped");   // wskip_<id>
    QTest::addColumn<bool>("stored");       // wbundle_<id> holds the bundle's digest
    QTest::addColumn<QString>("outcome");   // install, outdated, record, pass
    QTest::newRow("absent") << "wa" << "absent" << "" << true << "install";
    QTest::newRow("absent, declined this version") << "wa" << "absent" << "1.2" << false << "pass";
    QTest::newRow("absent, declined a newer one") << "wa" << "absent" << "1.3" << false << "pass";
    QTest::newRow("absent, declined an older one") << "wa" << "absent" << "1.1" << false << "install";
    QTest::newRow("older on the deck") << "wa" << "1.0" << "" << true << "outdated";
    QTest::newRow("older, this version declined") << "wa" << "1.0" << "1.2" << false << "pass";
    QTest::newRow("older, an older update declined") << "wa" << "1.0" << "1.1" << false << "outdated";
    QTest::newRow("same on the deck") << "wa" << "1.2" << "" << false << "record";
    QTest::newRow("newer on the deck") << "wa" << "2.0" << "" << false << "record";
    QTest::newRow("no version on the deck, digest differs") << "wa" << "-" << "" << false << "install";
    QTest::newRow("no version on the deck, digest same") << "wa" << "-" << "" << true << "pass";
    QTest::newRow("no inventory, digest same") << "wa" << "unlisted" << "" << true << "pass";
    QTest::newRow("no inventory, digest differs") << "wa" << "unlisted" << "" << false << "install";
    QTest::newRow("no bundle version") << "wn" << "1.0" << "" << false << "install";
  }
  void decisions() {
    QFETCH(QString, plugin);
    QFETCH(QString, device);
    QFETCH(QString, skipped);
    QFETCH(bool, stored);
    QFETCH(QString, outcome);
    only({plugin});
    const QString digest = digest_of(plugin);
    if (stored) settings->setValue("wbundle_" + plugin, digest);
    if (!skipped.isEmpty()) settings->setValue("wskip_" + plugin, skipped);
    WidgetSyncTimings t = quick();
    t.after_list_ms = t.orphans_ms = 600000;
    WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, t);
    RecordingPage page;
    sync.set_page([&page]() -> WidgetSyncPage* { return &page; });
    if (device != "unlisted") {
      sync._on_wlist_line("WLIST_BEGIN");
      if (device != "absent") sync._on_wlist_line("WLIST," + plugin + "," + device);
      sync._on_wlist_line("WLIST_END");
    }
    sync._sync_plugin_widgets();
    QCOMPARE(sync._wsync_busy, outcome == "install");
    QCOMPARE(page.prompts, outcome == "outdated" ? QList<int>{1} : QList<int>{});
    QVERIFY(test::wait_until([&] { return !sync._wsync_busy; }, 10000));
    const bool uploaded = !link.deck.payloads().isEmpty();
    QCOMPARE(uploaded, outcome == "install");
    QCOMPARE(settings->value("wbundle_" + plugin).toString() == digest,
             outcome == "install" || outcome == "record" || stored);
  }

  // All outdated bundles in one prompt; "Not now" records the declined versions, "Update
  // All" uploads them; without the Plugins page they are declined without asking.
  void outdated_bundles_share_one_prompt() {
    only({"wa", "wn"});
    auto inventory = [](WidgetBundleSync& s) {
      s._on_wlist_line("WLIST_BEGIN");
      s._on_wlist_line("WLIST,wa,1.0");
      s._on_wlist_line("WLIST,wn,0.5");
      s._on_wlist_line("WLIST_END");
    };
    // wn gets a version from its widget.json for this case.
    write_bytes(PLUGINS_DIR() + "/wn/widgets/wn/widget.json", R"({"version": 1})");
    WidgetSyncTimings t = quick();
    t.after_list_ms = t.orphans_ms = 600000;
    {
      WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, t);
      RecordingPage page;
      sync.set_page([&page]() -> WidgetSyncPage* { return &page; });
      inventory(sync);
      sync._sync_plugin_widgets();
      QCOMPARE(page.prompts, QList<int>{2});
      page.skip();
      QCOMPARE(settings->value("wskip_wa").toString(), QString("1.2"));
      QCOMPARE(settings->value("wskip_wn").toString(), QString("1"));
      QVERIFY(logs->contains("[WSYNC] deferred 2 widget update(s)"));
    }
    settings->clear();
    {
      WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, t);
      RecordingPage page;
      sync.set_page([&page]() -> WidgetSyncPage* { return &page; });
      inventory(sync);
      sync._sync_plugin_widgets();
      page.update();
      QVERIFY(test::wait_until([&] { return !settings->value("wbundle_wn").toString().isEmpty(); }, 10000));
      QVERIFY(!settings->value("wbundle_wa").toString().isEmpty());
      QVERIFY(logs->contains("[WSYNC] user accepted 2 widget update(s)"));
    }
    settings->clear();
    {
      WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, t);
      inventory(sync);
      sync._sync_plugin_widgets();
      QCOMPARE(settings->value("wskip_wa").toString(), QString("1.2"));
      QVERIFY(!sync._wsync_busy);
    }
    write_bytes(PLUGINS_DIR() + "/wn/widgets/wn/widget.json", R"({"elements": []})");
  }

  void the_users_send() {
    WidgetBundleSync sync(settings.get(), [this] { return connected ? link.reader : nullptr; }, quick());
    RecordingPage page;
    sync.set_page([&page]() -> WidgetSyncPage* { return &page; });
    connected = false;
    QVERIFY(!sync._send_plugin_widgets_now(all["wa"]));
    connected = true;
    // No widget folders: true, then the notice.
    QVERIFY(sync._send_plugin_widgets_now(all["none"]));
    QCOMPARE(page.notices, QStringList{QString::fromUtf8("Nothing to send \u2014 no widget files found")});
    QVERIFY(!sync._wsync_manual);
    // A declined version does not stop the user's own send.
    settings->setValue("wskip_wa", "1.2");
    QVERIFY(sync._send_plugin_widgets_now(all["wa"]));
    QVERIFY(test::wait_until([&] { return !sync._wsync_busy; }, 10000));
    QVERIFY(!settings->contains("wskip_wa"));
    QVERIFY(link.deck.widget_files().contains("wa/_tile.png"));
  }

  // An empty file fails the sequence at that file: earlier files stay on the deck, the
  // digest is not stored (so the whole bundle goes again), and the user hears of it.
  void a_failing_file_ends_the_sequence() {
    WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, quick());
    RecordingPage page;
    sync.set_page([&page]() -> WidgetSyncPage* { return &page; });
    QVERIFY(sync._send_plugin_widgets_now(all["wb"]));
    QVERIFY(test::wait_until([&] { return !sync._wsync_busy; }, 10000));
    QVERIFY(link.deck.widget_files().contains("wb/config.json"));
    QVERIFY(!link.deck.widget_files().contains("wb/widget.json"));
    QVERIFY(!settings->contains("wbundle_wb"));
    QCOMPARE(page.notices,
             QStringList{QString::fromUtf8("Send failed on wb/empty.txt: Invalid file size: 0 bytes \u2014 try again")});
    QVERIFY(logs->contains("[WSYNC] upload failed wb/empty.txt: Invalid file size: 0 bytes"));
  }

  // Quit while an upload waits for a deck that never answers its header: the upload gives up
  // at once instead of after its 10 s ready wait (and its 30 s answer wait after that).
  void quit_does_not_wait_for_an_upload_the_deck_never_answers() {
    test::FakeDeck::Script silent;
    silent.answer = test::FakeDeck::Answer::Silent;
    link.deck.set_transfer_script("WIDGET_UPLOAD", silent);
    WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, quick());
    QVERIFY(sync._send_plugin_widgets_now(all["wa"]));
    QVERIFY(link.deck.wait_for([&] { return !link.deck.line_texts().filter("WIDGET_UPLOAD,").isEmpty(); }, 5000));
    QElapsedTimer t;
    t.start();
    sync.quitting();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(2000, 10000), qPrintable(QString::number(t.elapsed())));
    link.deck.set_transfer_script("WIDGET_UPLOAD", test::FakeDeck::Script());
  }

  // A file name the deck's rule refuses (a comma here) or a widget id outside the rule (the
  // class attribute "w,d") never reaches a device line.
  void names_that_may_not_reach_the_deck() {
    WidgetBundleSync sync(settings.get(), [this] { return link.reader; }, quick());
    for (const char* id : {"wc", "wd"}) {
      QVERIFY(sync._send_plugin_widgets_now(all[id]));
      QVERIFY(test::wait_until([&] { return !sync._wsync_busy; }, 5000));
    }
    QVERIFY(logs->contains("[WSYNC] bad bundle for wc"));
    QVERIFY(logs->contains("[WSYNC] bad bundle for w,d"));
    QCOMPARE(link.deck.payloads().size(), 0);
  }

 private:
  void only(const QStringList& ids) {
    PluginRegistry::instance()._clear_for_tests();
    for (const QString& id : ids) PluginRegistry::instance().register_plugin(all[id]);
  }

  QString digest_of(const QString& id) {
    auto p = all[id];
    const auto dirs = p->widget_bundle_dirs();
    auto attrs = std::dynamic_pointer_cast<PythonPlugin>(p);
    const auto b = _read_widget_bundle(dirs.at(0).first, dirs.at(0).second, attrs->attr("_manifest_widgets"),
                                       _widget_tile_png(p->plugin_icon(), p->plugin_icon_color()));
    return b ? b->digest : QString();
  }

  test::ConnectedReader link;
  bool connected = true;
  std::unique_ptr<QSettings> settings;
  std::map<QString, PluginPtr> all;
  std::unique_ptr<test::LogCapture> logs;
};

OSTREL_QTEST_MAIN(TestWidgetBundleSync)
#include "test_widget_bundle_sync.moc"
