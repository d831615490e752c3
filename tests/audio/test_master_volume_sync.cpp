#include "audio/master_volume_sync.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"
#include "fake_audio.h"
#include "session/deck_session.h"
#include "support/test_env.h"
#include "support/timers_due.h"

#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

class TestMasterVolumeSync : public QObject {
  Q_OBJECT

  // Holds a master reading until the test lets it go, and tells whether the backend was
  // destroyed before the reading was done. It lives apart from the backend, so a reading that
  // outlived its backend can still tell.
  struct MasterGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<bool> waiting{false};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> used_after_destruction{false};

    void let_go() {
      std::lock_guard<std::mutex> lock(m);
      open = true;
      cv.notify_all();
    }
    struct OpenOnExit {
      std::shared_ptr<MasterGate> gate;
      ~OpenOnExit() { gate->let_go(); }
    };
  };
  class GatedMasterBackend : public FakeBackend {
   public:
    explicit GatedMasterBackend(std::shared_ptr<MasterGate> gate) : _gate(std::move(gate)) { master = 0.3; }
    ~GatedMasterBackend() override { _gate->destroyed = true; }
    double get_master() override {
      const std::shared_ptr<MasterGate> gate = _gate;  // `this` may be gone when the gate opens
      {
        std::unique_lock<std::mutex> lock(gate->m);
        gate->waiting = true;
        gate->cv.wait(lock, [&] { return gate->open; });
      }
      if (gate->destroyed) {
        gate->used_after_destruction = true;
        return -1.0;
      }
      return FakeBackend::get_master();
    }

   private:
    std::shared_ptr<MasterGate> _gate;
  };

  std::shared_ptr<FakeBackend> _audio_owner = std::make_shared<FakeBackend>();
  FakeBackend& _audio = *_audio_owner;
  FakeHost _host;
  double _now = 500.0;

  std::unique_ptr<MasterVolumeSync> make() {
    auto s = std::make_unique<MasterVolumeSync>(_audio_owner, &_host);
    s->set_clock([this] { return _now; });
    return s;
  }
  // The backend work runs off the GUI thread: waits for it and for its answers.
  static void settle(MasterVolumeSync& s) {
    QVERIFY(wait_until([&] { return !s._backend_busy(); }, 5000));
    QCoreApplication::processEvents();
  }
  // One poll pass, its reading answered.
  static void poll(MasterVolumeSync& s) {
    s._poll_master_sync();
    settle(s);
  }
  static QStringList boot_lines(MasterVolumeSync& s) {
    s._prime_boot_reading();
    settle(s);
    return s._boot_master_lines();
  }

 private slots:
  void init() {
    _audio.master = 0.3;
    _audio.mute_state = 0;
    _audio.set_master_calls.clear();
    _audio.mute_calls.clear();
    _host.take();
    _host.connected = true;
    _host.paused = false;
    _audio.changes = -1;
  }

  void first_poll_sends_both_then_only_changes() {
    auto s = make();
    poll(*s);
    QCOMPARE(_host.take(), (QStringList{"SET_MASTER_VOL=30", "SET_MASTER_MUTE,0"}));
    poll(*s);
    QVERIFY(_host.take().isEmpty());
    _audio.master = 0.55;  // changed on the computer
    poll(*s);
    poll(*s);
    QCOMPARE(_host.take(), QStringList{"SET_MASTER_VOL=55"});
    _audio.mute_state = 1;
    poll(*s);
    QCOMPARE(_host.take(), QStringList{"SET_MASTER_MUTE,1"});
  }

  void device_change_is_applied_and_not_echoed() {
    auto s = make();
    poll(*s);
    _host.take();
    s->_on_master_vol_changed(40);
    settle(*s);
    QCOMPARE(_audio.set_master_calls, QList<double>{0.40});
    poll(*s);  // quiet second
    _now += 0.9;
    poll(*s);
    _now += 0.2;
    poll(*s);  // after it: the system stays at 40
    QVERIFY(_host.take().isEmpty());
    QCOMPARE(s->_last_synced_vol, 40);
  }

  void mute_from_device() {
    auto s = make();
    s->_on_master_mute_changed(2);  // any non-zero value mutes
    settle(*s);
    QCOMPARE(_audio.mute_calls, QList<bool>{true});
    QCOMPARE(s->_last_synced_mute, 1);
    s->_on_master_mute_changed(0);
    settle(*s);
    QCOMPARE(_audio.mute_calls, (QList<bool>{true, false}));
  }

  void quiet_time_extends_from_the_later_change() {
    auto s = make();
    s->_on_master_vol_changed(40);
    _now += 0.8;
    s->_on_master_vol_changed(45);
    settle(*s);
    _audio.master = 0.7;  // changed on the computer meanwhile
    _now += 0.8;          // 1.6 s after the first, 0.8 s after the second
    poll(*s);
    QVERIFY(_host.take().isEmpty());
    _now += 0.3;
    poll(*s);
    QCOMPARE(_host.take().value(0), QStringLiteral("SET_MASTER_VOL=70"));
  }

  // A backend that hears of every change of the default output: a pass reads only after one
  // since the state the device was told was read, or when that state did not reach the device.
  void reads_only_after_a_change_heard() {
    auto s = make();
    _audio.changes = 5;
    poll(*s);
    QCOMPARE(_host.take(), (QStringList{"SET_MASTER_VOL=30", "SET_MASTER_MUTE,0"}));
    const int reads = _audio.master_reads;
    poll(*s);
    poll(*s);
    QCOMPARE(_audio.master_reads.load(), reads);
    _audio.master = 0.6;
    _audio.changes = 6;
    poll(*s);
    QCOMPARE(_host.take(), QStringList{"SET_MASTER_VOL=60"});
    // A line the link dropped: read and sent again on the next pass, with no change heard.
    _audio.master = 0.65;
    _audio.changes = 7;
    _host.paused = true;
    poll(*s);
    _host.paused = false;
    poll(*s);
    QCOMPARE(_host.take(), QStringList{"SET_MASTER_VOL=65"});
    poll(*s);
    QCOMPARE(_audio.master_reads.load(), reads + 3);
    // After a device change the first pass past the quiet second reads, whatever was heard.
    s->_on_master_vol_changed(20);
    settle(*s);
    _now += 1.1;
    const int before = _audio.master_reads;
    poll(*s);
    QCOMPARE(_audio.master_reads.load(), before + 1);
    QVERIFY(_host.take().isEmpty());
    // The backend stops hearing (its sound server went): every pass reads.
    _audio.changes = -1;
    poll(*s);
    poll(*s);
    QCOMPARE(_audio.master_reads.load(), before + 3);
  }

  void rounding_halves_to_even() {
    QCOMPARE(_volume_to_pct(0.125), 12);
    QCOMPARE(_volume_to_pct(0.375), 38);
    QCOMPARE(_volume_to_pct(0.57), 57);
    QCOMPARE(_volume_to_pct(1.0), 100);
  }

  void nothing_goes_out_without_a_reader() {
    auto s = make();
    _host.connected = false;
    poll(*s);
    QVERIFY(_host.take().isEmpty());
    QCOMPARE(s->_last_synced_vol, -1);
  }

  void dropped_line_is_sent_again() {
    auto s = make();
    _host.paused = true;  // the link drops writes while a transfer owns it
    poll(*s);
    QVERIFY(_host.take().isEmpty());
    QCOMPARE(s->_last_synced_vol, -1);
    _host.paused = false;
    poll(*s);
    QCOMPARE(_host.take(), (QStringList{"SET_MASTER_VOL=30", "SET_MASTER_MUTE,0"}));
  }

  // The real reader drops a line while a transfer holds the link and says so: the poll
  // records nothing and sends the line on its next pass.
  void line_dropped_by_the_paused_reader_is_sent_again() {
    DeckSession link;
    QVERIFY(link.open());
    MasterVolumeSync s(_audio_owner, link.session.get());
    s.set_clock([this] { return _now; });
    std::shared_ptr<CDCReader> reader = link.session->_get_active_reader();
    QVERIFY(reader);
    {
      ExclusiveTransfer transfer(*reader);
      QVERIFY(transfer.acquire(1.0));
      transfer.pause(0.0);
      poll(s);
      QCOMPARE(s._last_synced_vol, -1);
      QCOMPARE(s._last_synced_mute, -1);
    }
    poll(s);
    QVERIFY(link.deck.wait_for_line("SET_MASTER_VOL=30", 3000));
    QVERIFY(link.deck.wait_for_line("SET_MASTER_MUTE,0", 3000));
    QCOMPARE(s._last_synced_vol, 30);
    QCOMPARE(s._last_synced_mute, 0);
  }

  // What the deck receives at the end of a boot sync from the real session: a state that
  // cannot be read is left out, not sent as "unmuted".
  void boot_sync_on_the_deck_leaves_out_unreadable_state_data() {
    QTest::addColumn<double>("master");
    QTest::addColumn<int>("mute");
    QTest::addColumn<QStringList>("tail");
    QTest::newRow("both readable") << 0.42 << 1 << QStringList{"SN", "SET_MASTER_VOL=42", "SET_MASTER_MUTE,1", "READY"};
    QTest::newRow("mute unreadable") << 0.42 << -1 << QStringList{"SN", "SET_MASTER_VOL=42", "READY"};
    QTest::newRow("nothing readable") << -1.0 << -1 << QStringList{"SN", "READY"};
  }
  void boot_sync_on_the_deck_leaves_out_unreadable_state() {
    QFETCH(double, master);
    QFETCH(int, mute);
    QFETCH(QStringList, tail);
    _audio.master = master;
    _audio.mute_state = mute;
    MasterVolumeSync s(_audio_owner, nullptr);  // outlives the session that tells it of the deck
    s.set_clock([this] { return _now; });
    s.set_poll_interval_ms(600000);
    DeckSession link;
    // The product's delay: the reading taken when the deck identified itself is in by then.
    QVERIFY(link.open(SessionIntervals().boot_sync_ms, &s));
    QVERIFY(wait_until([&] { return link.deck.count("READY") == 1; }, 10000));
    QStringList lines = link.deck.line_texts();
    lines.removeAll("PING");  // the heartbeat's, whenever it falls
    QCOMPARE(lines.mid(lines.size() - tail.size()), tail);
    QCOMPARE(s._last_synced_mute, mute);
  }

  void failed_reads_send_nothing() {
    auto s = make();
    s->_last_synced_mute = 1;
    _audio.master = -1.0;
    _audio.mute_state = -1;
    poll(*s);
    // An unreadable mute is not "unmuted": the device keeps showing muted.
    QVERIFY(_host.take().isEmpty());
    QCOMPARE(s->_last_synced_vol, -1);
    QCOMPARE(s->_last_synced_mute, 1);
  }

  void boot_lines_prime_the_poll() {
    auto s = make();
    _audio.master = 0.375;
    _audio.mute_state = 1;
    QCOMPARE(boot_lines(*s), (QStringList{"SET_MASTER_VOL=38", "SET_MASTER_MUTE,1"}));
    poll(*s);
    QVERIFY(_host.take().isEmpty());
    _audio.master = -1.0;
    _audio.mute_state = -1;
    QCOMPARE(boot_lines(*s), QStringList());
  }

  // The boot sync's share: each line only when its state was read, and recorded so the poll
  // that starts after the boot list does not send it again.
  void boot_contribution_primes_the_poll() {
    auto s = make();
    _audio.master = 0.625;  // 62.5 goes to the even 62
    _audio.mute_state = 1;
    s->deck_identified(QStringLiteral("R5K"));
    settle(*s);
    BootContribution boot;
    s->boot(boot);
    QVERIFY(!boot.active_profile);
    QCOMPARE(boot.master_lines, (QStringList{"SET_MASTER_VOL=62\n", "SET_MASTER_MUTE,1\n"}));
    poll(*s);
    QVERIFY(_host.take().isEmpty());

    _audio.master = -1.0;
    _audio.mute_state = -1;
    s->deck_identified(QStringLiteral("R5K"));
    settle(*s);
    BootContribution unreadable;
    s->boot(unreadable);
    QCOMPARE(unreadable.master_lines, QStringList());
    QCOMPARE(s->_last_synced_vol, 62);
    QCOMPARE(s->_last_synced_mute, 1);
  }

  // The sync and the backend's owner go while a reading waits in its tool, as when the window
  // is torn down without a quit: the reading keeps its backend until it is done, and the
  // answer reaches nobody.
  void reading_keeps_its_backend_after_the_owners_went() {
    auto gate = std::make_shared<MasterGate>();
    auto audio = std::make_shared<GatedMasterBackend>(gate);
    auto s = std::make_unique<MasterVolumeSync>(audio, &_host);
    s->_poll_master_sync();
    QVERIFY(wait_until([&] { return gate->waiting.load(); }, 5000));
    {
      MasterGate::OpenOnExit opener{gate};  // a failed check below must not leave the reading hanging
      s.reset();
      audio.reset();
      QVERIFY2(!gate->destroyed, "the backend went while its reading was still under way");
    }
    QVERIFY(wait_until([&] { return gate->destroyed.load(); }, 5000));
    QVERIFY(!gate->used_after_destruction);
    QCoreApplication::processEvents();
    QVERIFY(_host.take().isEmpty());
  }

  void timer_polls_and_stops() {
    auto s = make();
    s->set_poll_interval_ms(20);
    s->_start_master_sync();
    QTimer* first = s->_master_sync_timer;
    s->_start_master_sync();  // a restart replaces the running poll
    QVERIFY(s->_master_sync_timer && s->_master_sync_timer->isActive());
    QVERIFY(s->_master_sync_timer != first || first == nullptr);
    QVERIFY(wait_until([&] { return !_host.lines().isEmpty(); }, 3000));
    s->_stop_master_sync();
    QVERIFY(!s->_master_sync_timer);
    s->_stop_master_sync();  // nothing running: nothing happens
    _host.take();
    _audio.master = 0.9;
    // A poll left running would have had two turns by now (a timer of its interval started
    // after it has fired twice), and any reading it began would have ended and answered.
    QVERIFY(timers_due_after({20, 20}));
    QVERIFY(wait_until([&] { return !s->_backend_busy(); }, 5000));
    QCoreApplication::sendPostedEvents();
    QVERIFY(_host.take().isEmpty());
  }
};

OSTREL_QTEST_CORE_MAIN(TestMasterVolumeSync)
#include "test_master_volume_sync.moc"
