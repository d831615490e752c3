#include "audio/meter_poll_worker.h"
#include "audio/pulse_text.h"
#include "core/file_config.h"
#include "core/settings.h"
#include "fake_audio.h"
#include "support/deadline.h"
#include "support/test_env.h"

#include <QtTest>
#include <mutex>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;

class TestMeterPollWorker : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> _env;
  FakeBackend _audio;
  FakeHost _host;
  std::unique_ptr<QSettings> _settings;
  double _now = 1000.0;
  QString _screen;
  std::mutex _screen_m;  // the running loop reads the page

  std::unique_ptr<MeterPollWorker> make(DeviceHost* host) {
    auto w = std::make_unique<MeterPollWorker>(&_audio, _settings.get(), host, [this] {
      std::lock_guard<std::mutex> l(_screen_m);
      return _screen;
    });
    w->set_clock([this] { return _now; });
    return w;
  }
  void all_midi() {
    for (int i = 0; i < 4; ++i) _sl_set("ch_mode_" + std::to_string(i), "midi");
  }

 private slots:
  void init() {
    _env = std::make_unique<TestEnv>();
    _settings = open_settings();
    _audio.master_peak = -1.0;
    _audio.mic_peak = -1.0;
    _audio.apps.clear();
    _audio.throw_on_peak = false;
    _audio.tells_moves = false;
    _host.take();
    _host.connected = true;
    _screen.clear();
  }
  void cleanup() {
    _settings.reset();
    _env.reset();
  }

  void peak_to_pct_data() {
    QTest::addColumn<double>("peak");
    QTest::addColumn<bool>("db");
    QTest::addColumn<int>("pct");
    const double curve[][2] = {{0.01, 6}, {0.05, 17}, {0.10, 25}, {0.30, 49}, {0.50, 66},
                               {0.70, 81}, {0.90, 94}, {1.0, 100}};
    for (const auto& c : curve) QTest::addRow("curved %g", c[0]) << c[0] << true << int(c[1]);
    QTest::newRow("linear 0.05") << 0.05 << false << 5;
    QTest::newRow("linear 0.125 half to even") << 0.125 << false << 12;
    QTest::newRow("linear 0.375 half to even") << 0.375 << false << 38;
    QTest::newRow("silence is a reading") << 0.0 << false << 0;
    QTest::newRow("no value") << -1.0 << false << -1;
    QTest::newRow("no value curved") << -1.0 << true << -1;
    QTest::newRow("missing") << std::nan("") << true << -1;
    QTest::newRow("over full") << 1.4 << false << 100;
    QTest::newRow("over full curved") << 1.4 << true << 100;
  }
  void peak_to_pct() {
    QFETCH(double, peak);
    QFETCH(bool, db);
    QFETCH(int, pct);
    QCOMPARE(MeterPollWorker::_peak_to_pct(peak, db), pct);
  }

  void resolves_each_routing() {
    auto w = make(nullptr);
    _audio.master_peak = 0.4;
    _audio.mic_peak = 0.2;
    _audio.device_peak = 0.7;
    _audio.apps = {{"firefox", {0.3, 1.0, false}}, {"chrome.exe", {0.6, 0.5, false}},
                   {"spotify.exe", {0.9, 1.0, true}}, {"game.exe", {0.55, 1.0, false}}};
    // Nothing stored: slider 0 the master, slider 2 the loudest browser (attenuated).
    QCOMPARE(w->_resolve_peak(0), 40);
    QCOMPARE(w->_resolve_peak(2), 30);
    // Slider 1's music group: the muted Spotify session reads 0 with sync on.
    QCOMPARE(w->_resolve_peak(1), 0);
    // Slider 3's call group: nothing playing is no bar, not an empty one.
    QCOMPARE(w->_resolve_peak(3), -1);
    // A list with the master and an application: the larger of the two.
    _sl_set("ch_app_3", Json::array({"__master__", "GAME.exe"}));
    QCOMPARE(w->_resolve_peak(3), 55);
    // System mode by target; the default targets of sliders 0 and 1.
    _sl_set("ch_mode_1", "system");
    QCOMPARE(w->_resolve_peak(1), 20);
    _sl_set("sys_target_1", "__active_window__");
    _audio.foreground = QStringLiteral("chrome.exe");
    QCOMPARE(w->_resolve_peak(1), 30);
    _sl_set("ch_mode_2", "system");  // slider 2 has no default target
    QCOMPARE(w->_resolve_peak(2), -1);
    // Devices mode needs an id.
    _sl_set("ch_mode_0", "devices");
    QCOMPARE(w->_resolve_peak(0), -1);
    _sl_set("dev_device_id_0", "dev-1");
    QCOMPARE(w->_resolve_peak(0), 70);
    // Modes without audio.
    for (const char* mode : {"midi", "homeassistant", "discord", "plugin_x"}) {
      _sl_set("ch_mode_0", mode);
      QCOMPARE(w->_resolve_peak(0), -1);
    }
  }

  void sync_and_scale_flags() {
    _settings->setValue("meters_sync", "false");
    _settings->setValue("meters_db", "true");
    auto w = make(nullptr);
    QVERIFY(!w->sync());
    QVERIFY(w->db_scale());
    _audio.apps = {{"spotify.exe", {0.5, 0.2, true}}};
    _sl_set("ch_app_1", "spotify.exe");
    QCOMPARE(w->_resolve_peak(1), 66);  // raw level on the curve
    w->_on_meter_sync(true);
    w->_on_meter_db(false);
    QCOMPARE(w->_resolve_peak(1), 0);  // muted
    QCOMPARE(_settings->value("meters_sync").toString(), QStringLiteral("true"));
    QCOMPARE(_settings->value("meters_db").toString(), QStringLiteral("false"));
  }

  void a_failing_slider_reads_minus_one_alone() {
    auto w = make(&_host);
    _audio.throw_on_peak = true;
    _audio.mic_peak = 0.5;
    _sl_set("ch_mode_1", "system");
    QCOMPARE(w->_resolve_peak(0), -1);
    QCOMPARE(w->_resolve_peak(1), 50);
    w->_poll_once();
    QCOMPARE(_host.take(), QStringList{"METERS,-1,50,-1,-1"});
  }

  void all_silent_modes_send_once() {
    all_midi();
    auto w = make(&_host);
    for (int i = 0; i < 20; ++i) {
      w->_poll_once();
      _now += 0.5;
    }
    QCOMPARE(_host.take(), QStringList{"METERS,-1,-1,-1,-1"});
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.0;
    w->_poll_once();
    QCOMPARE(_host.take(), QStringList{"METERS,0,-1,-1,-1"});
  }

  void live_bars_keep_alive_every_200_ms() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.5;
    auto w = make(&_host);
    w->_poll_once();
    QCOMPARE(_host.take().size(), 1);
    _now += 0.1;
    w->_poll_once();
    QCOMPARE(_host.take().size(), 0);  // unchanged and recent
    _audio.master_peak = 0.6;
    w->_poll_once();
    QCOMPARE(_host.take(), QStringList{"METERS,60,-1,-1,-1"});  // a change goes out at once
    _now += 0.2;
    w->_poll_once();
    QCOMPARE(_host.take(), QStringList{"METERS,60,-1,-1,-1"});  // keep-alive
  }

  void other_pages_and_no_reader_send_nothing() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.5;
    auto w = make(&_host);
    w->_poll_once();
    QCOMPARE(_host.take().size(), 1);
    _screen = QStringLiteral("CLOCK");
    for (int i = 0; i < 5; ++i) {
      _now += 0.5;
      QCOMPARE(w->_poll_once(), 2000);  // nothing to send: a page change wakes it
    }
    QVERIFY(_host.take().isEmpty());
    // Back on the slider page: the same values go out at once.
    _screen = QStringLiteral("MULTI");
    _now += 0.01;
    w->_poll_once();
    QCOMPARE(_host.take(), QStringList{"METERS,50,-1,-1,-1"});
    _host.connected = false;
    QCOMPARE(w->_poll_once(), 150);
    w->set_enabled(false);
    w->stop_and_wait();
    QCOMPARE(w->_poll_once(), 120);
  }

  // Live bars are looked at about 30 times a second; with every bar hidden there is nothing
  // to send until one comes to life, which shows within a quarter second.
  void pass_rate_follows_what_there_is_to_send() {
    all_midi();
    auto w = make(&_host);
    QCOMPARE(w->_poll_once(), 250);
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.3;
    QCOMPARE(w->_poll_once(), 33);
    QCOMPARE(_host.take(), (QStringList{"METERS,-1,-1,-1,-1", "METERS,30,-1,-1,-1"}));
    _audio.master_peak = -1.0;
    QCOMPARE(w->_poll_once(), 250);
  }

  // On another page the loop sleeps long; the slider page's return wakes it and the full line
  // goes out at once, and a stop ends the long sleep too. The sleep here is an hour: only a
  // wake or a stop can end it while the test waits.
  void a_wake_ends_the_long_sleep_of_another_page() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.5;
    _screen = QStringLiteral("CLOCK");
    constexpr int kHour = 3'600'000;
    auto w = make(&_host);
    w->_set_other_page_sleep_ms(kHour);
    w->set_enabled(true);
    QVERIFY(wait_until([&] { return w->_sleeping_for_ms() == kHour; }, 5000));
    QVERIFY(_host.take().isEmpty());
    {
      std::lock_guard<std::mutex> l(_screen_m);
      _screen = QStringLiteral("MULTI");
    }
    w->wake();
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 5000));
    QCOMPARE(_host.lines().first(), QStringLiteral("METERS,50,-1,-1,-1"));
    {
      std::lock_guard<std::mutex> l(_screen_m);
      _screen = QStringLiteral("CLOCK");
    }
    QVERIFY(wait_until([&] { return w->_sleeping_for_ms() == kHour; }, 5000));
    w->stop_and_wait(60000);
    QVERIFY(w->isFinished());
  }

  void device_switches_start_and_stop_the_thread() {
    all_midi();
    auto w = make(&_host);
    w->_on_meter_enable(true);
    QVERIFY(w->isRunning());
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 5000));
    QCOMPARE(_host.lines().first(), QStringLiteral("METERS,-1,-1,-1,-1"));
    w->_on_meter_enable(false);
    QCOMPARE(_settings->value("meters_enabled").toString(), QStringLiteral("false"));
    QVERIFY(w->wait(2000));
    QVERIFY(!w->isRunning());
    _host.take();
    w->_on_meter_enable(true);
    QCOMPARE(_settings->value("meters_enabled").toString(), QStringLiteral("true"));
    QVERIFY(w->isRunning());
    // A fresh start sends the full line again.
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 5000));
    // Off and on at once: the restart is not lost.
    w->set_enabled(false);
    w->set_enabled(true);
    QVERIFY(w->isRunning());
    QVERIFY(!w->isInterruptionRequested());
    w->stop_and_wait(500);
    QVERIFY(w->isFinished());
  }

  // What counts as a move worth telling the meter loop: another bar value on either scale, or
  // a level back to exactly 0.
  void peak_moves_that_matter_to_a_bar_data() {
    QTest::addColumn<double>("before");
    QTest::addColumn<double>("after");
    QTest::addColumn<bool>("moves");
    QTest::newRow("first reading") << -1.0 << 0.0 << true;
    QTest::newRow("reading gone") << 0.3 << -1.0 << true;
    QTest::newRow("silence stays") << 0.0 << 0.0 << false;
    QTest::newRow("same level") << 0.5 << 0.5 << false;
    QTest::newRow("below both roundings") << 0.5 << 0.504 << false;
    QTest::newRow("linear step") << 0.5 << 0.51 << true;
    QTest::newRow("curve only") << 0.001 << 0.0006 << true;  // 2 -> 1 on the curve, 0 linear
    QTest::newRow("tail of a decay") << 1e-5 << 6e-6 << false;
    QTest::newRow("tail reaches zero") << 1e-300 << 0.0 << true;
    QTest::newRow("a tone starts") << 0.0 << 0.8 << true;
  }
  void peak_moves_that_matter_to_a_bar() {
    QFETCH(double, before);
    QFETCH(double, after);
    QFETCH(bool, moves);
    QCOMPARE(_peak_moves_a_bar(before, after), moves);
  }

  // A loud chunk then silence: the smoothed level changes at every chunk for over a thousand
  // chunks (and then rests on the smallest number above 0), but only the first steps, while it
  // still rounds to a bar above 0 on either scale, matter.
  void a_decaying_level_tells_a_few_moves() {
    double level = 0.0;
    int moves = 0;
    int last_move = -1;
    for (int i = 0; i < 3000; ++i) {
      const double next = _smooth_level(level, i == 0 ? 0.9 : 0.0);
      if (_peak_moves_a_bar(level, next)) {
        ++moves;
        last_move = i;
      }
      level = next;
    }
    QVERIFY(level < 1e-300);
    QVERIFY2(moves >= 10 && moves <= 30, qPrintable(QString::number(moves)));
    QVERIFY2(last_move < 30, qPrintable(QString::number(last_move)));
  }

  // A listener removed while the backend's thread tells moves is never called again.
  void a_removed_listener_is_never_called() {
    PeakListeners listeners;
    std::atomic<bool> stop{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
    std::thread teller([&] {
      while (!stop) listeners.notify();
    });
    for (int round = 0; round < 300; ++round) {
      auto registered = std::make_shared<std::atomic<bool>>(true);
      listeners.add(this, [registered, &late, &calls] {
        ++calls;
        if (!*registered) ++late;
      });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      listeners.remove(this);
      *registered = false;
    }
    stop = true;
    teller.join();
    QVERIFY(calls > 0);
    QCOMPARE(late.load(), 0);
    QCOMPARE(listeners.size(), size_t(0));
  }

  // With a backend that tells of moves, a live bar waits for one, at most until the keep-alive
  // is due; without one, or with every bar hidden, the sleeps are as they were.
  void the_sleep_follows_the_keep_alive_when_moves_are_told() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.0;
    auto w = make(&_host);
    QCOMPARE(w->_poll_once(), 33);  // not told: a pass every 33 ms
    QVERIFY(!w->_awaits_moves());
    w->_set_peaks_told(true);
    _now += 0.2;
    int ms = w->_poll_once();  // the keep-alive line
    QVERIFY2(ms >= 200 && ms <= 202, qPrintable(QString::number(ms)));
    QVERIFY(w->_awaits_moves());
    _now += 0.1;
    ms = w->_poll_once();
    QVERIFY2(ms >= 100 && ms <= 102, qPrintable(QString::number(ms)));
    _now += 0.09;
    QCOMPARE(w->_poll_once(), 33);  // never sooner than a pass
    QCOMPARE(_host.take(), (QStringList{"METERS,0,-1,-1,-1", "METERS,0,-1,-1,-1"}));
    _audio.master_peak = -1.0;
    QCOMPARE(w->_poll_once(), 250);
    QVERIFY(!w->_awaits_moves());
  }

  // The running loop: in silence a live bar costs the keep-alive passes alone, a move reaches
  // the deck at once, a stream of moves is read no more often than every 33 ms, and the loop
  // leaves no listener behind when it ends.
  void a_told_move_wakes_the_loop() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.0;
    _audio.tells_moves = true;
    auto w = std::make_unique<MeterPollWorker>(&_audio, _settings.get(), &_host);
    // The loop's clock. Held, each look at it is an hour earlier than the last: the next
    // keep-alive is always an hour away, and only a move can end the loop's sleep.
    const double base = _monotonic_seconds();
    std::atomic<bool> held{false};
    std::atomic<int> held_reads{0};
    w->set_clock([&] { return held.load() ? -3600.0 * ++held_reads : 1000.0 + _monotonic_seconds() - base; });
    w->set_enabled(true);
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 5000));
    QCOMPARE(_audio.listeners.size(), size_t(1));
    // In silence: the keep-alive passes alone, never the 30 a second of polling (a loaded
    // machine only makes the passes later, never more).
    const int reads0 = _audio.master_peak_reads;
    const int lines0 = _host.lines().size();
    QElapsedTimer span;
    span.start();
    QVERIFY(wait_until([&] { return _host.lines().size() - lines0 >= 3 && span.elapsed() >= 1000; }, 5000));
    const double secs = span.elapsed() / 1000.0;
    const double reads = (_audio.master_peak_reads - reads0) / secs;
    const QStringList quiet = _host.take().mid(lines0);
    QVERIFY2(reads <= 8, qPrintable(QString::number(reads)));  // 30 when polled
    QVERIFY2(quiet.size() / secs <= 7, qPrintable(quiet.join(' ')));
    QCOMPARE(QSet<QString>(quiet.begin(), quiet.end()), QSet<QString>{"METERS,0,-1,-1,-1"});

    // The keep-alive held off: the loop sleeps until a move, which alone can end it.
    held = true;
    QVERIFY(wait_until([&] { return held_reads.load() > 0 && w->_sleeping_for_ms() > 3'000'000; }, 5000));
    _audio.move_master_peak(0.4);
    QVERIFY(wait_until([&] { return _host.lines().contains("METERS,40,-1,-1,-1"); }, 5000, 1));

    // A stream of moves, one every millisecond or so, the keep-alive still held off: only
    // moves end the sleeps, so the reads come from them; never more often than every 33 ms.
    const int reads1 = _audio.master_peak_reads;
    QElapsedTimer t;
    t.start();
    const QDeadlineTimer bound(deadline_ms(10000));
    for (int i = 0; _audio.master_peak_reads - reads1 < 15 && !bound.hasExpired(); ++i) {
      _audio.move_master_peak(i % 2 ? 0.2 : 0.8);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int busy = _audio.master_peak_reads - reads1;
    QVERIFY2(busy >= 15, qPrintable(QString::number(busy)));
    QVERIFY2(busy / (t.elapsed() / 1000.0) <= 32, qPrintable(QString::number(busy / (t.elapsed() / 1000.0))));
    held = false;

    w->stop_and_wait(60000);
    QVERIFY(w->isFinished());
    QCOMPARE(_audio.listeners.size(), size_t(0));
    w.reset();
    _audio.move_master_peak(0.6);  // nobody left to tell
  }

  // A backend that cannot tell of moves is still read at every 33 ms pass.
  void a_backend_that_does_not_tell_is_polled() {
    all_midi();
    _sl_set("ch_mode_0", "apps");
    _audio.master_peak = 0.0;
    auto w = std::make_unique<MeterPollWorker>(&_audio, _settings.get(), &_host);
    w->set_enabled(true);
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 5000));
    const int reads0 = _audio.master_peak_reads;
    QElapsedTimer span;
    span.start();
    // Read on its own, pass after pass; never more often than a pass allows (a loaded machine
    // only makes the passes later).
    QVERIFY(wait_until([&] { return _audio.master_peak_reads - reads0 >= 20 && span.elapsed() >= 1000; }, 5000));
    const double reads = (_audio.master_peak_reads - reads0) / (span.elapsed() / 1000.0);
    QVERIFY2(reads <= 31, qPrintable(QString::number(reads)));
    _audio.master_peak = 0.4;  // no one is told: the next pass sees it
    QVERIFY(wait_until([&] { return _host.lines().contains("METERS,40,-1,-1,-1"); }, 1000, 1));
    w->stop_and_wait(500);
    QVERIFY(w->isFinished());
  }
};

OSTREL_QTEST_CORE_MAIN(TestMeterPollWorker)
#include "test_meter_poll_worker.moc"
