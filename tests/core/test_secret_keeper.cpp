// The secret keeper over an in-memory store that behaves like a keyring which may wait (each
// call can be held at a gate): the window's thread never waits for it, reads of one key are
// shared, writes are queued in order and a key's newer value replaces one not yet written, every
// reader sees a queued value at once, failures are told, quit's flush has a limit, and a blocking
// call on the window's thread is reported.
#include "core/credential_store.h"
#include "core/file_notices.h"
#include "core/off_gui.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "support/keyring_calls.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <QElapsedTimer>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace ostrel;

namespace {

// Holds every call that reaches it until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> lock(m);
    ++waiting;
    cv.wait(lock, [this] { return open; });
    --waiting;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
  int held() {
    std::lock_guard<std::mutex> lock(m);
    return waiting;
  }
};

}  // namespace

class TestSecretKeeper : public QObject {
  Q_OBJECT
  std::shared_ptr<test::MemoryCredentialStore> store;
  std::shared_ptr<Gate> gate;

  // A store that acts as the system's: the window's thread reaches it only off the thread.
  void slow_store(bool hold_reads, bool hold_writes, const QMap<QString, QString>& stored = {}) {
    store = std::make_shared<test::MemoryCredentialStore>();
    for (auto it = stored.begin(); it != stored.end(); ++it) store->write("OstrelControl", it.key(), it.value());
    gate = std::make_shared<Gate>();
    auto g = gate;
    if (hold_reads) store->on_read = [g](const QString&) { g->pass(); };
    if (hold_writes) store->on_write = [g](const QString&) { g->pass(); };
    store->slow = true;
    set_credential_store(store);
  }

 private slots:
  void cleanup() {
    if (gate) gate->release();
    _stop_off_gui_work();
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _set_keyring_gui_check(KeyringGuiCheck::Abort);
  }

  void reads_for_the_window_go_off_it_and_are_shared() {
    slow_store(true, false, {{"a", "alpha"}, {"b", "beta"}});
    QObject asker;
    std::optional<SecretValues> first, second;
    auto gone = std::make_unique<QObject>();
    bool gone_answered = false;
    // The store holds every read until the gate opens: calls that waited for it would never
    // come back, and they come back unanswered.
    _get_secrets_later(&asker, {"a", "b"}, [&](const SecretValues& v) { first = v; });
    _get_secrets_later(&asker, {"a"}, [&](const SecretValues& v) { second = v; });
    _get_secrets_later(gone.get(), {"a"}, [&](const SecretValues&) { gone_answered = true; });
    QVERIFY(!first && !second);
    QTRY_COMPARE(gate->held(), 2);
    QCOMPARE(_secret_reads_pending(), 2);
    QVERIFY(!first && !second);
    gone.reset();
    gate->release();
    QTRY_VERIFY(first && second);
    QCOMPARE(first->value("a"), QStringLiteral("alpha"));
    QCOMPARE(first->value("b"), QStringLiteral("beta"));
    QCOMPARE(second->value("a"), QStringLiteral("alpha"));
    QCOMPARE(store->reads.load(), 2);  // one read of "a" for the three askers
    // Every read has ended and its answer had its turn: the asker that went got none.
    QTRY_COMPARE(_off_gui_running(), 0);
    QCoreApplication::sendPostedEvents();
    QVERIFY(!gone_answered);
    QCOMPARE(_secret_reads_pending(), 0);
  }

  void writes_queue_in_order_and_a_newer_value_replaces_one_not_yet_written() {
    slow_store(false, true);
    QObject asker;
    QList<bool> answers;
    auto note = [&](bool ok) { answers << ok; };
    _set_secret_later("k", "1", &asker, note);
    QTRY_COMPARE(gate->held(), 1);  // "k" = "1" is in the store's hands
    for (const char* v : {"2", "3", "4", "5"}) _set_secret_later("k", QString::fromLatin1(v), &asker, note);
    _set_secret_later("j", "x");
    QCOMPARE(_secret_writes_pending(), 3);  // that one, "k" = "5" and "j"
    // Every reader sees the latest queued value, before the keyring has it.
    QCOMPARE(test::stored_secret("k"), QStringLiteral("5"));
    std::optional<SecretValues> seen;
    _get_secrets_later(&asker, {"k", "j"}, [&](const SecretValues& v) { seen = v; });
    QVERIFY(seen);  // nothing needed the keyring: answered at once
    QCOMPARE(seen->value("k"), QStringLiteral("5"));
    QCOMPARE(seen->value("j"), QStringLiteral("x"));
    QVERIFY(!store->contains("OstrelControl", "j"));
    gate->release();
    QTRY_COMPARE(answers.size(), 5);
    QVERIFY(!answers.contains(false));
    QTRY_COMPARE(_secret_writes_pending(), 0);
    QCOMPARE(store->writes.load(), 3);  // "1", then "5", then "j"
    QCOMPARE(store->read("OstrelControl", "k").value, QStringLiteral("5"));
    QCOMPARE(store->read("OstrelControl", "j").value, QStringLiteral("x"));
  }

  void a_write_answers_a_read_under_way() {
    slow_store(true, false, {{"k", "old"}});
    QObject asker;
    std::optional<SecretValues> got;
    _get_secrets_later(&asker, {"k"}, [&](const SecretValues& v) { got = v; });
    QTRY_COMPARE(gate->held(), 1);
    _del_secret_later("k");
    QTRY_VERIFY(got);  // the read still waits; what it would find is older than the removal
    QCOMPARE(got->value("k"), QString());
    gate->release();
  }

  void a_refused_write_is_told_and_logged() {
    slow_store(false, false);
    store->refused_keys = {"k"};
    test::LogCapture logs;
    QObject asker;
    std::optional<bool> ok;
    _set_secret_later("k", "v", &asker, [&](bool r) { ok = r; });
    QTRY_VERIFY(ok);
    QVERIFY(!*ok);
    QVERIFY(logs.contains("Could not store credential 'k' in the credential store"));
    // The value was not taken: readers no longer see it.
    QCOMPARE(test::stored_secret("k"), QString());
  }

  // What the program made itself (a renewed token) and the keyring refused stays in use for the
  // run and is told; a form's later write of the key (which tells its own outcome) ends that.
  void a_refused_value_of_the_programs_own_is_kept_for_the_run_and_told() {
    slow_store(false, false, {{"tok", "old"}});
    _reset_file_notices_for_tests();
    store->refuse_all = true;
    bool stored = true;
    QString read_back;
    std::thread t([&] {
      stored = _set_secret_for_the_run("tok", "renewed", "the sign-in");
      read_back = _get_secret("tok");
    });
    t.join();
    QVERIFY(!stored);
    QCOMPARE(read_back, QStringLiteral("renewed"));
    QCOMPARE(_get_secret_without_waiting("tok"), QStringLiteral("renewed"));
    std::optional<SecretValues> seen;
    QObject asker;
    _get_secrets_later(&asker, {"tok"}, [&](const SecretValues& v) { seen = v; });
    QTRY_VERIFY(seen);
    QCOMPARE(seen->value("tok"), QStringLiteral("renewed"));
    QTRY_COMPARE(_secrets_held().size(), 1);
    QCOMPARE(_secrets_held().first().what, QStringLiteral("the sign-in"));
    QVERIFY(!_secrets_held().first().why.isEmpty());

    // The user signs in again through a form: its own answer tells; the held one is over.
    std::optional<bool> ok;
    _set_secret_later("tok", "typed", &asker, [&](bool r) { ok = r; });
    QTRY_VERIFY(ok);
    QVERIFY(!*ok);
    QTRY_VERIFY(_secrets_held().isEmpty());
  }

  // Several values saved together are taken whole or not at all: whatever the keyring refuses
  // (a value, a removal, the read of what a key held), it holds afterwards what it held before,
  // and readers see that again.
  void several_changes_are_taken_whole_or_not_at_all_data() {
    QTest::addColumn<QString>("refused_write");
    QTest::addColumn<QString>("refused_removal");
    QTest::addColumn<QString>("unreadable");
    QTest::newRow("all taken") << "" << "" << "";
    QTest::newRow("the last value refused") << "d" << "" << "";
    QTest::newRow("the first value refused") << "a" << "" << "";
    QTest::newRow("a removal refused") << "" << "c" << "";
    QTest::newRow("what a key held unreadable") << "" << "" << "b";
  }
  void several_changes_are_taken_whole_or_not_at_all() {
    QFETCH(QString, refused_write);
    QFETCH(QString, refused_removal);
    QFETCH(QString, unreadable);
    slow_store(false, false, {{"a", "old-a"}, {"c", "old-c"}, {"other", "kept"}});
    if (!refused_write.isEmpty()) store->refused_keys = {refused_write};
    if (!refused_removal.isEmpty()) store->refused_removals = {refused_removal};
    if (!unreadable.isEmpty()) store->unreadable_keys = {unreadable};
    const QMap<QString, QString> before = store->entries();
    QObject asker;
    std::optional<SecretWriteAnswer> answer;
    // "b" is new, "c" goes.
    _set_secrets_later({{"a", QStringLiteral("new-a")}, {"b", QStringLiteral("new-b")}, {"c", std::nullopt},
                        {"d", QStringLiteral("new-d")}},
                       &asker, [&](const SecretWriteAnswer& a) { answer = a; });
    QTRY_VERIFY(answer);
    const bool all_taken = refused_write.isEmpty() && refused_removal.isEmpty() && unreadable.isEmpty();
    QCOMPARE(answer->ok, all_taken);
    QVERIFY(answer->not_put_back.isEmpty());
    if (all_taken) {
      QCOMPARE(test::stored_secret("a"), QStringLiteral("new-a"));
      QCOMPARE(test::stored_secret("b"), QStringLiteral("new-b"));
      QVERIFY(!store->contains("OstrelControl", "c"));
      QCOMPARE(test::stored_secret("d"), QStringLiteral("new-d"));
      return;
    }
    QVERIFY(answer->why.startsWith(QStringLiteral("the keyring answered: store ")));
    QCOMPARE(store->entries(), before);
    QCOMPARE(test::stored_secret("a"), QStringLiteral("old-a"));
    QCOMPARE(test::stored_secret("b"), QString());
    QCOMPARE(test::stored_secret("c"), QStringLiteral("old-c"));
    QCOMPARE(test::stored_secret("d"), QString());
  }

  // A keyring that refuses to take back what it took is told and logged; what it holds then is
  // what every reader sees.
  void a_value_that_cannot_be_put_back_is_told() {
    slow_store(false, false, {{"a", "old-a"}, {"b", "old-b"}});
    auto writes = std::make_shared<std::atomic<int>>(0);
    test::MemoryCredentialStore* s = store.get();
    store->on_write = [writes, s](const QString&) {
      if (++*writes >= 3) s->refuse_all = true;  // "c" and everything after it
    };
    test::LogCapture logs;
    QObject asker;
    std::optional<SecretWriteAnswer> answer;
    _set_secrets_later({{"a", QStringLiteral("new-a")}, {"b", QStringLiteral("new-b")}, {"c", QStringLiteral("new-c")}},
                       &asker, [&](const SecretWriteAnswer& a) { answer = a; });
    QTRY_VERIFY(answer);
    QVERIFY(!answer->ok);
    QCOMPARE(answer->not_put_back, QStringList({"b", "a"}));
    QVERIFY(logs.contains("Could not put credential 'b' back as it was"));
    QCOMPARE(test::stored_secret("a"), QStringLiteral("new-a"));
    QCOMPARE(test::stored_secret("b"), QStringLiteral("new-b"));
    QCOMPARE(test::stored_secret("c"), QString());
  }

  // A lone value queued after several saved together is written after them, never folded into
  // a lone write of the key queued before them.
  void a_lone_write_keeps_its_place_behind_several() {
    slow_store(false, true);
    _set_secret_later("x", "held");
    QTRY_COMPARE(gate->held(), 1);
    _set_secret_later("k", "1");
    _set_secrets_later({{"k", QStringLiteral("5")}, {"j", QStringLiteral("5")}}, nullptr, {});
    _set_secret_later("k", "9");
    QCOMPARE(_secret_writes_pending(), 4);
    QCOMPARE(test::stored_secret("k"), QStringLiteral("9"));
    gate->release();
    QTRY_COMPARE(_secret_writes_pending(), 0);
    QCOMPARE(store->read("OstrelControl", "k").value, QStringLiteral("9"));
    QCOMPARE(store->read("OstrelControl", "j").value, QStringLiteral("5"));
  }

  void other_threads_wait_for_their_write_behind_the_queue() {
    slow_store(false, true);
    _set_secret_later("k", "from-the-window");
    QTRY_COMPARE(gate->held(), 1);
    std::atomic<bool> returned{false};
    std::atomic<long> worker{0};
    bool stored = false;
    std::thread t([&] {
      worker = test::kernel_thread_id();
      stored = _set_secret("k", "from-a-worker");
      returned = true;
    });
    // Its write queued behind the held one, the worker sleeps until that is done (or, wrongly,
    // is back already).
    QTRY_VERIFY(returned || (_secret_writes_pending() == 2 && test::thread_asleep(worker)));
    QVERIFY(!returned.load());  // behind the write the keyring holds
    gate->release();
    t.join();
    QVERIFY(stored);
    QCOMPARE(store->read("OstrelControl", "k").value, QStringLiteral("from-a-worker"));
  }

  void quit_flush_waits_with_a_limit() {
    slow_store(false, true);
    _set_secret_later("k", "v");
    QTRY_COMPARE(gate->held(), 1);
    QElapsedTimer t;
    t.start();
    QVERIFY(!_flush_secret_writes(300));
    // Its own 300 ms (less a coarse timer's 5 %), not the write the store holds for ever.
    QVERIFY2(t.elapsed() >= 250 && t.elapsed() < test::deadline_ms(2000), qPrintable(QString::number(t.elapsed())));
    gate->release();
    QVERIFY(_flush_secret_writes(5000));
    QCOMPARE(store->read("OstrelControl", "k").value, QStringLiteral("v"));
  }

  // A caller on the window's thread that would wait for the keyring: reported (the test kit
  // stops the test there; here it only counts), and never waited for.
  void a_blocking_call_on_the_window_thread_is_reported() {
    slow_store(true, true, {{"k", "stored"}});
    _set_keyring_gui_check(KeyringGuiCheck::Log);
    const int before = _keyring_gui_calls();
    // The store holds every call until the gate opens: a call that waited would never come back.
    QCOMPARE(_get_secret("k"), QString());  // not known yet: empty at once, and a read starts
    QVERIFY(_set_secret("w", "queued"));    // queued, not waited for
    _del_secret("d");                       // a removal needs no answer: queued, not reported
    QCOMPARE(_get_secret_without_waiting("k"), QString());  // the read is still in the store's hands
    QCOMPARE(_keyring_gui_calls(), before + 2);
    gate->release();
    QTRY_COMPARE(_get_secret_without_waiting("k"), QStringLiteral("stored"));
    QTRY_COMPARE(_secret_writes_pending(), 0);
    QCOMPARE(store->read("OstrelControl", "w").value, QStringLiteral("queued"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestSecretKeeper)
#include "test_secret_keeper.moc"
