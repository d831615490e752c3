// Work off the window's thread: an answer reaches only an asker that still exists and still
// wants it, and quit cancels and joins what runs.
#include "core/child_process.h"
#include "core/credential_store.h"
#include "core/http_client.h"
#include "core/off_gui.h"
#include "core/quit_clock.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <QPointer>
#include <QProcess>
#include <QThread>
#include <QtTest>

#include <csignal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

using namespace ostrel;

// A worker that ends when told to or when its owner asks it to (quit), whichever comes first.
class SleepyWorker : public QThread {
 public:
  std::atomic<bool> stop{false};
  std::atomic<bool>* deleted = nullptr;
  bool heed_interruption = true;
  ~SleepyWorker() override {
    if (deleted) *deleted = true;
  }

 protected:
  void run() override {
    while (!stop && !(heed_interruption && isInterruptionRequested())) msleep(5);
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
    // Every job posts its answer before it ends: all of them are in the queue now.
    QCoreApplication::sendPostedEvents();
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
    // Turns of the window's thread while the work runs (a loaded machine may run them late).
    QTRY_VERIFY(probe.ticks() > 10);
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QVERIFY(!own.raised());
    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    QVERIFY(t.elapsed() < test::deadline_below_ms(2000, 30000));  // the work would go on 30 s
    QCoreApplication::processEvents();
    QVERIFY(!delivered);
    // A flag raised by its own asker is seen by the work that holds a copy of it.
    CancelFlag copy = own;
    own.raise();
    QVERIFY(copy.raised());
  }

  // A worker handed over by an asker that went: the hand-over returns at once and asks it to
  // end; one that heeds that goes at once, one inside a step of its own goes once that step
  // ends, one that never ran goes at once, each deleted on the owner's side.
  void handed_over_threads_end_without_their_asker() {
    std::atomic<bool> gone_a{false}, gone_b{false}, gone_c{false};
    auto a = std::make_unique<SleepyWorker>();
    a->deleted = &gone_a;
    a->heed_interruption = false;  // inside a step that does not look
    a->start();
    SleepyWorker* raw_a = a.get();
    auto b = std::make_unique<SleepyWorker>();
    b->deleted = &gone_b;
    b->start();
    QElapsedTimer t;
    t.start();
    _hand_off_thread(std::move(a));
    _hand_off_thread(std::move(b));
    // Back while `a` still runs (it ends only when told below): a hand-over that waited for it
    // would never have come back.
    QVERIFY(!gone_a.load());
    QVERIFY(raw_a->isRunning());
    QVERIFY(t.elapsed() < test::deadline_ms(500));
    QTRY_VERIFY(gone_b.load());
    // The count drops just after the deletion, on the same pool thread.
    QTRY_COMPARE(_off_gui_handed_off(), 1);
    QVERIFY(!gone_a.load());
    raw_a->stop = true;
    QTRY_VERIFY(gone_a.load());
    QTRY_COMPARE(_off_gui_handed_off(), 0);
    auto c = std::make_unique<SleepyWorker>();
    c->deleted = &gone_c;
    _hand_off_thread(std::move(c));
    QTRY_VERIFY(gone_c.load());
    QTRY_COMPARE(_off_gui_handed_off(), 0);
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
    QCoreApplication::sendPostedEvents();  // the report posted above has had its turn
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
      std::atomic<qint64> pid{-1};
      std::atomic<int> asked{0};  // how often the wait asked whether to go on
      bool finished = true;
      auto body = [&] {
        QProcess p;
        p.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        p.waitForStarted(5000);
        pid = p.processId();
        finished = _wait_child(p, c.timeout_ms, [&] {
          ++asked;
          return c.give_up_after_ms < 0 || t.elapsed() < c.give_up_after_ms;
        });
        return true;
      };
      if (c.quit) {
        QObject asker;
        run_off_gui<bool>(&asker, body, [](bool) {});
        // Quit comes while the wait is under way: it has asked once, slept a slice, asked again.
        QTRY_VERIFY(pid > 0 && asked >= 2);
        _stop_off_gui_work();
      } else {
        body();
      }
      QVERIFY2(!finished, c.what);
      // The child sleeps an hour.
      QVERIFY2(t.elapsed() < test::deadline_ms(2000), qPrintable(QStringLiteral("%1: %2 ms").arg(c.what).arg(t.elapsed())));
      QVERIFY2(::kill(static_cast<pid_t>(pid), 0) != 0, c.what);  // killed and reaped
    }
  }

  // A tool's output is bounded like its time: one that writes more than the bound, on either
  // channel, at once or without end, has not answered and is killed; one within it is read.
  void a_child_that_floods_its_output_has_not_answered_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("answered");
    QTest::newRow("8 MB, then it ends") << "head -c 8000000 /dev/zero" << false;
    QTest::newRow("without end") << "exec yes" << false;
    QTest::newRow("without end, on its errors") << "exec yes >&2" << false;
    QTest::newRow("1 MB, then it ends") << "head -c 1000000 /dev/zero" << true;
  }
  void a_child_that_floods_its_output_has_not_answered() {
    QFETCH(QString, script);
    QFETCH(bool, answered);
    QProcess p;
    p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    QCOMPARE(_wait_child(p, test::deadline_ms(60000)), answered);
    QCOMPARE(p.state(), QProcess::NotRunning);
    if (answered) QCOMPARE(p.readAllStandardOutput().size(), 1000000);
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
    // The read would wait for the bus's 25 s time-out.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(2000, 25000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(!got.ok);
  }

  // A web request that gets no answer ends when its work is given up: by its asker's flag,
  // or by quit; the same request on a thread of its own (no flag) keeps to its time-out.
  void an_unanswered_request_ends_when_its_work_is_given_up() {
    test::SilentListener silent;
    auto ask = [&](std::function<void(HttpResponse, qint64)> done) {
      return [&silent, done] {
        QElapsedTimer t;
        t.start();
        HttpClient http;
        const HttpResponse r = http.get(silent.base() + QStringLiteral("/api/states"), {}, 30.0);
        done(r, t.elapsed());
      };
    };
    QObject asker;
    CancelFlag mine;
    HttpResponse by_asker, by_quit;
    qint64 asker_ms = -1, quit_ms = -1;
    run_off_gui<bool>(&asker, [&, body = ask([&](HttpResponse r, qint64 ms) { by_asker = r, asker_ms = ms; })] {
      CancelScope scope(mine);
      body();
      return true;
    }, [](bool) {});
    _start_off_gui(ask([&](HttpResponse r, qint64 ms) { by_quit = r, quit_ms = ms; }));
    // Both requests sent: each now waits for its answer.
    QTRY_COMPARE(silent.requests().size(), 2);
    QCOMPARE(_off_gui_running(), 2);
    mine.raise();
    QTRY_COMPARE_WITH_TIMEOUT(_off_gui_running(), 1, test::deadline_below_ms(3000, 30000));
    QCOMPARE(by_asker.error, QStringLiteral("cancelled"));
    QCOMPARE(by_asker.status, 0);
    QElapsedTimer quit;
    quit.start();
    _stop_off_gui_work();
    // The requests allow 30 s.
    QVERIFY2(quit.elapsed() < test::deadline_below_ms(3000, 30000), qPrintable(QString::number(quit.elapsed())));
    QCOMPARE(by_quit.error, QStringLiteral("cancelled"));
    QVERIFY(asker_ms < test::deadline_below_ms(5000, 30000) && quit_ms < test::deadline_below_ms(5000, 30000));

    // No flag on the calling thread: the time-out holds, as before.
    QElapsedTimer plain;
    plain.start();
    HttpClient http;
    const HttpResponse r = http.get(silent.base(), {}, 0.6);
    QVERIFY(r.timed_out);
    QVERIFY(plain.elapsed() >= 550);
  }

  // The waits that guard a shared client's lock and a service's answer give up with the work.
  void waits_give_up_with_their_work() {
    std::timed_mutex busy;
    busy.lock();  // held by someone else, as a poller inside its own request would
    std::mutex m;
    std::condition_variable cv;
    bool locked = true, answered = true;
    QObject asker;
    CancelFlag flag;
    std::atomic<long> worker{0};
    run_off_gui<bool>(&asker, [&] {
      worker = test::kernel_thread_id();
      CancelScope scope(flag);
      locked = _lock_unless_cancelled(busy);
      std::unique_lock<std::mutex> l(m);
      answered = _wait_unless_cancelled(cv, l, std::chrono::seconds(30), [] { return false; });
      return true;
    }, [](bool) {});
    // The flag goes up while the work waits for the lock, not before it got there.
    QTRY_VERIFY(test::thread_asleep(worker));
    flag.raise();
    QTRY_COMPARE_WITH_TIMEOUT(_off_gui_running(), 0, test::deadline_below_ms(2000, 30000));
    QVERIFY(!locked);
    QVERIFY(!answered);
    busy.unlock();
    // Without a flag they are the plain lock and wait.
    QVERIFY(_lock_unless_cancelled(busy));
    busy.unlock();
    std::unique_lock<std::mutex> l(m);
    QVERIFY(!_wait_unless_cancelled(cv, l, std::chrono::milliseconds(30), [] { return false; }));
  }

  // A thread whose asker goes is handed over: the hand-over returns at once, the thread ends
  // and is deleted on the owner's side, and quit waits for it.
  void a_handed_over_thread_is_joined_by_quit() {
    class Worker : public QThread {
     public:
      std::atomic<bool> go_on{true};
      void run() override {
        while (go_on) QThread::msleep(5);
        QThread::msleep(1000);  // the step in progress still ends its own way
      }
    };
    auto worker = std::make_unique<Worker>();
    worker->start();
    QPointer<QThread> watch(worker.get());
    Worker* raw = worker.get();
    raw->go_on = false;
    QElapsedTimer t;
    t.start();
    _hand_off_thread(std::move(worker));
    // Back while the step still runs: a hand-over that waited for it would find it over.
    QVERIFY(watch && raw->isRunning());
    QVERIFY(t.elapsed() < test::deadline_ms(500));
    QCOMPARE(_off_gui_running(), 1);
    _stop_off_gui_work();
    QVERIFY(!watch);
    QCOMPARE(_off_gui_running(), 0);
  }

  // At quit a handed-over thread inside a call nothing cuts short (a plugin's own code, a
  // driver that never returns) is not waited for past quit's time: quit names it in the log
  // and goes on; once it ends by itself it no longer counts as left behind.
  void quit_leaves_a_thread_that_does_not_end_in_time() {
    class Stuck : public QThread {
     public:
      std::atomic<bool> release{false};
      void run() override {
        while (!release) QThread::msleep(5);  // deaf to its interruption
      }
    };
    auto stuck = std::make_unique<Stuck>();
    stuck->start();
    Stuck* raw = stuck.get();
    _hand_off_thread(std::move(stuck));
    test::LogCapture log;
    _start_quit_clock();
    QElapsedTimer t;
    t.start();
    _stop_off_gui_work();
    const qint64 quit_ms = t.elapsed();
    _quit_waits_over();
    // Quit's own budget, and a moment more (stretched on a loaded machine): the thread never ends.
    QVERIFY2(quit_ms < kQuitWaitBudgetMs + test::deadline_ms(1000), qPrintable(QString::number(quit_ms)));
    QCOMPARE(_quit_left_behind(), QStringList{QStringLiteral("a background job")});
    QVERIFY(log.contains(QStringLiteral("Quit: a background job did not end in time")));
    raw->release = true;
    QVERIFY(test::wait_until([] { return _quit_left_behind().isEmpty(); }, 5000));
    _reset_quit_clock_for_tests();
  }
};

OSTREL_QTEST_CORE_MAIN(TestOffGui)
#include "test_off_gui.moc"
