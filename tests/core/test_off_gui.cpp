// Work off the window's thread: an answer reaches only an asker that still exists and still
// wants it, and quit cancels and joins what runs.
#include "core/http_client.h"
#include "core/off_gui.h"
#include "support/gui_stall_probe.h"
#include "support/silent_listener.h"
#include "support/test_env.h"

#include <QPointer>
#include <QThread>
#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <thread>

using namespace ostrel;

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

  // A web request that gets no answer ends when its work is given up: by its asker's flag,
  // or by quit; the same request on a thread of its own (no flag) keeps to its time-out.
  void an_unanswered_request_ends_when_its_work_is_given_up() {
    test::SilentListener silent;
    auto ask = [&](std::function<void(HttpResponse, qint64)> done) {
      return [&silent, done] {
        QElapsedTimer t;
        t.start();
        HttpClient http;
        const HttpResponse r = http.get(silent.url() + QStringLiteral("/api/states"), {}, 30.0);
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
    QTRY_COMPARE(silent.connections(), 2);
    QTest::qWait(300);
    QCOMPARE(_off_gui_running(), 2);
    mine.raise();
    QTRY_COMPARE_WITH_TIMEOUT(_off_gui_running(), 1, 3000);
    QCOMPARE(by_asker.error, QStringLiteral("cancelled"));
    QCOMPARE(by_asker.status, 0);
    QElapsedTimer quit;
    quit.start();
    _stop_off_gui_work();
    QVERIFY2(quit.elapsed() < 3000, qPrintable(QString::number(quit.elapsed())));
    QCOMPARE(by_quit.error, QStringLiteral("cancelled"));
    QVERIFY(asker_ms < 5000 && quit_ms < 5000);

    // No flag on the calling thread: the time-out holds, as before.
    QElapsedTimer plain;
    plain.start();
    HttpClient http;
    const HttpResponse r = http.get(silent.url(), {}, 0.6);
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
    run_off_gui<bool>(&asker, [&] {
      CancelScope scope(flag);
      locked = _lock_unless_cancelled(busy);
      std::unique_lock<std::mutex> l(m);
      answered = _wait_unless_cancelled(cv, l, std::chrono::seconds(30), [] { return false; });
      return true;
    }, [](bool) {});
    QTest::qWait(100);
    flag.raise();
    QTRY_COMPARE_WITH_TIMEOUT(_off_gui_running(), 0, 2000);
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
        QThread::msleep(300);  // the step in progress still ends its own way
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
    QVERIFY(t.elapsed() < 100);
    QCOMPARE(_off_gui_running(), 1);
    _stop_off_gui_work();
    QVERIFY(!watch);
    QCOMPARE(_off_gui_running(), 0);
  }
};

OSTREL_QTEST_CORE_MAIN(TestOffGui)
#include "test_off_gui.moc"
