// The built program started over stores a user may have hand-made or a tool may have filled:
// a macro store of 100,000 keys, a slider store of 1,000,000 keys, a profile list of 1,000,000
// profiles. Each greets the deck within the kit's deadline, stays well under 400 MB resident,
// and a store longer than is read is copied aside whole before anything is written over it.
#include "support/huge_picture.h"
#include "support/child_process.h"
#include "support/deadline.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// `keys` keys in all, the first the macro store's own.
QByteArray long_store_text(size_t keys, const char* stem) {
  QByteArray text = "{\n  \"defaults_seeded\": \"true\"";
  text.reserve(static_cast<int>(keys * 32));
  for (size_t i = 1; i < keys; ++i) {
    const QByteArray n = QByteArray::number(qulonglong(i));
    text += ",\n  \"" + QByteArray(stem) + n + "\": \"v" + n + "\"";
  }
  return text + "\n}";
}

QByteArray long_profiles_text(size_t n) {
  QByteArray text = "[";
  text.reserve(static_cast<int>(n * 48));
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    text += "\n  {\"name\": \"P" + QByteArray::number(qulonglong(i)) + "\", \"sliders\": [], \"macros\": []}";
  }
  return text + "\n]";
}

QByteArray long_stores_read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestLongStoresStart : public QObject {
  Q_OBJECT
 private slots:
  void greets_the_deck_over_long_stores_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("kept_aside");
    QTest::newRow("macro store of 100,000 keys") << "macro_config.json" << long_store_text(100000, "plugin_m_key_") << false;
    QTest::newRow("slider store of 1,000,000 keys") << "slider_config.json" << long_store_text(1000000, "plugin_s_key_")
                                                     << true;
    QTest::newRow("1,000,000 profiles") << "profiles.json" << long_profiles_text(1000000) << true;
  }
  void greets_the_deck_over_long_stores() {
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(bool, kept_aside);
    TestEnv env;
    FakeDeck deck;
    QVERIFY(deck.start());
    const QString config = env.config_dir();
    QVERIFY(QDir().mkpath(config));
    {
      QFile f(config + "/" + file);
      QVERIFY(f.open(QIODevice::WriteOnly));
      QCOMPARE(f.write(content), qint64(content.size()));
    }

    AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"}, {"selected_port", deck.path()}}));
    const auto said = [&] {
      return app.output() + "\n--- the deck got:\n" + deck.line_texts().join("\n") + "\n--- the log:\n" +
             QString::fromUtf8(long_stores_read(env.config_root() + "/ostrel_crash.log"));
    };
    // Seconds, stretched by the machine's load like every wait of the kit.
    QVERIFY2(deck.wait_for_line("READY", 20000), qPrintable(said()));
    if (file == QLatin1String("profiles.json")) {
      // The deck is told the first names of the list, the Default profile first.
      QVERIFY2(deck.wait_for_line("PC_PROFILES,16,Default,P0,P1,P2,P3,P4,P5,P6,P7,P8,P9,P10,P11,P12,P13,P14", 20000),
               qPrintable(said()));
    }
    QVERIFY2(app.process().running(), qPrintable(said()));
    const double peak = test::status_mib(app.process().pid(), "VmHWM");
    qInfo("%s: peak resident %.1f MiB", qPrintable(file), peak);
    QVERIFY(peak > 0);
    QVERIFY2(peak < 400, qPrintable(QString::number(peak)));

    const QStringList aside = QDir(config).entryList({file + ".overlong-*"}, QDir::Files);
    QCOMPARE(aside.size(), kept_aside ? 1 : 0);
    if (kept_aside) {
      QVERIFY(long_stores_read(config + "/" + aside.first()) == content);
      QVERIFY2(long_stores_read(env.config_root() + "/ostrel_crash.log").contains("holds more than Ostrel Control reads"),
               qPrintable(said()));
    }
    app.stop();
  }
};

OSTREL_QTEST_CORE_MAIN(TestLongStoresStart)
#include "test_long_stores_start.moc"
