// What a crash leaves of installs, cleared at the next start: the staging folders of plugin
// installs and icon pack downloads go (off the window's thread), and a plugin that an update
// had moved aside when the crash came is put back, never lost.
#include "core/off_gui.h"
#include "core/paths.h"
#include "plugins/install_leftovers.h"
#include "plugins/package_installer.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;
using test::write_bytes;

namespace {

QString staging(const char* prefix, const QString& tail) {
  return CONFIG_DIR() + "/" + QString::fromLatin1(prefix) + tail;
}

QStringList listing(const QString& dir) {
  return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

QByteArray read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestInstallLeftovers : public QObject {
  Q_OBJECT
 private slots:
  void a_start_clears_what_a_crash_left() {
    test::TestEnv env;
    QTemporaryDir base;
    _reset_paths_for_tests(base.path());
    const QString plugins = PLUGINS_DIR();
    const QString icons = ICONS_DIR();

    // Crashes between the two moves of updates: "moved" is only in its aside folder; "updated"
    // is in place already (the old copy in the aside folder is what is left to go).
    test::write_package(staging(kPluginAsidePrefix, "a1b2c3") + "/moved", "moved", "old = 1\n");
    write_bytes(staging(kPluginAsidePrefix, "a1b2c3") + "/moved/settings.json", "{\"mine\": 1}");
    test::write_package(staging(kPluginAsidePrefix, "d4e5f6") + "/updated", "updated", "old = 1\n");
    test::write_package(plugins + "/updated", "updated", "new = 2\n");
    // An install cut short while unpacking, and one of a plugin never installed before.
    write_bytes(staging(kPluginStagingPrefix, "g7h8i9") + "/half/plugin.json", "{\"id\":");
    test::write_package(staging(kPluginStagingPrefix, "j1k2l3") + "/fresh", "fresh", "x = 1\n");
    // An earlier build's aside folder ("previous"): it goes once its plugin is in place; while
    // the plugin is missing it stays, since an unpacked archive may look the same.
    test::write_package(staging(kPluginStagingPrefix, "m4n5o6") + "/previous", "kept", "old = 1\n");
    test::write_package(staging(kPluginStagingPrefix, "p7q8r9") + "/previous", "updated", "old = 1\n");
    // An icon pack download cut short, beside the icons it had not moved in yet.
    write_bytes(icons + "/.pack_s1t2u3/a.png", QByteArray(100000, 'p'));
    write_bytes(icons + "/vol.png", "icon");
    // Not staging folders: left alone.
    write_bytes(CONFIG_DIR() + "/dl_notes/keep.txt", "mine");
    write_bytes(CONFIG_DIR() + "/.dl_file", "a file, not a folder");

    _clear_install_leftovers();

    // The moved plugin is back whole, before the plugins load; the installed update is kept.
    QCOMPARE(read(plugins + "/moved/main.py"), QByteArray("old = 1\n"));
    QCOMPARE(read(plugins + "/moved/settings.json"), QByteArray("{\"mine\": 1}"));
    QCOMPARE(read(plugins + "/updated/main.py"), QByteArray("new = 2\n"));
    QCOMPARE(listing(plugins), QStringList({"moved", "updated"}));
    // The rest goes off the window's thread.
    const QStringList expected_config = {".dl_file", ".dl_m4n5o6", "dl_notes", "plugins"};
    QVERIFY2(test::wait_until([&] { return listing(CONFIG_DIR()) == expected_config; }, 10000),
             qPrintable(listing(CONFIG_DIR()).join(", ")));
    QVERIFY(test::wait_until([&] { return listing(icons) == QStringList{"vol.png"}; }, 10000));
    QVERIFY(QFile::exists(staging(kPluginStagingPrefix, "m4n5o6") + "/previous/main.py"));

    // A second start finds nothing more to do.
    _clear_install_leftovers();
    // Whatever it handed to a thread has ended.
    QVERIFY(test::wait_until([] { return _off_gui_running() == 0; }, 10000));
    QCOMPARE(listing(CONFIG_DIR()), expected_config);
    QCOMPARE(listing(plugins), QStringList({"moved", "updated"}));
    test::end_of_program();
    _reset_paths_for_tests();
  }
};

OSTREL_QTEST_CORE_MAIN(TestInstallLeftovers)
#include "test_install_leftovers.moc"
