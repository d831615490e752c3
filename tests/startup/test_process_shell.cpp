// The built program as a user starts it: one instance at a time, even after a crash.
#include "core/json.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QSharedMemory>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel;

namespace {
// Up with its window built: the profile list it makes when there is none exists.
bool window_built(const test::TestEnv& env) { return QFile::exists(env.config_dir() + "/profiles.json"); }

QByteArray file_bytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void put_file(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
}

// Users of one machine: each runs the program as its own uid with its own home and runtime
// folder, and all share one temporary folder (sticky and world-writable, as /tmp is).
constexpr uid_t kUserA = 65533;
constexpr uid_t kUserB = 65534;

class Machine {
 public:
  Machine() {
    _root.setAutoRemove(true);
    ::chmod(QFile::encodeName(_root.path()).constData(), 0755);
    QDir().mkpath(tmp());
    ::chmod(QFile::encodeName(tmp()).constData(), 01777);
  }
  QString tmp() const { return _root.path() + "/tmp"; }
  QString home(uid_t uid) const { return _root.path() + QStringLiteral("/home-%1").arg(uid); }
  bool ready(uid_t uid) const { return QFile::exists(home(uid) + "/.config/Ostrel/ostrel_crash.log"); }

  // The built program started by `uid` (through setpriv, which becomes the program).
  bool start(test::ChildProcess& proc, uid_t uid) {
    const QString h = home(uid);
    for (const QString& d : {h + "/.config", h + "/run"}) QDir().mkpath(d);
    for (const QString& d : {h, h + "/.config", h + "/run"}) {
      const QByteArray path = QFile::encodeName(d);
      if (::chown(path.constData(), uid, uid) != 0) return false;
      ::chmod(path.constData(), 0700);
    }
    const QStringList env = {"QT_QPA_PLATFORM=offscreen", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/.config",
                             "XDG_RUNTIME_DIR=" + h + "/run", "TMPDIR=" + tmp(),
                             "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    return proc.start(test::find_tool("setpriv"),
                      {QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(uid), "--clear-groups",
                       test::build_dir() + "/ostrel-control"},
                      env, h + QStringLiteral("-out.log"));
  }

  // Up with its window built, which only a start that took the lock builds (a start that
  // meets a running one's lock ends before); and still running then.
  bool runs(test::ChildProcess& proc, uid_t uid) {
    return proc.wait_ready([&] { return QFile::exists(home(uid) + "/.config/Ostrel/config/profiles.json"); }, 30000) &&
           proc.running();
  }

 private:
  QTemporaryDir _root{QDir::tempPath() + "/ostrel-users-XXXXXX"};
};
}  // namespace

class TestProcessShell : public QObject {
  Q_OBJECT
 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void second_instance_exits_zero_and_first_keeps_running() {
    test::AppProcess first;
    QVERIFY(first.start());
    // The window is built only once the lock is taken.
    QVERIFY2(first.process().wait_ready([&] { return window_built(*env); }, 30000), qPrintable(first.output()));

    test::AppProcess second;
    QVERIFY(second.start());
    QCOMPARE(second.process().wait_exit(20000), 0);
    QVERIFY(first.process().running());
    first.stop();
  }

  // The lock belongs to the configuration, wherever the runtime folder of a start is (none from
  // ssh or su, another after a second login): the same configuration never runs twice, another
  // configuration of the same user runs beside it.
  void one_instance_per_configuration_data() {
    QTest::addColumn<QStringList>("second_env");
    QTest::addColumn<bool>("second_ends");
    // "<home>": the test's HOME.
    QTest::newRow("same runtime folder") << QStringList() << true;
    QTest::newRow("no runtime folder (ssh, su, sudo -u)") << QStringList{"XDG_RUNTIME_DIR="} << true;
    QTest::newRow("another runtime folder") << QStringList{"XDG_RUNTIME_DIR=<home>/run-2"} << true;
    QTest::newRow("another configuration") << QStringList{"XDG_CONFIG_HOME=<home>/other-config"} << false;
  }
  void one_instance_per_configuration() {
    QFETCH(QStringList, second_env);
    QFETCH(bool, second_ends);
    second_env.replaceInStrings(QStringLiteral("<home>"), env->home());
    QDir().mkpath(env->home() + "/run-2");
    QDir().mkpath(env->home() + "/other-config");
    test::AppProcess first;
    QVERIFY(first.start());
    QVERIFY2(first.process().wait_ready([&] { return window_built(*env); }, 30000), qPrintable(first.output()));

    test::AppProcess second;
    QVERIFY(second.start({}, second_env));
    if (second_ends) {
      QCOMPARE(second.process().wait_exit(20000), 0);
    } else {
      QVERIFY2(second.process().wait_ready([&] { return QFile::exists(env->home() + "/other-config/Ostrel/config/profiles.json"); },
                                           30000),
               qPrintable(second.output()));
      QTest::qWait(500);
      QVERIFY2(second.process().running(), "another configuration's start ended");
      second.stop();
    }
    QVERIFY(first.process().running());
    first.stop();
  }

  // A second start owns nothing: it reads no store (so moves no broken one aside) and sweeps
  // no temporary file of a write the running one has under way. The next start that runs on
  // its own does both.
  void a_second_start_leaves_the_running_ones_files_alone() {
    test::AppProcess first;
    QVERIFY(first.start());
    QVERIFY2(first.process().wait_ready([&] { return window_built(*env); }, 30000), qPrintable(first.output()));
    const QString store = env->config_dir() + "/slider_config.json";
    const QString pending = env->config_dir() + "/profiles.json.ostrel-Ab12Cd.tmp";
    const QString macro_pending = env->config_dir() + "/macros/def_mute.json.ostrel-Zz9Yy8.tmp";
    put_file(store, "{\"ch_label_0\": \"Game\",");
    put_file(pending, "[");
    put_file(macro_pending, "{");

    test::AppProcess second;
    QVERIFY(second.start());
    QCOMPARE(second.process().wait_exit(20000), 0);
    QCOMPARE(file_bytes(store), QByteArray("{\"ch_label_0\": \"Game\","));
    QVERIFY(QDir(env->config_dir()).entryList({"*.corrupt-*"}).isEmpty());
    QVERIFY(QFile::exists(pending));
    QVERIFY(QFile::exists(macro_pending));

    first.process().kill_hard();  // as a crash would: its lock goes, its files stay
    put_file(store, "{\"ch_label_0\": \"Game\",");
    test::AppProcess next;
    QVERIFY(next.start());
    auto kept_aside = [&] { return QDir(env->config_dir()).entryList({"slider_config.json.corrupt-*"}).size(); };
    QVERIFY2(next.process().wait_ready([&] { return !QFile::exists(pending) && kept_aside() == 1; }, 30000),
             qPrintable(next.output()));
    QVERIFY(!QFile::exists(macro_pending));
    QCOMPARE(kept_aside(), 1);
    next.stop();
  }

  // A settings file cut to nothing is kept aside and told, like any other store that cannot
  // be read, and the start goes on; it is not read as a first start's settings and written
  // over.
  void an_empty_settings_file_is_kept_aside() {
    put_file(env->settings_file(), QByteArray());
    test::AppProcess app;
    QVERIFY(app.start());
    const QDir dir = QFileInfo(env->settings_file()).absoluteDir();
    auto kept_aside = [&] { return dir.entryList({"OstrelControl.conf.corrupt-*"}).size(); };
    QVERIFY2(app.process().wait_ready([&] { return window_built(*env) && kept_aside() == 1; }, 30000),
             qPrintable(app.output()));
    QVERIFY2(app.output().contains("OstrelControl.conf moved aside"), qPrintable(app.output()));
    app.stop();
  }

  // A logout, kill or Ctrl+C is a Quit: the deck hears "REBOOT", the process ends with 0, and
  // a fader the deck moved less than the autosave's half second before is in the profile.
  void quit_signals_quit_in_order_and_save_a_fader_move_data() {
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
  }
  void quit_signals_quit_in_order_and_save_a_fader_move() {
    QFETCH(int, sig);
    test::FakeDeck deck;
    QVERIFY(deck.start());
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"}, {"selected_port", deck.path()}, {"profile_overlay_enabled", "false"}}));
    QVERIFY2(test::wait_until([&] { return deck.count("READY") > 0 && window_built(*env); }, 60000), qPrintable(app.output()));
    // The move, then a PING the program answers from the same reading: its PONG proves the move
    // was read and handed to the window. The signal follows at once, well within the
    // autosave's 500 ms, which start when the window takes the move.
    const int pongs = deck.count("PONG");
    deck.send_raw("SLIDER,2,73\nPING\n");
    QVERIFY2(deck.wait_for([&] { return deck.count("PONG") > pongs; }, 10000), qPrintable(app.output()));
    ::kill(static_cast<pid_t>(app.process().pid()), sig);
    QCOMPARE(app.process().wait_exit(15000), 0);
    QVERIFY(test::wait_until([&] { return deck.count("REBOOT") == 1; }, 3000));
    bool ok = false;
    const Json profiles = json_parse(file_bytes(env->config_dir() + "/profiles.json").toStdString(), &ok);
    QVERIFY(ok && profiles.is_array() && !profiles.empty());
    QCOMPARE(json_text(profiles[0], "name"), QStringLiteral("Default"));
    QCOMPARE(profiles[0]["sliders"][1]["value"], Json(73));
    deck.stop();
  }

  void start_after_kill_9_succeeds() {
    test::AppProcess first;
    QVERIFY(first.start());
    // The window is built only once the lock is taken.
    QVERIFY2(first.process().wait_ready([&] { return window_built(*env); }, 30000), qPrintable(first.output()));
    first.process().kill_hard();  // leaves its shared-memory segment behind
    QFile::remove(env->config_dir() + "/profiles.json");

    // The next start takes the lock the killed one left: it builds its window and runs on.
    test::AppProcess next;
    QVERIFY(next.start());
    QVERIFY2(next.process().wait_ready([&] { return window_built(*env); }, 30000), qPrintable(next.output()));
    QVERIFY2(next.process().running(), qPrintable(next.output()));
    next.stop();
  }

  // One user's instance, running or ended by a signal as a logout ends it, never stops
  // another user's start.
  void another_users_instance_never_stops_a_start() {
    if (::geteuid() != 0) QSKIP("needs root to run the program as two users");
    OSTREL_REQUIRE_TOOL("setpriv");
    Machine m;
    test::ChildProcess a;
    QVERIFY(m.start(a, kUserA));
    QVERIFY(m.runs(a, kUserA));

    test::ChildProcess b;
    QVERIFY(m.start(b, kUserB));
    QVERIFY2(m.runs(b, kUserB), "user B's start ended while user A's instance runs");
    QVERIFY(a.running());
    b.stop();

    a.stop();  // SIGTERM: nothing of A's is cleaned up by A
    test::ChildProcess b2;
    QVERIFY(m.start(b2, kUserB));
    QVERIFY2(m.runs(b2, kUserB), "user B's start ended after user A's instance was stopped");
    b2.stop();
  }

  // What an older build leaves in the shared temporary folder (its key file, owned by that
  // user with mode 0640, and a segment no one is attached to) does not stop anyone.
  void leftover_key_file_of_another_uid_does_not_stop_a_start() {
    if (::geteuid() != 0) QSKIP("needs root to leave another user's key file");
    OSTREL_REQUIRE_TOOL("setpriv");
    Machine m;
    const QByteArray old_tmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(m.tmp()));
    const QString key_file = QSharedMemory(QStringLiteral("OstrelControlSingleInstance")).nativeKey();
    if (old_tmp.isNull()) qunsetenv("TMPDIR"); else qputenv("TMPDIR", old_tmp);
    QVERIFY2(key_file.startsWith(m.tmp()), qPrintable(key_file));
    {
      QFile f(key_file);
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    const QByteArray path = QFile::encodeName(key_file);
    QCOMPARE(::chown(path.constData(), kUserA, kUserA), 0);
    QCOMPARE(::chmod(path.constData(), 0640), 0);
    const key_t key = ::ftok(path.constData(), 'Q');
    QVERIFY(key != -1);
    const int id = ::shmget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    QVERIFY2(id != -1, strerror(errno));
    struct Cleanup {
      int id;
      ~Cleanup() { ::shmctl(id, IPC_RMID, nullptr); }
    } cleanup{id};
    shmid_ds ds{};
    QCOMPARE(::shmctl(id, IPC_STAT, &ds), 0);
    ds.shm_perm.uid = kUserA;
    ds.shm_perm.gid = kUserA;
    QCOMPARE(::shmctl(id, IPC_SET, &ds), 0);

    test::ChildProcess b;
    QVERIFY(m.start(b, kUserB));
    QVERIFY2(m.runs(b, kUserB), "a leftover of user A stopped user B's start");
    b.stop();
  }

 private:
  std::unique_ptr<test::TestEnv> env;
};

OSTREL_QTEST_CORE_MAIN(TestProcessShell)
#include "test_process_shell.moc"
