// The user's remembered consent answers (plugin_permissions.json) as the capability guard reads
// and rewrites them: an entry it cannot read never costs the others, and no "deny" goes
// without a copy kept and a word to the window.
#include "core/file_config.h"
#include "core/file_notices.h"
#include "core/paths.h"
#include "plugins/capability_guard.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;

namespace {
QByteArray answers_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void put_answers(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}
}  // namespace

class TestRememberedAnswers : public QObject {
  Q_OBJECT
 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void an_unreadable_entry_keeps_the_others_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("kept");  // the answers the guard still knows, as JSON
    QTest::newRow("one entry not an object")
        << QByteArray(R"({"weather": {"network": "deny"}, "broken": "deny", "radio": {"shell": "allow"}})")
        << QByteArray(R"({"weather": {"network": "deny"}, "radio": {"shell": "allow"}})");
    QTest::newRow("one answer neither allow nor deny")
        << QByteArray(R"({"weather": {"network": "deny", "shell": "Deny"}})")
        << QByteArray(R"({"weather": {"network": "deny"}})");
    QTest::newRow("not JSON") << QByteArray(R"({"weather": {"network": "deny"})") << QByteArray("{}");
    QTest::newRow("cut to nothing") << QByteArray("") << QByteArray("{}");
  }
  void an_unreadable_entry_keeps_the_others() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, kept);
    const QString path = env->config_dir() + "/plugin_permissions.json";
    put_answers(path, file);
    {
      _PluginCapabilityGuard guard(PLUGINS_DIR(), path);
      QCOMPARE(guard.remembered(), Json::parse(kept.toStdString()));
      // The next answer rewrites the file: what could be read is in it, with the new answer.
      ConsentRequest request(QStringLiteral("clock"), QStringLiteral("network"), QString(), QStringLiteral("x"));
      guard.resolve(&request, true);
    }
    Json expected = Json::parse(kept.toStdString());
    expected["clock"]["network"] = "allow";
    QCOMPARE(Json::parse(answers_bytes(path).toStdString()), expected);

    // The file as it was is beside it, and the window was told where.
    const QStringList aside = QDir(env->config_dir()).entryList({"plugin_permissions.json.corrupt-*"});
    QCOMPARE(aside.size(), 1);
    QCOMPARE(answers_bytes(env->config_dir() + "/" + aside.first()), file);
    QCOMPARE(_files_kept_aside().size(), 1);
    QCOMPARE(_files_kept_aside().first().path, path);
  }

  // Answers at the most a read takes back: a new plugin's answer is refused at the write and
  // told (the window lists it), the file keeps every answer it had, and the guard does not
  // hold it either; a new answer of a plugin already there is written.
  void a_full_answer_file_takes_no_new_plugin() {
    const QString path = env->config_dir() + "/plugin_permissions.json";
    Json full = Json::object();
    for (size_t i = 0; i < kConfigMaxItems; ++i) full["p" + std::to_string(i)] = {{"network", "deny"}};
    const QByteArray before = QByteArray::fromStdString(full.dump());
    put_answers(path, before);
    _PluginCapabilityGuard guard(PLUGINS_DIR(), path);
    ConsentRequest new_plugin(QStringLiteral("clock"), QStringLiteral("network"), QString(), QStringLiteral("x"));
    guard.resolve(&new_plugin, true);
    QCOMPARE(answers_bytes(path), before);
    QCOMPARE(_write_failures().size(), 1);
    QCOMPARE(_write_failures().first().path, path);
    QVERIFY2(_write_failures().first().detail.contains(QLatin1String("100,000 entries")),
             qPrintable(_write_failures().first().detail));
    QVERIFY(!guard.remembered().contains("clock"));
    ConsentRequest known(QStringLiteral("p7"), QStringLiteral("shell"), QString(), QStringLiteral("x"));
    guard.resolve(&known, true);
    const Json written = Json::parse(answers_bytes(path).toStdString());
    QCOMPARE(written.size(), kConfigMaxItems);
    QCOMPARE(written["p7"], Json({{"network", "deny"}, {"shell", "allow"}}));
  }

  // A file that is all answers is read whole and never copied aside.
  void a_readable_file_is_taken_as_it_is() {
    const QString path = env->config_dir() + "/plugin_permissions.json";
    put_answers(path, R"({"weather": {"network": "deny", "shell": "allow"}})");
    _PluginCapabilityGuard guard(PLUGINS_DIR(), path);
    QCOMPARE(guard.remembered(), Json::parse(R"({"weather": {"network": "deny", "shell": "allow"}})"));
    QVERIFY(QDir(env->config_dir()).entryList({"*.corrupt-*"}).isEmpty());
    QVERIFY(_files_kept_aside().isEmpty());
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestRememberedAnswers)
#include "test_remembered_answers.moc"
