// Work off the window's thread: an answer reaches only an asker that still exists and still
// wants it, and quit cancels and joins what runs.
#include "core/child_process.h"
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/test_env.h"

#include <QProcess>
#include <QThread>
#include <QtTest>

#include <csignal>

#include <chrono>
#include <memory>
#include <thread>

using namespace ostrel;

// A worker that ends when told to or when its owner asks it to (quit), whichever comes first.
class SleepyWorker : public QThread {
 public:
  std::atomic<bool> stop{false};
  std::atomic<bool>* deleted = nullptr;
  ~SleepyWorker() override {
    if (deleted) *deleted = true;
  }

 protected:
  void run() override {
    while (!stop && !isInterruptionRequested()) msleep(5);
  }
};

class TestOffGui : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { _stop_off_gui_work(); }

  // The answer comes back on the GUI thread while the work itself ran elsewhere.
  void an_answer_reaches_the_asker_on_its_thread() {
    QObject asker;
    std::thread::id worked_on;
    int got = 0;
    run_off_gui<int>(&asker, [&] { worked_on = std::this_thread::get_id(); return 42; },
                     [&](int v) {
                       QCOMPARE(QThread::currentThread(), qApp->thread());
                       got = v;
                     });
    QTRY_COMPARE(got, 42);
    QVERIFY(worked_on != std::this_thread::get_id());
  }

  // An asker gone before the answer, or one that moved on to a newer request, gets nothing;
  // a throwing job delivers the default value instead of ending the program.
  void answers_nobody_wants_are_dropped() {
    int delivered = 0;
    {
      auto asker = std::make_unique<QObject>();
      run_off_gui<int>(asker.get(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); return 1; },
                       [&](int) { ++delivered; });
    }
    QObject asker;
    RequestGeneration generation;
    QList<int> seen;
    for (int i = 1; i <= 3; ++i)
      run_off_gui_latest<int>(&asker, &generation, [i] { std::this_thread::sleep_for(std::chrono::milliseconds(20 * (4 - i))); return i; },
                              [&](int v) { seen << v; });
    run_off_gui<int>(&asker, []() -> int { throw std::runtime_error("service said no"); }, [&](int v) { seen << 100 + v; });
    QTRY_COMPARE(_off_gui_running(), 0);
    QTest::qWait(50);
    QCOMPARE(delivered, 0);
    std::sort(seen.begin(), seen.end());
    QCOMPARE(seen, (QList<int>{3, 100}));
  }

  // Quit raises every cancel flag, so work that polls it ends at once instead of at its
  // time-out, and nothing is delivered afterwards; the window's thread never waited meanwhile.
  void quit_cancels_and_joins() {
    QObject asker;
    CancelFlag own;
    bool delivered = false;
    test::GuiStallProbe probe;
    probe.start();
    run_off_gui<bool>(&asker, [] {
      CancelFlag flag;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!flag.raised() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return true;
    }, [&](bool) { delivered = true; });
    QTest::qWait(100);
    QVERIFY(probe.ticks() > 5);
    QVERIFY2(probe.longest_ms() < 100, qPrintable(QString::number(probe.longest_ms())));
    QVERIFY(!own.raised());
    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    QVERIFY(t.elapsed() < 2000);
    QCoreApplication::processEvents();
    QVERIFY(!delivered);
    // A flag raised by its own asker is seen by the work that holds a copy of it.
    CancelFlag copy = own;
    own.raise();
    QVERIFY(copy.raised());
  }

  // A worker handed over by an asker that went: deleted once it has ended by itself, or,
  // when it is still running at quit, asked to end and joined there; the GUI thread never
  // waits for it meanwhile.
  void adopted_threads_end_without_their_asker() {
    std::atomic<bool> gone_a{false}, gone_b{false};
    auto* a = new SleepyWorker;
    a->deleted = &gone_a;
    a->start();
    auto* b = new SleepyWorker;
    b->deleted = &gone_b;
    b->start();
    QElapsedTimer t;
    t.start();
    adopt_off_gui_thread(a);
    adopt_off_gui_thread(b);
    QVERIFY(t.elapsed() < 50);
    QCOMPARE(_off_gui_adopted(), 2);
    a->stop = true;
    QTRY_VERIFY(gone_a.load());
    QCOMPARE(_off_gui_adopted(), 1);
    QVERIFY(!gone_b.load());
    t.restart();
    _stop_off_gui_work();
    QVERIFY(gone_b.load());
    QVERIFY(t.elapsed() < 1000);
    QCOMPARE(_off_gui_adopted(), 0);
    // One that never ran, or has ended already, goes at once.
    std::atomic<bool> gone_c{false};
    auto* c = new SleepyWorker;
    c->deleted = &gone_c;
    adopt_off_gui_thread(c);
    QVERIFY(gone_c.load());
  }

  // Progress posted while the asker lives arrives; posted after it went, or once quit began,
  // it goes nowhere.
  void reports_reach_only_a_live_asker() {
    auto asker = std::make_unique<QObject>();
    QPointer<QObject> guard(asker.get());
    int got = 0;
    std::thread([guard, &got] { deliver_to_gui(guard, [&got] { ++got; }); }).join();
    QTRY_COMPARE(got, 1);
    std::thread([guard, &got] { deliver_to_gui(guard, [&got] { ++got; }); }).join();
    asker.reset();
    QCoreApplication::processEvents();
    QTest::qWait(20);
    QCOMPARE(got, 1);
  }

  // A tool that hangs: its wait ends at the time-out, when its asker stops wanting it, or when
  // quit begins, and the child is killed each time; one that finishes is reported as such.
  void a_hung_child_never_holds_its_asker() {
    QProcess quick;
    quick.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")});
    QVERIFY(_wait_child(quick, 5000));
    QCOMPARE(quick.exitCode(), 3);

    QProcess missing;
    missing.start(QStringLiteral("/no/such/tool"), QStringList());
    QVERIFY(!_wait_child(missing, 5000));

    struct Case {
      const char* what;
      int timeout_ms;
      int give_up_after_ms;  // -1: never
      bool quit;
    };
    for (const Case& c : {Case{"time-out", 300, -1, false}, Case{"asker gives up", 30000, 200, false},
                          Case{"quit", 30000, -1, true}}) {
      QElapsedTimer t;
      t.start();
      qint64 pid = -1;
      bool finished = true;
      auto body = [&] {
        QProcess p;
        p.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        p.waitForStarted(5000);
        pid = p.processId();
        finished = _wait_child(p, c.timeout_ms, [&] { return c.give_up_after_ms < 0 || t.elapsed() < c.give_up_after_ms; });
        return true;
      };
      if (c.quit) {
        QObject asker;
        run_off_gui<bool>(&asker, body, [](bool) {});
        QTRY_VERIFY(pid > 0);
        QTest::qWait(100);
        _stop_off_gui_work();
      } else {
        body();
      }
      QVERIFY2(!finished, c.what);
      QVERIFY2(t.elapsed() < 2000, qPrintable(QStringLiteral("%1: %2 ms").arg(c.what).arg(t.elapsed())));
      QVERIFY2(::kill(static_cast<pid_t>(pid), 0) != 0, c.what);  // killed and reaped
    }
  }

  // A Secret Service that never answers: a credential read off the window's thread waits
  // for it, but quit does not wait for that read.
  void quit_does_not_wait_for_a_silent_keyring() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    test::SilentSecretService silent;
    QVERIFY2(silent.start(), qPrintable(silent.error()));
    QObject asker;
    std::atomic<bool> reading{false}, done{false};
    CredentialResult got;
    got.ok = true;
    run_off_gui<bool>(&asker, [&] {
      reading = true;
      got = credential_store()->read(QStringLiteral("OstrelControl"), QStringLiteral("spotify_access_token"));
      done = true;
      return true;
    }, [](bool) {});
    QTRY_VERIFY(reading.load());
    QTest::qWait(1000);
    QVERIFY(!done.load());  // the service really holds the read
    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!got.ok);
  }
};

OSTREL_QTEST_CORE_MAIN(TestOffGui)
#include "test_off_gui.moc"
