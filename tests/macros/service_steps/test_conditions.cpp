// Condition steps: every kind as a table against a fixed clock, a scripted process list and a
// registered host state; processes once more from the real /proc with children of our own;
// the service kinds against loopback fakes of Spotify, OBS and Discord.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_discord_ipc.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/macro_host_state.h"
#include "macros/service_steps/condition_evaluator.h"
#include "macros/service_steps/service_macro_steps.h"
#include "support/fake_obs_server.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace ostrel;
using ostrel::test::HttpFakeServer;

namespace {

// Builds a condition step with both values as text, the form most tests use. Tests that need
// numbers or other types overwrite the fields afterwards.
Json cond(const char* kind, const QString& value = QString(), const QString& value2 = QString(), bool negate = false) {
  return Json{{"type", "condition"}, {"condition", kind}, {"value", to_std(value)}, {"value2", to_std(value2)},
              {"negate", negate}, {"skip_count", 1}};
}

// Monday 14 December 2026 at the given time.
ConditionEnvironment fixed_env(const QString& hhmm, const std::vector<QString>& procs = {},
                               std::shared_ptr<MacroHostState> host = nullptr, QDate day = QDate(2026, 12, 14)) {
  // The callbacks capture their data by value, so the environment stays valid after the arguments
  // are gone. A host left at its default is null, which stands for no registered state.
  ConditionEnvironment env;
  const QDateTime at(day, QTime::fromString(hhmm, QStringLiteral("HH:mm")));
  env.now = [at] { return at; };
  env.process_names = [procs] { return procs; };
  env.host = [host] { return host; };
  return env;
}

}  // namespace

// The tests share one in-memory credential store, and secrets set by one test stay there for those
// that follow.
class TestConditions : public QObject {
  Q_OBJECT
  std::shared_ptr<test::MemoryCredentialStore> _store;

 private slots:
  // The store is swapped before any test runs, so the secrets set further down go to memory and
  // the Spotify test begins without a token.
  void initTestCase() {
    _store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(_store);
  }

  void clock_and_day_kinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("value2");
    QTest::addColumn<QString>("now");
    QTest::addColumn<QDate>("day");
    QTest::addColumn<bool>("expected");
    // The dates are fixed weekdays in one week, so the result does not depend on the day the test
    // runs.
    const QDate mon(2026, 12, 14), tue(2026, 12, 15), wed(2026, 12, 16), sun(2026, 12, 20);
    // A start later than the end makes the range pass midnight: 23:30 is met because it is after
    // 22:00, and 05:59 because it is before 06:00.
    QTest::newRow("night range, late") << "time_between" << "22:00" << "06:00" << "23:30" << mon << true;
    QTest::newRow("night range, early") << "time_between" << "22:00" << "06:00" << "05:59" << mon << true;
    QTest::newRow("night range, noon") << "time_between" << "22:00" << "06:00" << "12:00" << mon << false;
    // Both ends belong to the range, to the minute: 06:00 is still met and 06:01 is not.
    QTest::newRow("night range, end") << "time_between" << "22:00" << "06:00" << "06:00" << mon << true;
    QTest::newRow("night range, after end") << "time_between" << "22:00" << "06:00" << "06:01" << mon << false;
    QTest::newRow("day range, start") << "time_between" << "09:00" << "17:00" << "09:00" << mon << true;
    QTest::newRow("day range, end") << "time_between" << "09:00" << "17:00" << "17:00" << mon << true;
    QTest::newRow("day range, before") << "time_between" << "09:00" << "17:00" << "08:59" << mon << false;
    QTest::newRow("blanks trimmed") << "time_between" << " 09:00 " << " 17:00 " << "12:00" << mon << true;
    // A missing bound makes the condition false; it does not leave the range open on that side.
    QTest::newRow("empty end") << "time_between" << "09:00" << "" << "12:00" << mon << false;
    QTest::newRow("empty start") << "time_between" << "" << "17:00" << "12:00" << mon << false;
    // Compared as text: "9:00" sorts after "17:00", so the range reads as passing midnight.
    QTest::newRow("one-digit hour, noon") << "time_between" << "9:00" << "17:00" << "12:00" << mon << true;
    // Read as a range past midnight, 18:00 fails both halves: as text it sorts before "9:00" and
    // after "17:00".
    QTest::newRow("one-digit hour, evening") << "time_between" << "9:00" << "17:00" << "18:00" << mon << false;
    // One list mixes blanks, letter case, and short and full day names, and the rows below must
    // all read it the same way.
    const QString days = QStringLiteral(" Mon ,  WEDNESDAY,fri");
    QTest::newRow("short day") << "day_of_week" << days << "" << "12:00" << mon << true;
    QTest::newRow("full day") << "day_of_week" << days << "" << "12:00" << wed << true;
    QTest::newRow("other day") << "day_of_week" << days << "" << "12:00" << tue << false;
    QTest::newRow("sunday full") << "day_of_week" << "sunday" << "" << "12:00" << sun << true;
    QTest::newRow("no days") << "day_of_week" << "" << "" << "12:00" << mon << false;
    // A kind the evaluator does not know is false, not an error.
    QTest::newRow("unknown kind") << "phase_of_moon" << "full" << "" << "12:00" << mon << false;
  }
  void clock_and_day_kinds() {
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, value2);
    QFETCH(QString, now);
    QFETCH(QDate, day);
    QFETCH(bool, expected);
    const auto env = fixed_env(now, {}, nullptr, day);
    QCOMPARE(_evaluate_condition(cond(qPrintable(kind), value, value2), env), expected);
    // Each row runs a second time with negate, so the false rows also show that a condition that
    // is not met turns true.
    QCOMPARE(_evaluate_condition(cond(qPrintable(kind), value, value2, true), env), !expected);
  }

  void process_host_file_and_windows_kinds_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("value2");
    QTest::addColumn<bool>("expected");
    // The home directory serves as a path that exists. The upper-case row needs it to contain at
    // least one lower-case letter.
    const QString here = QDir::homePath();
    // Names are trimmed and compared without case, so this matches both FireFox and firefox in the
    // scripted list.
    QTest::newRow("app running") << "app_running" << "  Firefox " << "" << true;
    // The whole name has to match; a prefix is not enough.
    QTest::newRow("app running, partial name") << "app_running" << "fire" << "" << false;
    QTest::newRow("app not running") << "app_running" << "steam" << "" << false;
    // The two spellings count as one program, giving 2. The comparison is strict, so 2 > 1 is met
    // and 2 > 2 is not.
    QTest::newRow("count 2 > 1") << "process_count_gt" << "firefox" << "1" << true;
    QTest::newRow("count 2 > 2") << "process_count_gt" << "firefox" << " 2 " << false;
    // The word reads as 0, and one bash process is more than 0.
    QTest::newRow("threshold not a number") << "process_count_gt" << "bash" << "many" << true;
    QTest::newRow("threshold with fraction") << "process_count_gt" << "firefox" << "1.5" << true;
    // The threshold falls back to 0 here too, but with no such process 0 > 0 is false.
    QTest::newRow("none running, word threshold") << "process_count_gt" << "steam" << "x" << false;
    QTest::newRow("device connected") << "device_connected" << "" << "" << true;
    QTest::newRow("profile, any case") << "profile_active" << " GAMING " << "" << true;
    QTest::newRow("profile, other") << "profile_active" << "work" << "" << false;
    QTest::newRow("file exists") << "file_exists" << here << "" << true;
    QTest::newRow("file exists, blanks") << "file_exists" << "  " + here + "  " << "" << true;
    // The path keeps its letter case.
    QTest::newRow("file, case kept") << "file_exists" << here.toUpper() << "" << false;
    QTest::newRow("file missing") << "file_exists" << here + "/nope" << "" << false;
    QTest::newRow("file empty") << "file_exists" << "" << "" << false;
    // Windows reads these from the system; elsewhere they are never met.
    QTest::newRow("focused") << "app_focused" << "" << "" << false;
    QTest::newRow("master muted") << "master_muted" << "" << "" << false;
    QTest::newRow("mic muted") << "mic_muted" << "" << "" << false;
    QTest::newRow("audio playing") << "audio_playing" << "" << "" << false;
  }
  void process_host_file_and_windows_kinds() {
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, value2);
    QFETCH(bool, expected);
    // The active profile is "Gaming", which the profile rows match in another case and with blanks
    // around it.
    auto host = std::make_shared<MacroHostStateCopy>();
    host->set_device_connected(true);
    host->set_active_profile_name(QStringLiteral("Gaming"));
    const auto env = fixed_env(QStringLiteral("12:00"),
                               {QStringLiteral("FireFox"), QStringLiteral("bash"), QStringLiteral("firefox")}, host);
    QCOMPARE(_evaluate_condition(cond(qPrintable(kind), value, value2), env), expected);
    QCOMPARE(_evaluate_condition(cond(qPrintable(kind), value, value2, true), env), !expected);
  }

  void host_state_absent_or_idle() {
    // A fresh state has no device connected and an empty profile name.
    auto idle = std::make_shared<MacroHostStateCopy>();
    const auto env = fixed_env(QStringLiteral("12:00"), {}, idle);
    QVERIFY(!_evaluate_condition(cond("device_connected"), env));
    // No active profile: an empty value is met, any name is not.
    QVERIFY(_evaluate_condition(cond("profile_active", QString()), env));
    QVERIFY(!_evaluate_condition(cond("profile_active", QStringLiteral("default")), env));
    // With no host state at all, the device counts as not connected.
    const auto none = fixed_env(QStringLiteral("12:00"));
    QVERIFY(!_evaluate_condition(cond("device_connected"), none));
    // The registered state is what the default environment reads.
    auto live = std::make_shared<MacroHostStateCopy>();
    live->set_device_connected(true);
    _register_macro_host_state(live);
    QVERIFY(_evaluate_condition(cond("device_connected")));
    // The registered object is shared, so a later change shows up in the next evaluation without
    // registering it again.
    live->set_device_connected(false);
    QVERIFY(!_evaluate_condition(cond("device_connected")));
    // Takes the state out again so that later tests do not read it through the default
    // environment.
    _register_macro_host_state(nullptr);
  }

  void failure_reads_false_and_negate_still_applies() {
    ConditionEnvironment broken;
    broken.now = [] { return QDateTime::currentDateTime(); };
    // Stands for a system query that fails. The evaluator has to catch the exception and treat the
    // condition as not met.
    broken.process_names = []() -> std::vector<QString> { throw std::runtime_error("process list unreadable"); };
    QVERIFY(!_evaluate_condition(cond("app_running", QStringLiteral("bash")), broken));
    // Negate is applied after the failure has become false, so the negated step is true.
    QVERIFY(_evaluate_condition(cond("app_running", QStringLiteral("bash"), QString(), true), broken));
    // Steps that are not objects, or carry odd field types, never throw.
    QVERIFY(!_evaluate_condition(Json::array(), broken));
    // The text "yes" does not count as a set negate flag. If it did, the unknown kind would come
    // out true.
    QVERIFY(!_evaluate_condition(Json{{"condition", 5}, {"negate", "yes"}}, broken));
    Json numeric = cond("process_count_gt");
    // A number in value is compared as its text, so 42 matches the process named "42".
    numeric["value"] = 42;
    // A threshold that is no whole number counts as 0.
    numeric["value2"] = Json::array();
    QVERIFY(_evaluate_condition(numeric, fixed_env(QStringLiteral("12:00"), {QStringLiteral("42")})));
    // A numeric threshold works like its text form: one process is not more than 1.
    numeric["value2"] = 1;
    QVERIFY(!_evaluate_condition(numeric, fixed_env(QStringLiteral("12:00"), {QStringLiteral("42")})));
  }

  // Linux cuts the comm name to 15 characters, so a longer name has to be completed from the
  // command line.
  void linux_process_names_data() {
    QTest::addColumn<QByteArray>("comm");
    QTest::addColumn<QByteArray>("cmdline");
    QTest::addColumn<QString>("name");
    // The lengths are given explicitly because the arguments are separated by NUL bytes, where a
    // plain C string would end. The 13 bytes here include both NULs.
    QTest::newRow("short") << QByteArray("bash\n") << QByteArray("/bin/bash\0-l\0", 13) << "bash";
    // The comm text has exactly 15 characters and the file name in the first argument begins with
    // it, so the longer name is taken.
    QTest::newRow("cut by the kernel") << QByteArray("gnome-terminal-\n")
                                       << QByteArray("/usr/libexec/gnome-terminal-server\0", 35)
                                       << "gnome-terminal-server";
    // Also 15 characters long, but the command line is empty, so comm stays as it is, slash
    // included.
    QTest::newRow("cut, unrelated argv") << QByteArray("kworker/u16:3-e\n") << QByteArray() << "kworker/u16:3-e";
    // The first argument does not begin with the comm text, so it cannot be its full form and comm
    // is kept.
    QTest::newRow("cut, argv renamed") << QByteArray("abcdefghijklmno\n") << QByteArray("python3\0x\0", 10)
                                       << "abcdefghijklmno";
  }
  void linux_process_names() {
    QFETCH(QByteArray, comm);
    QFETCH(QByteArray, cmdline);
    QFETCH(QString, name);
    // The expected names have no line break, although the comm input ends with one.
    QCOMPARE(_linux_process_name(comm, cmdline), name);
  }

  void audio_session_rule() {
    // The system-sounds session (process 0) alone does not make audio "playing".
    QVERIFY(!_has_process_session({}));
    QVERIFY(!_has_process_session({0}));
    // One session with a process other than 0 is enough, even next to the system sounds.
    QVERIFY(_has_process_session({0, 4242}));
  }

  void processes_from_the_real_system() {
    // Two children under a name no other process has.
    QTemporaryDir dir;
    // With a five-digit remainder the name has 16 characters, one more than comm holds, so the
    // lookup then also depends on the command line.
    const QString name = QStringLiteral("ostrelprobe%1").arg(QCoreApplication::applicationPid() % 100000);
    const QString exe = dir.filePath(name);
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), exe));
    // The copy must be executable for its owner, or the children below could not start.
    QFile::setPermissions(exe, QFile::ReadOwner | QFile::ExeOwner);
    const Json running = cond("app_running", name.toUpper());
    const Json more_than_one = cond("process_count_gt", name, QStringLiteral("1"));
    // Checked before any child runs, so a match later on can only come from the children.
    QVERIFY(!_evaluate_condition(running));
    QProcess a, b;
    a.start(exe, {QStringLiteral("30")});
    QVERIFY(a.waitForStarted());
    QVERIFY(test::wait_until([&] { return _evaluate_condition(running); }, 5000));
    // A single child is running, and 1 > 1 is false.
    QVERIFY(!_evaluate_condition(more_than_one));
    b.start(exe, {QStringLiteral("30")});
    QVERIFY(b.waitForStarted());
    QVERIFY(test::wait_until([&] { return _evaluate_condition(more_than_one); }, 5000));
    a.kill();
    b.kill();
    // Waiting reaps the children. A killed child that has not been reaped stays in /proc as a
    // zombie, where it could still be found by name.
    a.waitForFinished();
    b.waitForFinished();
    QVERIFY(!_evaluate_condition(running));
  }

  void spotify_playing_through_the_accessor() {
    // Atomic because the handler runs on the server's thread while the test changes the mode and
    // reads the count.
    std::atomic<int> mode{0};  // 0 playing, 1 paused, 2 nothing (204), 3 server error
    std::atomic<int> calls{0};
    HttpFakeServer api([&](httplib::Server& s) {
      s.Get("/v1/me/player/currently-playing", [&](const httplib::Request& req, httplib::Response& res) {
        // Counted before the token check, so a refused request would show up in the total as well.
        ++calls;
        if (req.get_header_value("Authorization") != "Bearer acc") {
          res.status = 401;
          return;
        }
        switch (mode.load()) {
          case 0: res.set_content(R"({"is_playing":true,"item":{"id":"t1"}})", "application/json"); break;
          case 1: res.set_content(R"({"is_playing":false})", "application/json"); break;
          case 2: res.status = 204; break;
          default: res.status = 500; break;
        }
      });
    });
    // The endpoints are redirected before the cache is emptied, so the client built for the checks
    // below talks to the fake.
    SpotifyClient::_set_endpoints_for_tests(api.url("/v1"), api.url("/api/token"));
    _clear_spotify_client_cache();
    // Not signed in: no client, no request.
    QVERIFY(!_evaluate_condition(cond("spotify_playing")));
    // Without a client the condition is simply false, so negate makes it true, still without a
    // request.
    QVERIFY(_evaluate_condition(cond("spotify_playing", QString(), QString(), true)));
    QCOMPARE(calls.load(), 0);
    _set_secret(QStringLiteral("spotify_client_id"), QStringLiteral("cid"));
    _set_secret(QStringLiteral("spotify_access_token"), QStringLiteral("acc"));
    _set_secret(QStringLiteral("spotify_refresh_token"), QStringLiteral("ref"));
    QVERIFY(_evaluate_condition(cond("spotify_playing")));
    mode = 1;
    QVERIFY(!_evaluate_condition(cond("spotify_playing")));
    mode = 2;
    // A 204 has no body to read and counts as not playing.
    QVERIFY(!_evaluate_condition(cond("spotify_playing")));
    mode = 3;
    QVERIFY(!_evaluate_condition(cond("spotify_playing")));
    QVERIFY(_evaluate_condition(cond("spotify_playing", QString(), QString(), true)));
    // One request for each of modes 0 to 2 and two for mode 3, which is evaluated plain and
    // negated, make 5. The two evaluations before sign-in added none.
    QCOMPARE(calls.load(), 4 + 1);
    _clear_spotify_client_cache();
  }

  void obs_outputs_through_the_accessor() {
    auto s = open_settings();
    // OBS not running: the accessor cannot connect, so neither kind is met.
    s->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    // The port is free, so nothing answers there until the settings point to the fake server.
    s->setValue(QStringLiteral("obs_port"), test::free_tcp_port());
    s->sync();
    // Drops any client kept from before, so the first evaluation has to connect with these
    // settings.
    _clear_obs_client();
    QVERIFY(!_evaluate_condition(cond("obs_streaming")));
    QVERIFY(_evaluate_condition(cond("obs_recording", QString(), QString(), true)));

    test::FakeObsServer obs;
    std::atomic<bool> streaming{true};
    obs.set_handler([&](const QString& type, const Json&) {
      test::FakeObsServer::Reply r;
      if (type == QLatin1String("GetStreamStatus")) r.response_data = Json{{"outputActive", streaming.load()}};
      // This reply leaves out outputActive on purpose, for the recording check further down.
      if (type == QLatin1String("GetRecordStatus")) r.response_data = Json{{"outputPaused", false}};
      return r;
    });
    QVERIFY(obs.start());
    // Only the settings change here, without clearing the client, so the accessor has to pick up
    // the new port by itself.
    s->setValue(QStringLiteral("obs_port"), obs.port());
    s->sync();
    QVERIFY(_evaluate_condition(cond("obs_streaming")));
    // Only the connection is kept between evaluations. The status is asked for again, so the
    // change is seen at once.
    streaming = false;
    QVERIFY(!_evaluate_condition(cond("obs_streaming")));
    // An answer without outputActive is not met.
    QVERIFY(!_evaluate_condition(cond("obs_recording")));
    // One connection: the accessor hands out the cached client while the settings stay.
    QCOMPARE(obs.connections(), 1);
    _clear_obs_client();
  }

  void discord_muted_through_the_accessor() {
    // The fake listens on Discord's first IPC slot before any condition is evaluated, so the
    // client finds it there.
    test::FakeDiscordIpc fake(test::discord_slot_path(0));
    auto s = open_settings();
    // The client id lives in the settings, while the client secret and the access token come from
    // the credential store.
    s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    s->sync();
    _set_secret(QStringLiteral("discord_client_secret"), QStringLiteral("sec"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    fake.set_voice_settings(Json{{"mute", true}, {"deaf", false}});
    QVERIFY(_evaluate_condition(cond("discord_muted")));
    // A reply without the deaf field is enough; the result follows mute alone.
    fake.set_voice_settings(Json{{"mute", false}});
    QVERIFY(!_evaluate_condition(cond("discord_muted")));
    // The client is closed before the fake stops, so the next evaluation has to connect anew and
    // finds nobody there.
    _close_discord_client();
    fake.stop();
    QVERIFY(!_evaluate_condition(cond("discord_muted")));
    QVERIFY(_evaluate_condition(cond("discord_muted", QString(), QString(), true)));
    _close_discord_client();
  }

  void registered_steps_answer_conditions() {
    _install_service_macro_steps();
    auto svc = _macro_service_steps();
    QVERIFY(svc);
    // The unknown kind shows that the step's negate flag also takes effect through the registered
    // service, not only in a direct call.
    QVERIFY(svc->evaluate_condition(cond("no_such_kind", QString(), QString(), true)));
    QVERIFY(!svc->evaluate_condition(cond("no_such_kind")));
    // Removes the registration so the installed steps do not outlive this test.
    _register_macro_service_steps(nullptr);
  }
};

OSTREL_QTEST_CORE_MAIN(TestConditions)
#include "test_conditions.moc"
