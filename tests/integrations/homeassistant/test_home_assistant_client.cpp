/*
 * Drives a HomeAssistantClient against a local fake server and checks both what goes over the wire
 * and what the caller gets back. Most tests start their own server, give it a state list, call the
 * client and then compare the server's recorded requests or request count, which is how cache hits
 * are told from fetches. A fake clock replaces real waiting where the age of the cached list
 * matters. The last test covers the shared client that is built from settings and the secret
 * store.
 */
#include "fake_home_assistant.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;
using ostrel::test::FakeHomeAssistant;

namespace {
// The ids put "light" in three places: as the whole domain, as the start of a longer domain and
// after the dot. A domain filter that matched by prefix or substring would return more than
// light.a.
const std::string kStates =
    R"([{"entity_id":"light.a","state":"on","attributes":{"friendly_name":"A"}},)"
    R"({"entity_id":"light_group.b","state":"off","attributes":{}},)"
    R"({"entity_id":"switch.light_c","state":"on","attributes":{}}])";

// The function from fn() reads t through the pointer, so a test moves time by changing t after
// set_clock(). The FakeClock must still exist whenever the client asks for the time.
struct FakeClock {
  double t = 1000.0;
  ServiceClock fn() {
    return [this] { return t; };
  }
};
}  // namespace

class TestHomeAssistantClient : public QObject {
  Q_OBJECT

 private slots:
  // Runs once before the other slots, so the tokens that accessor() stores go to memory and not to
  // a real credential store.
  void initTestCase() { set_credential_store(std::make_shared<ostrel::test::MemoryCredentialStore>()); }

  // The three trailing slashes must be trimmed from the base URL; otherwise the path would not
  // come out as exactly "/api/".
  void urlAndHeaders() {
    FakeHomeAssistant fake;
    // Qt matches only messages logged after this call, so it has to come before the client is
    // made. The test also fails if the announced warning never appears.
    QTest::ignoreMessage(QtWarningMsg, "Home Assistant URL is not HTTPS \u2014 bearer token sent in cleartext");
    HomeAssistantClient c(fake.url() + "///", "tok");
    QCOMPARE(c.base_url(), fake.url());
    QVERIFY(c.check_connection());
    const auto reqs = fake.requests();
    QCOMPARE(int(reqs.size()), 1);
    QCOMPARE(reqs[0].path, std::string("/api/"));
    QCOMPARE(reqs[0].authorization, std::string("Bearer tok"));
    QCOMPARE(reqs[0].content_type, std::string("application/json"));
  }

  void checkConnectionFailures() {
    FakeHomeAssistant fake;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient wrong(fake.url(), "other");
    QVERIFY(!wrong.check_connection());  // 401

    // Taken while the server still runs, so the second client aims at a port that has just stopped
    // listening: a refused connection, where the first client got an HTTP answer.
    const QString gone = fake.url();
    fake.stop();
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient refused(gone, "tok");
    QVERIFY(!refused.check_connection());
  }

  // The list is fetched at 1000.0, still served from the cache at 1004.9 and fetched again at
  // 1005.0, so an age of exactly 5 seconds is already stale.
  void statesCacheUnderClock() {
    FakeHomeAssistant fake;
    fake.set_states(kStates);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    FakeClock clock;
    c.set_clock(clock.fn());

    QCOMPARE(int(c.get_states().size()), 3);
    clock.t += 4.9;
    QCOMPARE(int(c.get_states().size()), 3);
    QCOMPARE(fake.count("/api/states"), 1);
    clock.t += 0.1;  // 5.0 s after the first fetch began
    c.get_states();
    QCOMPARE(fake.count("/api/states"), 2);
    // The list was renewed just now on this clock, so only the force argument can explain a third
    // request.
    c.get_states(true);
    QCOMPARE(fake.count("/api/states"), 3);

    // The caller owns its copy.
    auto copy = c.get_states();
    copy.clear();
    QCOMPARE(int(c.get_states().size()), 3);
  }

  void concurrentReadersShareOneFetch() {
    FakeHomeAssistant fake;
    fake.set_states(kStates);
    // The delay keeps the first fetch running while the other threads arrive, so they meet a
    // request in progress and not just a filled cache.
    fake.set_delay_ms(200);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    std::atomic<int> sizes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([&] { sizes += int(c.get_entities().size()); });
    for (auto& t : threads) t.join();
    // Six threads with three entities each make 18, so no reader came away with an empty list
    // while it waited.
    QCOMPARE(sizes.load(), 18);
    QCOMPARE(fake.count("/api/states"), 1);
    QCOMPARE(fake.max_in_flight(), 1);  // one call in flight per client
  }

  // Forced readers waiting while a fetch runs are served by the next one, begun after they
  // asked: one request for all of them, never one each, and none of them gets the list of a
  // fetch that began before its call (a toggle's confirmation waits for the toggled state).
  void forcedReadersShareTheNextFetch() {
    FakeHomeAssistant fake;
    fake.set_states(kStates);
    // The delay has to outlast the start of the five later threads. One that asked after the
    // second fetch had begun would need a third, and the count of 2 would fail.
    fake.set_delay_ms(300);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    std::thread first([&] { c.get_states(true); });
    // Once the server holds the first request, every later reader is sure to ask after that fetch
    // began, so its result may not be handed to them.
    QVERIFY(test::wait_until([&] { return fake.in_flight() == 1; }, 5000));
    fake.set_states(R"([{"entity_id":"light.a","state":"off","attributes":{}}])");
    std::atomic<int> offs{0};
    std::vector<std::thread> later;
    for (int i = 0; i < 5; ++i)
      later.emplace_back([&] {
        const std::vector<Json> s = c.get_states(true);
        // The size is tested first, so s[0] is read only when it exists. The old list has three
        // entities and therefore adds nothing.
        offs += s.size() == 1 && s[0]["state"] == "off";
      });
    first.join();
    for (auto& t : later) t.join();
    QCOMPARE(offs.load(), 5);
    QCOMPARE(fake.count("/api/states"), 2);
  }

  // A state list is read for what the program reads of it: an entity whose attributes hold
  // 3.7 million empty objects (an answer of 14.8 MB) costs the client a few kilobytes by the
  // parse's own count, and the entities and attributes used are all there; a list of more
  // entities than are read keeps the first ones and says so.
  void statesKeepWhatIsRead() {
    std::string wide;
    wide.reserve(4 * 3700000);
    wide += "[";
    for (int i = 0; i < 3700000; ++i) wide += i ? ",{} " : "{} ";
    wide += "]";
    // Left open after "supported": the row appends the huge array and closes both objects.
    // "last_changed" and "supported" are there to be dropped by the read.
    const std::string kitchen = R"({"entity_id":"light.kitchen","state":"on","last_changed":"2026-01-05",)"
                                R"("attributes":{"friendly_name":"Kitchen","brightness":128,"supported":)";
    std::string many = "[";
    // With a limit of 10000 this makes 12000 entities, sensor.s0 to sensor.s11999. The last one
    // kept is sensor.s9999 and 2000 are left out.
    const int entities = int(HomeAssistantClient::kMaxEntities) + 2000;
    for (int i = 0; i < entities; ++i)
      many += std::string(i ? "," : "") + "{\"entity_id\":\"sensor.s" + std::to_string(i) + "\",\"state\":\"1\"}";
    many += "]";
    // A null friendly marks the row that tests the entity limit and skips the attribute checks. An
    // empty one means friendly_name holds an array, which must read as empty text.
    struct Row {
      const char* name;
      std::string states;
      size_t entities;
      const char* friendly;
    } rows[] = {
        {"attributes of 3.7 million empty objects", "[" + kitchen + wide + R"(}},{"entity_id":"light.desk","state":"off"}])",
         2, "Kitchen"},
        {"a used attribute of them", R"([{"entity_id":"light.kitchen","state":"on","attributes":{"friendly_name":)" + wide +
                                         R"(,"brightness":128}}])",
         1, ""},
        {"more entities than are read", many, HomeAssistantClient::kMaxEntities, nullptr},
    };
    for (Row& r : rows) {
      QVERIFY2(r.states.size() < (16u << 20), r.name);
      FakeHomeAssistant fake;
      fake.set_states(r.states);
      // The server has been given the text by now, so the row's own copy of up to 14.8 MB is
      // dropped before the client reads.
      r.states.clear();
      r.states.shrink_to_fit();
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
      HomeAssistantClient c(fake.url(), "tok");
      test::LogCapture logs;
      const std::vector<Json> states = c.get_states(true);
      QVERIFY2(states.size() == r.entities, qPrintable(QStringLiteral("%1: %2").arg(r.name).arg(states.size())));
      const JsonParseReport read = c.last_states_read();
      if (r.friendly) {
        QVERIFY2(read.bytes < 64 * 1024, qPrintable(QStringLiteral("%1: %2 bytes").arg(r.name).arg(read.bytes)));
        const Json s = c.get_entity_state("light.kitchen");
        QVERIFY2(json_text(s, "state") == "on" && !s.contains("last_changed"), r.name);
        const Json* attrs = json_member(s, "attributes");
        // Brightness stands before the huge array in the first row and after it in the second, so
        // this also shows that reading goes on correctly past a skipped value.
        QVERIFY2(attrs && json_text(*attrs, "friendly_name") == r.friendly && json_int(*attrs, "brightness", 0) == 128,
                 r.name);
        QVERIFY2(!attrs->contains("supported"), r.name);
      } else {
        QCOMPARE(json_text(states.back(), "entity_id"), QString("sensor.s%1").arg(r.entities - 1));
        QVERIFY2(logs.contains("Home Assistant lists more than 10000 entities: the first 10000 are read, 2000 left out"),
                 qPrintable(logs.messages().join("\n")));
      }
    }
  }

  // The clock stands still between the two calls, yet both reach the server: an empty list does
  // not count as a cached answer.
  void emptyStatesAreNeverFresh() {
    FakeHomeAssistant fake;  // no entities
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    FakeClock clock;
    c.set_clock(clock.fn());
    QVERIFY(c.get_states().empty());
    QVERIFY(c.get_states().empty());
    QCOMPARE(fake.count("/api/states"), 2);
  }

  void fallbackOnFailure() {
    FakeHomeAssistant fake;
    fake.set_states(kStates);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    FakeClock clock;
    c.set_clock(clock.fn());
    QCOMPARE(int(c.get_states().size()), 3);

    // Failures of every kind serve the good list and keep its time.
    fake.set_status(500);
    clock.t += 1.0;
    QCOMPARE(int(c.get_states(true).size()), 3);
    fake.set_status(0);
    fake.set_states("{not json");
    QCOMPARE(int(c.get_states(true).size()), 3);
    fake.set_states(R"({"an":"object"})");
    QCOMPARE(int(c.get_states(true).size()), 3);
    const int fetched = fake.count("/api/states");
    // The clock is now at 1004.9 and the good list dates from 1000.0. Had a failed fetch cleared
    // that time, this call would send another request.
    clock.t += 3.9;  // 4.9 s after the good fetch
    QCOMPARE(int(c.get_states().size()), 3);
    QCOMPARE(fake.count("/api/states"), fetched);

    fake.stop();
    // At 1014.9 the list is stale and the server is gone, so the old list is served however old it
    // is.
    clock.t += 10;
    QCOMPARE(int(c.get_states().size()), 3);

    // A client that never had a list answers an empty one.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient none(fake.url(), "tok");
    QVERIFY(none.get_states().empty());
    QVERIFY(none.get_entities().isEmpty());
    QVERIFY(none.get_entity_state("light.a").is_null());
  }

  void serviceCallBody() {
    FakeHomeAssistant fake;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    c.call_service("light", "turn_on", "light.desk", Json{{"brightness", 128}});
    Json fields = Json::object();
    fields["rgb_color"] = Json::array({1, 2, 3});
    // The caller's entity_id replaces the one passed as an argument but keeps its first place in
    // the body, although rgb_color was set before it.
    fields["entity_id"] = "light.other";
    c.call_service("light", "turn_on", "light.desk", fields);
    // Names that go into the path cannot add path segments or a query.
    c.call_service("x/../y", "a?b", "e", Json::object());

    const auto reqs = fake.requests();
    QCOMPARE(int(reqs.size()), 3);
    QCOMPARE(reqs[0].method, std::string("POST"));
    QCOMPARE(reqs[0].path, std::string("/api/services/light/turn_on"));
    QCOMPARE(reqs[0].body, std::string(R"({"entity_id":"light.desk","brightness":128})"));
    QCOMPARE(reqs[0].authorization, std::string("Bearer tok"));
    QCOMPARE(reqs[0].content_type, std::string("application/json"));
    QCOMPARE(reqs[1].body, std::string(R"({"entity_id":"light.other","rgb_color":[1,2,3]})"));
    // The raw target is compared because a decoded path would hide the escaping: "/" becomes %2F
    // and "?" becomes %3F, while the dots stay.
    QCOMPARE(QString::fromStdString(reqs[2].target), QString("/api/services/x%2F..%2Fy/a%3Fb"));
  }

  void serviceCallFailuresAreLogged() {
    FakeHomeAssistant fake("right");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "wrong");
    QTest::ignoreMessage(QtWarningMsg, "Home Assistant light.turn_on on light.desk failed: HTTP 401");
    c.call_service("light", "turn_on", "light.desk", Json{{"brightness", 128}});
    fake.stop();
    // With no HTTP answer there is no status to report, so the message breaks to a new line right
    // after "failed". In both cases the call returns without throwing.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Home Assistant light.turn_on on light.desk failed\n"));
    c.call_service("light", "turn_on", "light.desk");
  }

  void entityLookups() {
    FakeHomeAssistant fake;
    fake.set_states(kStates);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
    HomeAssistantClient c(fake.url(), "tok");
    QCOMPARE(c.get_entities("light"), QStringList{"light.a"});
    QCOMPARE(c.get_entities(), (QStringList{"light.a", "light_group.b", "switch.light_c"}));
    QCOMPARE(QString::fromStdString(c.get_entity_state("switch.light_c")["state"].get<std::string>()),
             QString("on"));
    QVERIFY(c.get_entity_state("light.none").is_null());
    QCOMPARE(fake.count("/api/states"), 1);  // served from the cache
  }

  // With settings, the accessor compares the configured URL and token with the cached client and
  // replaces it when they differ. Without settings it only hands out what is cached.
  void accessor() {
    auto s = ostrel::open_settings();
    QVERIFY(!_get_ha_client(s.get()));
    QVERIFY(!_get_ha_client());

    s->setValue("ha_url", "https://ha.invalid");
    _set_secret("ha_token", "t1");
    auto a = _get_ha_client(s.get());
    QVERIFY(a);
    QCOMPARE(a->base_url(), QString("https://ha.invalid"));
    QCOMPARE(_get_ha_client(s.get()), a);
    QCOMPARE(_get_ha_client(), a);

    _set_secret("ha_token", "t2");
    auto b = _get_ha_client(s.get());
    // The URL is unchanged, so the new token alone must lead to a new client. The old one stays
    // usable through a.
    QVERIFY(b && b != a);
    QCOMPARE(b->token(), QString("t2"));

    s->setValue("ha_url", "");
    QVERIFY(!_get_ha_client(s.get()));
    QCOMPARE(_get_ha_client(), b);  // kept for callers without settings

    _reset_ha_client();
    QVERIFY(!_get_ha_client());
    // The reset drops only the cached client, so the token and the URL are removed separately to
    // leave nothing configured.
    _del_secret("ha_token");
    s->remove("ha_url");
  }
};

OSTREL_QTEST_CORE_MAIN(TestHomeAssistantClient)
#include "test_home_assistant_client.moc"
