// The macro runner: order, condition skips, end of run, interruption, failing steps and the
// service and plugin steps it hands on.
#include "core/plugin_registry.h"
#include "macro_fakes.h"
#include "macros/macro_runner.h"
#include "macros/macro_service_steps.h"
#include "support/test_env.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace ostrel;

namespace {

// The tag identifies the step afterwards: the fake plugin registered as "rec" records the step,
// and run() reads the tags back in order. A delay_after of 0 leaves the field out, so the runner's
// own fallback applies.
Json tag_step(const std::string& t, int delay_after = 0) {
  Json s = {{"type", "plugin:rec"}, {"tag", t}};
  if (delay_after) s["delay_after_ms"] = delay_after;
  return s;
}

// A null skip leaves skip_count out, which is not the same as 0: Json(0) is written and ends the
// run when the condition is not met. The value goes in as text, "true" or "false", not as a JSON
// boolean.
Json cond(bool value, const Json& skip = Json(), bool negate = false) {
  Json s = {{"type", "condition"}, {"condition", "app_running"}, {"value", value ? "true" : "false"},
            {"negate", negate}};
  if (!skip.is_null()) s["skip_count"] = skip;
  return s;
}

// The two lists answer different questions. A condition shows up only in started, a step that
// reached the plugin in both, and a skipped step in neither.
struct RunResult {
  QList<int> started;
  QStringList tags;
};

}  // namespace

// Each test builds a step list, lets a MacroRunner work through it on its own thread, and compares
// what the fakes recorded. Most go through run(), which blocks until the runner ends; the tests on
// interruption, stopping and queued signals drive a runner themselves because they act while it is
// still running.
class TestMacroRunner : public QObject {
  Q_OBJECT

 private slots:
  // The plugin registry and the service steps are shared by the whole process, so both are set
  // afresh before each test. The tests keep their own pointers to the fakes to read what arrived.
  void init() {
    PluginRegistry::instance()._clear_for_tests();
    plugin = std::make_shared<test::FakePlugin>("rec");
    PluginRegistry::instance().register_plugin(plugin);
    services = std::make_shared<test::FakeServiceSteps>();
    _register_macro_service_steps(services);
  }
  void cleanup() {
    _register_macro_service_steps(nullptr);
    PluginRegistry::instance()._clear_for_tests();
  }

  void condition_skips_and_step_started() {
    // The false condition at index 1 has no skip_count and skips one step, index 2. The true one
    // at index 4 skips nothing, so only 2 is missing from the started list.
    const RunResult r = run({tag_step("a"), cond(false), tag_step("skipped"), tag_step("b"), cond(true), tag_step("c")});
    QCOMPARE(r.started, (QList<int>{0, 1, 3, 4, 5}));
    QCOMPARE(r.tags, (QStringList{"a", "b", "c"}));
  }

  void skip_counts_data() {
    QTest::addColumn<QByteArray>("skip");  // JSON text, "absent" for none
    QTest::addColumn<bool>("value");
    QTest::addColumn<bool>("negate");
    QTest::addColumn<QStringList>("tags");
    const QStringList all{"x", "y", "z"};
    QTest::newRow("true runs on") << QByteArray("3") << true << false << all;
    // A missing skip_count counts as 1: x is dropped, y and z run.
    QTest::newRow("absent skips one") << QByteArray("absent") << false << false << QStringList{"y", "z"};
    QTest::newRow("two") << QByteArray("2") << false << false << QStringList{"z"};
    QTest::newRow("zero ends the run") << QByteArray("0") << false << false << QStringList{};
    QTest::newRow("past the end ends the run") << QByteArray("5") << false << false << QStringList{};
    QTest::newRow("negative ends the run") << QByteArray("-2") << false << false << QStringList{};
    QTest::newRow("negative as text") << QByteArray("\"-1\"") << false << false << QStringList{};
    // 1e12 does not fit a 32-bit int. A count that wrapped on conversion could land on a small
    // number and let some of the steps run.
    QTest::newRow("beyond any count") << QByteArray("1e12") << false << false << QStringList{};
    // With a skip of 0 an unmet condition would end the run, so seeing all three tags proves that
    // negate turned false into met.
    QTest::newRow("negate makes false met") << QByteArray("0") << false << true << all;
  }
  void skip_counts() {
    QFETCH(QByteArray, skip);
    QFETCH(bool, value);
    QFETCH(bool, negate);
    QFETCH(QStringList, tags);
    // The null Json made for "absent" is what tells cond() to leave the field out.
    const Json s = skip == "absent" ? Json() : json_parse(skip.toStdString());
    const RunResult r = run({cond(value, s, negate), tag_step("x"), tag_step("y"), tag_step("z")});
    QCOMPARE(r.tags, tags);
  }

  void step_fields_fall_back_as_stored_files_need() {
    const MacroStep empty(Json::object());
    QCOMPARE(empty.type, QString());
    QCOMPARE(empty.delay_after_ms, std::optional<double>(0));
    QCOMPARE(empty.duration_ms, std::optional<double>(0));
    QCOMPARE(empty.interval_ms, 50);
    QCOMPARE(empty.button, QString("left"));
    QCOMPARE(empty.skip_count, 1);
    QCOMPARE(empty.method, QString("GET"));
    QCOMPARE(empty.timeline, Json::array());

    // Hand-edited files: numbers as text or true/false, nulls, stray types.
    const Json stored = json_parse(
        R"({"type": 7, "hold_ms": " 250 ", "interval_ms": true, "x": 3.9, "y": "-2.5", "button": null,)"
        R"( "duration_ms": "soon", "delay_after_ms": null, "skip_count": "2", "negate": "yes",)"
        R"( "keys": ["ctrl", 5, "c"], "method": null, "url": 42, "spotify_volume": "80.9", "tag": "kept"})");
    const MacroStep s(stored);
    QCOMPARE(s.type, QString("7"));
    QCOMPARE(s.hold_ms, 250);
    // A stored true counts as 1; it does not fall back to the default of 50.
    QCOMPARE(s.interval_ms, 1);
    // Fractions are cut towards zero, for numbers and for text alike: 3.9 gives 3 and "-2.5" gives
    // -2, where rounding down would give -3.
    QCOMPARE(s.x, 3);
    QCOMPARE(s.y, -2);
    QCOMPARE(s.button, QString("left"));
    QCOMPARE(s.duration_ms, std::nullopt);  // a delay step that says "soon" fails
    QCOMPARE(s.delay_after_ms, std::optional<double>(0));
    QCOMPARE(s.skip_count, 2);
    // The text "yes" is not taken as true.
    QCOMPARE(s.negate, false);
    // The number 5 is dropped from the list, not turned into text as type and url are.
    QCOMPARE(s.keys, (QStringList{"ctrl", "c"}));
    QCOMPARE(s.method, QString());  // a stored null is no method, not GET
    QCOMPARE(s.url, QString("42"));
    QCOMPARE(s.spotify_volume, 80);
    QCOMPARE(s.raw, stored);  // fields the step type does not know go on with it

    // A step that is no object at all still builds, with the fallbacks, and raw keeps it as it
    // came.
    const MacroStep not_object(Json::array({1, 2}));
    QCOMPARE(not_object.type, QString());
    QCOMPARE(not_object.hold_ms, 0);
    QCOMPARE(not_object.raw, Json::array({1, 2}));
  }

  void failing_step_does_not_stop_the_run() {
    test::LogCapture log;
    QElapsedTimer t;
    t.start();
    // Three kinds of trouble in a row: a negative duration, a command with an open quote, and an
    // unknown type. The first two are logged as failed, the third is passed over without its name
    // in the log, and "after" must run all the same.
    const RunResult r = run({Json{{"type", "delay"}, {"duration_ms", -5}, {"delay_after_ms", 60}},
                             Json{{"type", "run_command"}, {"command", "echo 'unterminated"}},
                             Json{{"type", "no_such_type"}}, tag_step("after")});
    QCOMPARE(r.tags, QStringList{"after"});
    QVERIFY(log.contains("Macro step 'delay' failed"));
    QVERIFY(log.contains("Macro step 'run_command' failed"));
    QVERIFY(!log.contains("no_such_type"));
    QVERIFY(!log.contains("unterminated"));  // the command itself is never logged
    QVERIFY(t.elapsed() >= 60);              // the failed step's delay still applies
  }

  void service_steps_go_to_the_registered_implementation() {
    const RunResult r = run({Json{{"type", "obs"}, {"obs_action", "toggle_record"}},
                             Json{{"type", "api_call"}, {"url", "http://127.0.0.1:1/"}}, tag_step("end")});
    QCOMPARE(r.tags, QStringList{"end"});
    const auto executed = services->executed_list();
    QCOMPARE(int(executed.size()), 2);
    QCOMPARE(executed[0]["obs_action"].get<std::string>(), std::string("toggle_record"));

    // Without an implementation those steps fail, contained; conditions read false.
    _register_macro_service_steps(nullptr);
    test::LogCapture log;
    // With no implementation, cond(true, 1) reads false and skips one step. The negated condition
    // also reads false, which negate makes met, so its skip of 0 does not end the run and
    // "reached" is executed.
    const RunResult r2 = run({Json{{"type", "spotify"}}, cond(true, 1), tag_step("skipped"),
                              cond(true, 0, /*negate=*/true), tag_step("reached")});
    QCOMPARE(r2.tags, QStringList{"reached"});
    QVERIFY(log.contains("Macro step 'spotify' failed"));
  }

  void interruption_is_seen_between_steps() {
    // The 300 ms after the first step are the window in which the interruption has to arrive,
    // before the second step can start.
    MacroRunner runner(std::vector<Json>{tag_step("first", 300), tag_step("second")});
    QList<int> started;
    std::mutex m;
    connect(&runner, &MacroRunner::step_started, this,
            [&](int i) {
              std::lock_guard<std::mutex> lock(m);
              started.append(i);
            },
            Qt::DirectConnection);
    runner.start();
    QVERIFY(test::wait_until([&] { return !plugin->executed_list().empty(); }, 5000, 1));
    runner.requestInterruption();
    QVERIFY(runner.wait(ostrel::test::deadline_ms(5000)));
    // The runner's thread has ended by now, so the list can be read without the lock.
    QCOMPARE(started, QList<int>{0});
    QCOMPARE(int(plugin->executed_list().size()), 1);
  }

  void wait_too_long_for_a_millisecond_count_still_waits() {
    // 1e300 ms fits no integer type. If the conversion came out as zero or negative, "second"
    // would run at once; the 400 ms below give it time to show up.
    MacroRunner runner(std::vector<Json>{tag_step("first"), {{"type", "delay"}, {"duration_ms", 1e300}}, tag_step("second")});
    runner.start();
    QVERIFY(test::wait_until([&] { return !plugin->executed_list().empty(); }, 5000, 1));
    QTest::qWait(400);
    QCOMPARE(int(plugin->executed_list().size()), 1);
    QVERIFY(runner.isRunning());
    runner.stop_now();
    QVERIFY(runner.wait(ostrel::test::deadline_ms(3000)));
  }

  // Quit's stop does not wait for the step in progress: a long delay, as a step or after
  // one, is cut short and the run ends before its next step.
  void stop_now_cuts_the_wait_in_progress_short_data() {
    QTest::addColumn<bool>("as_step");
    QTest::newRow("delay step") << true;
    QTest::newRow("delay after a step") << false;
  }
  void stop_now_cuts_the_wait_in_progress_short() {
    QFETCH(bool, as_step);
    std::vector<Json> steps;
    if (as_step) {
      // 600000 ms is ten minutes, so the runner can end within the deadline below only if
      // stop_now() cuts the wait.
      steps = {tag_step("first"), Json{{"type", "delay"}, {"duration_ms", 600000}}, tag_step("second")};
    } else {
      steps = {tag_step("first", 600000), tag_step("second")};
    }
    MacroRunner runner(steps);
    runner.start();
    QVERIFY(test::wait_until([&] { return !plugin->executed_list().empty(); }, 5000, 1));
    runner.stop_now();
    QVERIFY(runner.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(int(plugin->executed_list().size()), 1);
  }

  void step_started_reaches_gui_receivers_queued() {
    MacroRunner runner(std::vector<Json>{tag_step("a"), tag_step("b")});
    QList<int> seen;
    // No connection type is given, so Qt queues the call to the thread of the test object. That is
    // why seen needs no lock, and why both signals are awaited before wait(), which blocks this
    // thread and delivers no queued calls.
    connect(&runner, &MacroRunner::step_started, this, [&](int i) {
      QCOMPARE(QThread::currentThread(), thread());
      seen.append(i);
    });
    runner.start();
    QVERIFY(test::wait_until([&] { return seen.size() == 2; }, 5000));
    QVERIFY(runner.wait(ostrel::test::deadline_ms(5000)));
  }

 private:
  // Runs the steps to the end and returns what happened. The record is cleared first, so a test
  // that calls this twice sees only the later run's tags. Every step that reaches the plugin must
  // carry a text tag.
  RunResult run(const std::vector<Json>& steps) {
    plugin->executed.clear();
    RunResult r;
    MacroRunner runner(steps);
    std::mutex m;
    // A direct connection calls the lambda in the thread that emits. A queued one would wait for
    // this thread's event loop, which does not run during wait(), and started would come back
    // empty.
    connect(&runner, &MacroRunner::step_started, this,
            [&](int i) {
              std::lock_guard<std::mutex> lock(m);
              r.started.append(i);
            },
            Qt::DirectConnection);
    runner.start();
    // Going on here would destroy a QThread that is still running and locals its slot still uses,
    // so the whole process ends instead.
    if (!runner.wait(ostrel::test::deadline_ms(10000))) qFatal("runner did not end");
    for (const auto& s : plugin->executed_list()) r.tags.append(QString::fromStdString(s["tag"].get<std::string>()));
    return r;
  }

  std::shared_ptr<test::FakePlugin> plugin;
  std::shared_ptr<test::FakeServiceSteps> services;
};

OSTREL_QTEST_CORE_MAIN(TestMacroRunner)
#include "test_macro_runner.moc"
