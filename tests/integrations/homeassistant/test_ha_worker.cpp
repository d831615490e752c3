/*
 * Checks how slider values become light service calls: the conversion to JSON fields, the merging
 * of values that arrive during a call, and the start, idle end and shutdown of the threads behind
 * each index. The fake's delay holds a call open long enough for a test to act in the middle of
 * it, and its request log shows what was really sent. The tests therefore wait for a state of the
 * fake or the worker before taking the next step.
 */
#include "fake_home_assistant.h"
#include "integrations/common/service_workers.h"
#include "integrations/homeassistant/ha_worker.h"
#include "integrations/discord/discord_voice_worker.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;
using ostrel::test::FakeHomeAssistant;
using ostrel::test::wait_until;

namespace {
// Each announced warning covers one message, so every client made here needs its own.
std::shared_ptr<HomeAssistantClient> client_for(const FakeHomeAssistant& fake) {
  QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
  return std::make_shared<HomeAssistantClient>(fake.url(), "tok");
}

// A worker of our own per test, so idle times can be short and state starts clean.
class Worker : public _HAWorker {};
}  // namespace

class TestHaWorker : public QObject {
  Q_OBJECT

 private slots:
  // Results are cut, not rounded: 25 % brightness is 63.75 and gives 63, and 50 % of the way from
  // 153 to 500 is 326.5 and gives 326. Colour runs once round the hue circle, so 25 is 90 degrees,
  // or [127,255,0], and 100 is red again, just like 0.
  void lightFieldTable() {
    const int values[] = {0, 25, 50, 75, 100};
    const char* bright[] = {R"({"brightness":0})", R"({"brightness":63})", R"({"brightness":127})",
                            R"({"brightness":191})", R"({"brightness":255})"};
    const char* rgb[] = {R"({"rgb_color":[255,0,0]})", R"({"rgb_color":[127,255,0]})", R"({"rgb_color":[0,255,255]})",
                         R"({"rgb_color":[127,0,255]})", R"({"rgb_color":[255,0,0]})"};
    const char* temp[] = {R"({"color_temp":153})", R"({"color_temp":239})", R"({"color_temp":326})",
                          R"({"color_temp":413})", R"({"color_temp":500})"};
    for (int i = 0; i < 5; ++i) {
      QCOMPARE(_HAWorker::light_field("brightness", values[i]).dump(), std::string(bright[i]));
      QCOMPARE(_HAWorker::light_field("color", values[i]).dump(), std::string(rgb[i]));
      QCOMPARE(_HAWorker::light_field("color_temp", values[i]).dump(), std::string(temp[i]));
    }
    QVERIFY(_HAWorker::light_field("switch", 50).is_null());
  }

  // While a call is under way only the newest value is kept. The value 10 goes out as 25; 20, 30
  // and 40 are overwritten, and 100 follows as 255.
  void fiveSubmitsDuringOneCallGiveTwoCalls() {
    FakeHomeAssistant fake;
    fake.set_delay_ms(400);
    auto c = client_for(fake);
    Worker w;
    w.submit(0, {"light.desk"}, "brightness", 10, c);
    // The first call must have reached the server before the others are submitted, or they could
    // replace the 10 and leave a single request.
    QVERIFY(wait_until([&] { return fake.in_flight() == 1; }, 3000));
    for (int v : {20, 30, 40, 100}) w.submit(0, {"light.desk"}, "brightness", v, c);
    // Nothing else follows: the worker has no value left to send once it is idle.
    QVERIFY(wait_until([&] { return fake.requests().size() >= 2 && fake.in_flight() == 0 && w.idle(); }, 5000));
    const auto reqs = fake.requests();
    QCOMPARE(int(reqs.size()), 2);
    QCOMPARE(reqs[0].body, std::string(R"({"entity_id":"light.desk","brightness":25})"));
    QCOMPARE(reqs[1].body, std::string(R"({"entity_id":"light.desk","brightness":255})"));
    QVERIFY(w.shutdown());
  }

  // One submit for several entities sends one call per entity, in the order given rather than
  // sorted.
  void entitiesInOrderAndUnknownControl() {
    FakeHomeAssistant fake;
    auto c = client_for(fake);
    Worker w;
    w.submit(1, {"light.c", "light.a", "light.b"}, "color_temp", 0, c);
    QVERIFY(wait_until([&] { return fake.requests().size() == 3; }, 5000));
    const auto reqs = fake.requests();
    QCOMPARE(reqs[0].body, std::string(R"({"entity_id":"light.c","color_temp":153})"));
    QCOMPARE(reqs[1].body, std::string(R"({"entity_id":"light.a","color_temp":153})"));
    QCOMPARE(reqs[2].body, std::string(R"({"entity_id":"light.b","color_temp":153})"));
    w.submit(1, {"light.c"}, "hue", 50, c);
    QVERIFY(wait_until([&] { return w.idle(); }, 5000));  // the job ran, and sent nothing
    QCOMPARE(int(fake.requests().size()), 3);
    QVERIFY(w.shutdown());
  }

  void indexesRunIndependently() {
    // Separate clients, since one client serialises its own calls.
    FakeHomeAssistant fake;
    fake.set_delay_ms(500);
    auto c0 = client_for(fake);
    auto c2 = client_for(fake);
    Worker w;
    w.submit(0, {"light.a"}, "brightness", 50, c0);
    w.submit(2, {"light.b"}, "brightness", 50, c2);
    // Polls the recorded peak instead of the current count, so a short overlap between two polls
    // is not missed.
    QVERIFY(wait_until([&] { return fake.max_in_flight() == 2; }, 3000));
    QVERIFY(w.has_thread(0) && w.has_thread(2));
    QVERIFY(w.shutdown());
  }

  void idleThreadEndsAndLateSubmitStillRuns() {
    FakeHomeAssistant fake;
    auto c = client_for(fake);
    Worker w;
    w.set_idle_timeout(0.05);
    w.submit(3, {"light.a"}, "brightness", 100, c);
    QVERIFY(wait_until([&] { return fake.requests().size() == 1; }, 3000));
    QVERIFY(wait_until([&] { return w.live_threads() == 0 && !w.has_thread(3); }, 3000));
    // Submits racing the idle end are never left waiting for the next submit.
    for (int i = 0; i < 40; ++i) {
      // The pauses run from 45 to 53 ms around the idle limit of 50 ms, so submits land just
      // before, during and just after the end of the thread.
      w.submit(3, {"light.a"}, "brightness", i, c);
      QThread::usleep(45000 + (i % 5) * 2000);
    }
    QVERIFY(wait_until([&] { return w.live_threads() == 0; }, 5000));
    const auto reqs = fake.requests();
    // The last submit is 39, and 39 * 255 / 100 is 99.45, sent as 99. The number of requests is
    // left open, since values may merge.
    QCOMPARE(reqs.back().body, std::string(R"({"entity_id":"light.a","brightness":99})"));
  }

  void shutdownWaitsForCallAndRefusesNewWork() {
    FakeHomeAssistant fake;
    fake.set_delay_ms(300);
    auto c = client_for(fake);
    Worker w;
    w.submit(0, {"light.a"}, "brightness", 1, c);
    QVERIFY(wait_until([&] { return fake.in_flight() == 1; }, 3000));
    w.submit(0, {"light.a"}, "brightness", 2, c);  // dropped by the shutdown
    // The running call needs about 300 ms, well within the limit, so shutdown can wait for it and
    // report success.
    QVERIFY(w.shutdown(5000));
    QCOMPARE(w.live_threads(), 0);
    w.submit(0, {"light.a"}, "brightness", 3, c);
    QVERIFY(wait_until([&] { return w.idle(); }, 5000));  // a job taken after all would have run by now
    QCOMPARE(int(fake.requests().size()), 1);
  }

  // Uses the shared worker instead of a local one, because that is what _stop_service_workers()
  // reaches. The call in progress is still completed, hence the one request.
  void quitStopsTheProcessWideWorkers() {
    FakeHomeAssistant fake;
    fake.set_delay_ms(200);
    auto c = client_for(fake);
    _ha_worker().submit(0, {"light.a"}, "brightness", 1, c);
    QVERIFY(wait_until([&] { return fake.in_flight() == 1; }, 3000));
    QVERIFY(_stop_service_workers(5000));
    QCOMPARE(_ha_worker().live_threads(), 0);
    QCOMPARE(_discord_voice_worker().live_threads(), 0);
    QCOMPARE(int(fake.requests().size()), 1);
  }
};

OSTREL_QTEST_CORE_MAIN(TestHaWorker)
#include "test_ha_worker.moc"
