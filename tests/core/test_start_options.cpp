/*
 * Runs _should_start_minimized over a table in which only the environment value "1" and the
 * setting "true" give a minimised start.
 */
#include "core/start_options.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

class TestStartOptions : public QObject {
  Q_OBJECT
 private slots:
  void minimised_only_on_exact_values() {
    QFETCH(QByteArray, env);
    QFETCH(QString, setting);
    QFETCH(bool, minimized);
    QCOMPARE(_should_start_minimized(env, setting), minimized);
  }
  void minimised_only_on_exact_values_data() {
    QTest::addColumn<QByteArray>("env");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("minimized");
    QTest::newRow("env 1") << QByteArray("1") << QString() << true;
    QTest::newRow("env true") << QByteArray("true") << QString() << false;
    // Other words for yes do not count in the environment.
    QTest::newRow("env yes") << QByteArray("yes") << QString("false") << false;
    QTest::newRow("setting true") << QByteArray() << QString("true") << true;
    // The comparison is case-sensitive, so a capital T is enough to start with a normal window.
    QTest::newRow("setting True") << QByteArray() << QString("True") << false;
    QTest::newRow("neither") << QByteArray() << QString() << false;
  }
};

OSTREL_QTEST_CORE_MAIN(TestStartOptions)
#include "test_start_options.moc"
