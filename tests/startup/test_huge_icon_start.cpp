// The built program started with a macro button whose icon is a 1.5 MB PNG declaring
// 40000 x 40000 pixels (an icon pack may bring such a file): it starts, boot-syncs the deck
// (the tile's row names the icon) and stays well under 400 MB resident; the picture is shown
// as missing and the log says why.
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/huge_picture.h"
#include "support/test_env.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestHugeIconStart : public QObject {
  Q_OBJECT
 private slots:
  void starts_and_boot_syncs_with_a_huge_declared_icon() {
    TestEnv env;
    FakeDeck deck;
    QVERIFY(deck.start());
    const QString config = env.config_dir();
    QVERIFY(QDir().mkpath(config + "/icons"));
    const QByteArray png = png_declaring(40000, 40000);
    QVERIFY2(png.size() < 2 * 1024 * 1024, qPrintable(QString::number(png.size())));
    QVERIFY(write_png_declaring(config + "/icons/huge.png", 40000, 40000));
    {
      QFile store(config + "/macro_config.json");
      QVERIFY(store.open(QIODevice::WriteOnly));
      store.write("{\"defaults_seeded\": \"true\", \"mac_label_0\": \"Huge\", \"mac_icon_0\": \"huge\","
                  " \"mac_color_0\": \"#30d158\"}");
    }

    AppProcess app;
    QElapsedTimer t;
    t.start();
    QVERIFY(app.start({{"setup_complete", "true"}, {"selected_port", deck.path()}}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    const qint64 boot_ms = t.elapsed();
    const auto crash_log = [&] {
      QFile f(env.config_root() + "/ostrel_crash.log");
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    QVERIFY2(deck.count("MCSET 0 0 0 0030D158 huge.png;Huge") == 1,
             qPrintable(deck.line_texts().join("\n") + "\n--- the program:\n" + app.output() + "\n--- its log:\n" +
                        crash_log()));
    // Some seconds of the running window (its pages painted, the tile drawn).
    QTest::qWait(2000);
    QVERIFY2(app.process().running(), qPrintable(app.output()));
    const double peak = test::status_mib(app.process().pid(), "VmHWM");
    qInfo("boot sync after %lld ms; peak resident %.1f MiB", boot_ms, peak);
    QVERIFY(peak > 0);
    QVERIFY2(peak < 400, qPrintable(QString::number(peak)));
    QVERIFY(QFile::exists(env.config_root() + "/ostrel_crash.log"));
    const QString text = crash_log();
    QVERIFY2(text.contains("huge.png not shown: it declares 40000 x 40000 pixels"), qPrintable(text));
    app.stop();
  }
};

OSTREL_QTEST_CORE_MAIN(TestHugeIconStart)
#include "test_huge_icon_start.moc"
