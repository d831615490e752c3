// Byte transfers against the fake deck: the three image senders, the file stream and the
// request worker, with the deck's success, error, no-element, silence and unplug answers.
#include "device/exclusive_transfer.h"
#include "device/file_stream_worker.h"
#include "device/serial_request_worker.h"
#include "reader_fixture.h"

#include "support/deadline.h"
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>
#include <atomic>
#include <thread>

using namespace ostrel;
using ostrel::test::ConnectedReader;
using ostrel::test::FakeDeck;
using ostrel::test::wait_until;

namespace {

// Runs real transfers between a reader and a scripted fake deck, and checks both ends: what the
// caller is told and what the deck received. An exchange goes header line, ready answer, payload,
// final answer, and a script makes the deck fail at a chosen point of it. Image senders run in the
// calling thread, while the file stream and request workers run in threads of their own and report
// by signals. They share the reader's transfer lock, so many tests end by checking that it and the
// pause flag were let go.
QByteArray pattern(int n) {
  QByteArray b(n, 0);
  // The bytes run 3, 10, 17 and so on, and repeat only after 256, because 7 and 256 share no
  // factor. A shift by fewer than 256 bytes therefore shows in a comparison, and a lost block
  // shows in the length.
  for (int i = 0; i < n; ++i) b[i] = char((i * 7 + 3) & 0xff);
  return b;
}

// Short waits so failures take a fraction of the real time.
void quick_timings(CDCReader& r) {
  // Pointers, so that the reader's own timings change and not copies of them. The file stream is
  // not among them: its tests tune the worker's kind instead.
  for (TransferKind* k : {&r._timings.album_art, &r._timings.widget_image, &r._timings.screenshot}) {
    // In seconds. senders_without_port_or_lock() measures this wait and expects at least 400 ms of
    // it.
    k->lock_wait = 0.5;
    k->ready_deadline = 0.4;
    k->ok_deadline = 0.4;
  }
}

// A failed QVERIFY leaves only this helper; the test is marked as failed, but its caller runs on.
void link_released(CDCReader& r) {
  QVERIFY(!r._paused.is_set());
  QVERIFY(!r._transfer_lock.locked());
}

// The lines the deck took from `from` on, up to one the test writes now: the link keeps the
// order of what is written, so whatever was written before has arrived once that one has.
QStringList lines_before_marker(ConnectedReader& c, int from) {
  // Waiting a fixed time for nothing to arrive would be slow and prove little. The search starts
  // at `from`, so a PING the deck took earlier is not mistaken for the marker.
  c.reader->write_command(QStringLiteral("PING\n"));
  // The text returned here cannot equal the empty list callers expect, so a dead link fails the
  // test instead of looking like silence.
  if (!c.deck.wait_for_line(QStringLiteral("PING"), 5000, from)) return {QStringLiteral("(the marker never came)")};
  const QStringList lines = c.deck.line_texts().mid(from);
  return lines.mid(0, lines.indexOf(QStringLiteral("PING")));
}

// `done` tells a worker that reported failure from one that did not report at all; with `ok` alone
// both would look the same.
struct WorkerResult {
  QList<QPair<int, int>> progress;
  QStringList status;
  bool ok = false;
  QString message;
  bool done = false;
};

WorkerResult run_file_stream(std::shared_ptr<CDCReader> reader, const QString& name, const QByteArray& data,
                             const std::function<void(TransferKind&)>& tune = {}) {
  WorkerResult res;
  FileStreamWorker w(reader, "ICON_UPLOAD", name, data);
  // Done before start(), so that the worker's thread does not read the timings while they change.
  if (tune) tune(w._kind);
  // Direct, because the worker object belongs to this thread, which blocks in wait() and runs no
  // event loop: a queued call would not arrive before the return. The lambdas thus run in the
  // worker's thread, and `res` is read after the wait.
  QObject::connect(&w, &FileStreamWorker::progress, &w, [&](int s, int t) { res.progress.append({s, t}); }, Qt::DirectConnection);
  QObject::connect(&w, &FileStreamWorker::status, &w, [&](const QString& s) { res.status << s; }, Qt::DirectConnection);
  QObject::connect(&w, &FileStreamWorker::finished, &w, [&](bool ok, const QString& m) {
    res.ok = ok;
    res.message = m;
    res.done = true;
  }, Qt::DirectConnection);
  w.start();
  w.wait(ostrel::test::deadline_ms(60000));
  return res;
}

QPair<bool, QString> run_request(std::shared_ptr<CDCReader> reader, const QString& cmd, const QString& okp, const QString& errp,
                                 double timeout = 5.0) {
  // Stays as it is if the worker does not report in time, which then fails the comparison with a
  // readable text.
  QPair<bool, QString> res{false, "not finished"};
  SerialRequestWorker w(reader, cmd, okp, errp, timeout);
  QObject::connect(&w, &SerialRequestWorker::finished, &w, [&](bool ok, const QString& m) { res = {ok, m}; }, Qt::DirectConnection);
  w.start();
  w.wait(ostrel::test::deadline_ms(30000));
  return res;
}

}  // namespace

class TestExclusiveTransfer : public QObject {
  Q_OBJECT

 private slots:
  void album_art_answers() {
    QFETCH(int, answer);
    QFETCH(bool, expected);
    QFETCH(int, headers);
    QFETCH(int, payloads);
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer(answer);
    c.deck.set_transfer_script("ALBUMART", s);
    // Two bytes for each pixel: 80 * 80 * 2 = 12800, the last field of the header counted below.
    const QByteArray img = pattern(80 * 80 * 2);
    QCOMPARE(c.reader->send_album_art(img, 80, 80), expected);
    QCOMPARE(c.deck.count("ALBUMART,80,80,12800"), headers);
    QCOMPARE(c.deck.payloads().size(), payloads);
    // Holds for failed attempts too: a payload that was sent at all was sent whole and unaltered.
    for (const auto& p : c.deck.payloads()) QCOMPARE(p.data, img);
    link_released(*c.reader);
    // The link is usable again for lines.
    c.reader->write_command("AFTER\n");
    QVERIFY(c.deck.wait_for_line("AFTER", 3000));
  }
  void album_art_answers_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<int>("headers");
    QTest::addColumn<int>("payloads");
    QTest::newRow("ok") << int(FakeDeck::Answer::Accept) << true << 1 << 1;
    // Album art gets two attempts. When the header is refused or not answered, no payload follows,
    // hence 2 headers and 0 payloads.
    QTest::newRow("err on header") << int(FakeDeck::Answer::ErrOnHeader) << false << 2 << 0;
    QTest::newRow("silent") << int(FakeDeck::Answer::Silent) << false << 2 << 0;
    // A failure after the payload repeats the whole exchange, header included, so both counts are
    // 2.
    QTest::newRow("err after payload") << int(FakeDeck::Answer::ErrAfterPayload) << false << 2 << 2;
    QTest::newRow("no ok") << int(FakeDeck::Answer::SilentAfterPayload) << false << 2 << 2;
  }

  void album_art_second_attempt_succeeds() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::ErrAfterPayload;
    // The script covers one transfer only; the second attempt meets a deck that accepts, and the
    // caller sees plain success.
    s.times = 1;
    c.deck.set_transfer_script("ALBUMART", s);
    QVERIFY(c.reader->send_album_art(pattern(100), 5, 10));
    QCOMPARE(c.deck.payloads().size(), 2);
    link_released(*c.reader);
  }

  void album_art_abort_while_waiting_for_ready() {
    ConnectedReader c;
    // With a minute to wait for the ready answer, an early return can come only from the abort.
    QVERIFY(c.open([](CDCReader& r) { r._timings.album_art.ready_deadline = 60.0; }));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::Silent;
    c.deck.set_transfer_script("ALBUMART", s);
    std::thread aborter([&] {
      // The flag must be raised after the header has arrived. A transfer clears it when it begins,
      // so an earlier store could be wiped and the sender would sit out the full deadline.
      c.deck.wait_for_line("ALBUMART,2,2,8", 5000);
      c.reader->_abort_art.store(true);
    });
    QElapsedTimer t;
    t.start();
    const bool ok = c.reader->send_album_art(pattern(8), 2, 2);
    // Joined before the checks: a failing QVERIFY returns from the test, and destroying a thread
    // that is still joinable ends the whole program.
    aborter.join();
    QVERIFY(!ok);
    // The deck's silence would hold the transfer for its minute.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(5000, 60000), qPrintable(QString::number(t.elapsed())));
    // One header, where a plain failure makes two: the abort cancels the second attempt as well.
    QCOMPARE(c.deck.count("ALBUMART,2,2,8"), 1);
    link_released(*c.reader);
  }

  void album_art_abort_during_ok_wait_gives_no_second_attempt() {
    ConnectedReader c;
    QVERIFY(c.open([](CDCReader& r) { r._timings.album_art.ok_deadline = 5.0; }));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::ErrAfterPayload;
    // The deck holds its error back for 300 ms after the payload, which leaves time to raise the
    // flag while the sender is waiting. The 5 s deadline keeps a timeout from coming first.
    s.ok_delay_ms = 300;
    c.deck.set_transfer_script("ALBUMART", s);
    std::thread aborter([&] {
      c.deck.wait_for([&] { return c.deck.payloads().size() == 1; }, 5000);
      c.reader->_abort_art.store(true);
    });
    QVERIFY(!c.reader->send_album_art(pattern(8), 2, 2));
    aborter.join();
    QCOMPARE(c.deck.count("ALBUMART,2,2,8"), 1);
    link_released(*c.reader);
    // The next transfer clears the flag itself.
    c.deck.set_transfer_script("ALBUMART", FakeDeck::Script());
    QVERIFY(c.reader->send_album_art(pattern(8), 2, 2));
  }

  void widget_image_answers_and_log() {
    QFETCH(int, answer);
    QFETCH(bool, expected);
    QFETCH(QString, log);
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer(answer);
    c.deck.set_transfer_script("WIMG", s);
    // Has to be set before the call. Qt Test also fails the row if this exact message is not
    // logged, so the line is checked and not merely hidden.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(log));
    QCOMPARE(c.reader->send_widget_image("plug.icon", pattern(16), 4, 2), expected);
    // Widget images get one attempt, unlike album art: even a row that fails shows a single
    // header.
    QCOMPARE(c.deck.count("WIMG,plug.icon,4,2,16"), 1);
    link_released(*c.reader);
  }
  void widget_image_answers_and_log_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("log");
    // Both ways of not getting the ready answer, refusal and silence, share this text. Decoded as
    // UTF-8 because of the dash in it.
    const QString noready = QString::fromUtf8("[WIMG] key=plug.icon: no WIMG_READY (timeout/ERR) — device not listening or element missing");
    QTest::newRow("ok") << int(FakeDeck::Answer::Accept) << true << "[WIMG] key=plug.icon 4x2 16B -> WIMG_OK";
    QTest::newRow("noelem") << int(FakeDeck::Answer::NoElemAfterPayload) << false << "[WIMG] key=plug.icon 4x2 16B -> WIMG_NOELEM";
    QTest::newRow("err") << int(FakeDeck::Answer::ErrAfterPayload) << false << "[WIMG] key=plug.icon 4x2 16B -> WIMG_ERR";
    QTest::newRow("timeout") << int(FakeDeck::Answer::SilentAfterPayload) << false << "[WIMG] key=plug.icon 4x2 16B -> timeout";
    QTest::newRow("err on header") << int(FakeDeck::Answer::ErrOnHeader) << false << noready;
    QTest::newRow("silent") << int(FakeDeck::Answer::Silent) << false << noready;
  }

  // A "%2" in a key or a file name reaches the header as it stands.
  void headers_keep_percent_text() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    // The key looks like QString placeholders, in reverse order. If the text were built by chained
    // arg() calls, a later value would land inside the key.
    QTest::ignoreMessage(QtWarningMsg, "[WIMG] key=w.%2%1 4x2 16B -> WIMG_OK");
    QVERIFY(c.reader->send_widget_image("w.%2%1", pattern(16), 4, 2));
    // The device itself would refuse the name; only the header's text is looked at here.
    c.deck.set_transfer_script("ICON_UPLOAD", FakeDeck::Script{});
    const WorkerResult r = run_file_stream(c.reader, "x%3.png", pattern(10));
    QVERIFY2(r.ok, qPrintable(r.message));
    const auto p = c.deck.payloads();
    QCOMPARE(p.size(), 2);
    QCOMPARE(p[0].header, QString("WIMG,w.%2%1,4,2,16"));
    QCOMPARE(p[1].header, QString("ICON_UPLOAD,x%3.png,10"));
  }

  void widget_image_refuses_unsafe_keys() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    const int before = c.deck.lines().size();
    // A comma would shift the header's fields, and a line break would end the header early,
    // leaving the deck to read REBOOT as a line of its own.
    for (const QString& key : {QString("a,b"), QString("a\nREBOOT"), QString("a\r")})
      QVERIFY(!c.reader->send_widget_image(key, pattern(8), 2, 2));
    // The refusal comes before anything is written, so not even part of a header goes out.
    QCOMPARE(lines_before_marker(c, before), QStringList());
  }

  void widget_image_unplug_mid_payload() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::UnplugMidPayload;
    // The link goes after 4000 of 20000 bytes, in the middle of writing. The sender has to report
    // failure and still let go of the lock.
    s.after_bytes = 4000;
    c.deck.set_transfer_script("WIMG", s);
    QVERIFY(!c.reader->send_widget_image("k", pattern(20000), 100, 100));
    link_released(*c.reader);
    QVERIFY(c.reader->wait(5000));  // the read loop noticed the device is gone
  }

  void screenshot_preview_prefixes() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    const QByteArray img = pattern(20000);
    QVERIFY(c.reader->send_screenshot_preview(img, 100, 100));
    // The prefix names both the header and the script the deck looks up; without one it is
    // SHOTIMG, as in the call before.
    QVERIFY(c.reader->send_screenshot_preview(img, 100, 100, "SHOTBIG"));
    const auto p = c.deck.payloads();
    QCOMPARE(p.size(), 2);
    QCOMPARE(p[0].header, QString("SHOTIMG,100,100,20000"));
    QCOMPARE(p[1].header, QString("SHOTBIG,100,100,20000"));
    QCOMPARE(p[1].data, img);
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::ErrOnHeader;
    c.deck.set_transfer_script("SHOTBIG", s);
    QVERIFY(!c.reader->send_screenshot_preview(img, 100, 100, "SHOTBIG"));
    QCOMPARE(c.deck.count("SHOTBIG,100,100,20000"), 3);  // one good, two refused attempts
    link_released(*c.reader);
  }

  void senders_without_port_or_lock() {
    CDCReader idle("/nonexistent");
    quick_timings(idle);
    QVERIFY(!idle.send_album_art(pattern(8), 2, 2));
    QVERIFY(!idle.send_widget_image("k", pattern(8), 2, 2));
    link_released(idle);
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    // Taken by this same thread, which then calls the sender: the lock does not let its holder in
    // a second time, so the sender waits and gives up.
    QVERIFY(c.reader->_transfer_lock.acquire(0));
    QElapsedTimer t;
    t.start();
    QVERIFY(!c.reader->send_screenshot_preview(pattern(8), 2, 2));
    // The sender waited for the lock and did not give up at once. The bound is a little under the
    // 0.5 s set, to allow for timer slack.
    QVERIFY(t.elapsed() >= 400);
    c.reader->_transfer_lock.release();
    QCOMPARE(c.deck.count("SHOTIMG,2,2,8"), 0);
  }

  void file_stream_success_and_progress() {
    ConnectedReader c;
    QVERIFY(c.open());
    const QByteArray data = pattern(5000);
    const WorkerResult r = run_file_stream(c.reader, "gear.png", data);
    QVERIFY(r.done);
    QVERIFY2(r.ok, qPrintable(r.message));
    QCOMPARE(r.message, QString("Uploaded"));
    // Progress is reported after each chunk of 4096 bytes as a running total: 4096, then the
    // remaining 904 make 5000.
    QCOMPARE(r.progress, (QList<QPair<int, int>>{{4096, 5000}, {5000, 5000}}));
    QCOMPARE(r.status, QStringList({"Starting upload...", "Sending file...", "Saving to device..."}));
    QCOMPARE(c.deck.payloads().value(0).header, QString("ICON_UPLOAD,gear.png,5000"));
    QCOMPARE(c.deck.payloads().value(0).data, data);
    link_released(*c.reader);
  }

  void file_stream_failures() {
    QFETCH(int, answer);
    QFETCH(QString, message);
    ConnectedReader c;
    QVERIFY(c.open());
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer(answer);
    // The deck puts the reason behind its error keyword, and the worker passes that whole line on
    // as its message.
    s.reason = "exists";
    s.after_bytes = 2000;
    c.deck.set_transfer_script("ICON_UPLOAD", s);
    const WorkerResult r = run_file_stream(c.reader, "gear.png", pattern(9000), [](TransferKind& k) {
      k.ready_deadline = 0.5;
      k.ok_deadline = 0.5;
    });
    QVERIFY(r.done);
    QVERIFY(!r.ok);
    // Only the beginning is compared, because the unplug row ends in a system error text that may
    // differ.
    QVERIFY2(r.message.startsWith(message), qPrintable(r.message));
    link_released(*c.reader);
  }
  void file_stream_failures_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("message");
    QTest::newRow("err on header") << int(FakeDeck::Answer::ErrOnHeader) << "ICON_UPLOAD_ERR,exists";
    QTest::newRow("silent") << int(FakeDeck::Answer::Silent) << "Device did not respond";
    QTest::newRow("err after payload") << int(FakeDeck::Answer::ErrAfterPayload) << "ICON_UPLOAD_ERR,exists";
    QTest::newRow("no confirmation") << int(FakeDeck::Answer::SilentAfterPayload) << "Timeout waiting for confirmation";
    QTest::newRow("unplug") << int(FakeDeck::Answer::UnplugMidPayload) << "Transfer error: ";
  }

  void file_stream_refusals_touch_nothing() {
    ConnectedReader c;
    QVERIFY(c.open());
    const int before = c.deck.lines().size();
    QCOMPARE(run_file_stream(c.reader, "a.png", QByteArray()).message, QString("Invalid file size: 0 bytes"));
    // One byte over. With file_stream_largest_file(), which sends exactly the limit, this pins the
    // bound as inclusive.
    const int over = int(FileStreamWorker::kMaxFileBytes) + 1;
    QCOMPARE(run_file_stream(c.reader, "a.png", pattern(over)).message, QString("Invalid file size: %1 bytes").arg(over));
    const WorkerResult bad_name = run_file_stream(c.reader, "a,b.png", pattern(10));
    QVERIFY(!bad_name.ok);
    QVERIFY(bad_name.message.startsWith("Invalid file name"));
    QVERIFY(!run_file_stream(c.reader, "a\nREBOOT", pattern(10)).ok);
    // Checked after four refusals, for empty, too large, comma and line break: none of them wrote
    // a line to the deck.
    QCOMPARE(lines_before_marker(c, before), QStringList());
    QCOMPARE(run_file_stream(nullptr, "a.png", pattern(10)).message, QString("No device connection"));
    auto idle = std::make_shared<CDCReader>("/nonexistent");
    QCOMPARE(run_file_stream(idle, "a.png", pattern(10)).message, QString("Serial port not open"));
    QVERIFY(c.reader->_transfer_lock.acquire(0));
    // The lock is held by the test, so the worker waits its shortened 0.2 s and then reports a
    // busy device, a different message from that of a closed port.
    QCOMPARE(run_file_stream(c.reader, "a.png", pattern(10), [](TransferKind& k) { k.lock_wait = 0.2; }).message,
             QString::fromUtf8("Device busy — try again"));
    c.reader->_transfer_lock.release();
  }

  void file_stream_largest_file() {
    ConnectedReader c;
    QVERIFY(c.open());
    const QByteArray data = pattern(int(FileStreamWorker::kMaxFileBytes));
    // A 1 ms pause between chunks keeps the largest file from taking long.
    const WorkerResult r = run_file_stream(c.reader, "big.png", data, [](TransferKind& k) { k.chunk_gap = 0.001; });
    QVERIFY2(r.ok, qPrintable(r.message));
    // One report for each chunk: 128 chunks of 4096 bytes hold at most 524288 bytes. A change to
    // the limit or to the chunk size has to change this number.
    QCOMPARE(r.progress.size(), 128);
    QCOMPARE(c.deck.payloads().value(0).data, data);
  }

  void image_gives_up_while_file_stream_holds_the_lock() {
    ConnectedReader c;
    QVERIFY(c.open(quick_timings));
    FakeDeck::Script s;
    // Three times as long as the 0.5 s an image waits for the lock, so the image gives up while
    // the stream still holds it.
    s.ok_delay_ms = 1500;  // the device takes its time saving the file
    c.deck.set_transfer_script("ICON_UPLOAD", s);
    WorkerResult fs;
    std::thread t([&] { fs = run_file_stream(c.reader, "slow.png", pattern(3000)); });
    // Without this wait the image could take the lock first, and the test would check the opposite
    // case.
    QVERIFY(wait_until([&] { return c.reader->_transfer_lock.locked(); }, 3000));
    QVERIFY(!c.reader->send_widget_image("k", pattern(8), 2, 2));
    t.join();
    QVERIFY2(fs.ok, qPrintable(fs.message));
    // The image wrote nothing while it waited; a header in the middle of the other exchange would
    // have been taken for part of it.
    QCOMPARE(c.deck.count("WIMG,k,2,2,8"), 0);
  }

  // A reconnect lets go of the reader while a worker is half-way through its exchange: the
  // worker keeps the reader alive, finds its port closed and says so, and the reader goes
  // only with the worker.
  void workers_hold_the_reader_through_a_reconnect() {
    QFETCH(bool, file_stream);
    ConnectedReader c;
    QVERIFY(c.open());
    FakeDeck::Script slow;
    slow.ok_delay_ms = 5000;  // the deck is still saving the file when the link goes
    c.deck.set_transfer_script("ICON_UPLOAD", slow);
    // Watches the reader without keeping it alive, so the test can tell when the last owner lets
    // go.
    const std::weak_ptr<CDCReader> watch = c.reader;
    std::unique_ptr<QThread> worker;
    QString message;
    if (file_stream) {
      auto w = std::make_unique<FileStreamWorker>(c.reader, "ICON_UPLOAD", "slow.png", pattern(3000));
      QObject::connect(w.get(), &FileStreamWorker::finished, w.get(), [&](bool, const QString& m) { message = m; },
                       Qt::DirectConnection);
      worker = std::move(w);
    } else {
      auto w = std::make_unique<SerialRequestWorker>(c.reader, "ICON_LIST", "ICON_LIST,", "ICON_LIST_ERR", 5.0);
      QObject::connect(w.get(), &SerialRequestWorker::finished, w.get(), [&](bool, const QString& m) { message = m; },
                       Qt::DirectConnection);
      worker = std::move(w);
    }
    worker->start();
    // Makes sure the worker is in mid-exchange: the payload has arrived and its answer is held
    // back, or the request has arrived and no reply was set for it.
    QVERIFY(wait_until([&] { return file_stream ? c.deck.payloads().size() == 1 : c.deck.count("ICON_LIST") == 1; },
                       5000));
    // What the session does on a reconnect: end the reader's thread and let go of it.
    c.stop();
    // The recorder is built on the reader, so it goes first. After the next line the worker is the
    // only owner left.
    c.rec.reset();
    c.reader.reset();
    QVERIFY(!watch.expired());
    QVERIFY(worker->wait(15000));
    // The prefix shows that the worker noticed the closed port. Had it run into its deadline, the
    // message would speak of a timeout.
    QVERIFY2(message.startsWith(file_stream ? "Transfer error: " : "Transport error: "), qPrintable(message));
    worker.reset();
    // Destroying the worker drops the last reference; a reader still alive here would mean that
    // something else keeps it.
    QVERIFY(watch.expired());
  }
  void workers_hold_the_reader_through_a_reconnect_data() {
    QTest::addColumn<bool>("file_stream");
    QTest::newRow("file stream") << true;
    QTest::newRow("request") << false;
  }

  void request_answers() {
    ConnectedReader c;
    QVERIFY(c.open());
    // Lines that match neither prefix, the empty one included, are skipped until the answer comes.
    c.deck.set_reply("ICON_LIST", {"NOISE", "", "ICON_LIST,a.png,b.png"});
    c.deck.set_reply("ICON_DEL,x.png", {"ICON_DEL_ERR,missing"});
    // This reply begins with both prefixes of its request below, "OK" and "OK_ERR". The success
    // prefix is tried first, so the result is true; callers need prefixes that do not overlap.
    c.deck.set_reply("BOTH", {"OK_ERR,1"});
    QCOMPARE(run_request(c.reader, "ICON_LIST", "ICON_LIST,", "ICON_LIST_ERR"), qMakePair(true, QString("ICON_LIST,a.png,b.png")));
    QCOMPARE(run_request(c.reader, "ICON_DEL,x.png\n", "ICON_DEL_OK", "ICON_DEL_ERR"), qMakePair(false, QString("ICON_DEL_ERR,missing")));
    QCOMPARE(run_request(c.reader, "BOTH", "OK", "OK_ERR"), qMakePair(true, QString("OK_ERR,1")));
    QCOMPARE(run_request(c.reader, "NOTHING", "X_OK", "X_ERR", 0.3), qMakePair(false, QString("Timeout waiting for response")));
    // The command above already ended in a line break. It was accepted and reached the deck as one
    // line.
    QCOMPARE(c.deck.count("ICON_DEL,x.png"), 1);
    link_released(*c.reader);
  }

  void request_refusals() {
    ConnectedReader c;
    QVERIFY(c.open());
    const int before = c.deck.lines().size();
    // A break inside the command would make the deck read a second command. One at the very end is
    // allowed, as request_answers() shows.
    QVERIFY(!run_request(c.reader, "ICON_DEL,a\nREBOOT", "OK", "ERR").first);
    QVERIFY(!run_request(c.reader, "ICON_DEL,a\rREBOOT", "OK", "ERR").first);
    QCOMPARE(lines_before_marker(c, before), QStringList());
    // No reader and a closed port give different messages, and both come back through the finished
    // signal like other failures.
    QCOMPARE(run_request(nullptr, "X", "OK", "ERR"), qMakePair(false, QString("No device connection")));
    auto idle = std::make_shared<CDCReader>("/nonexistent");
    QCOMPARE(run_request(idle, "X", "OK", "ERR"), qMakePair(false, QString("Serial port not open")));
  }

  void request_port_lost() {
    ConnectedReader c;
    QVERIFY(c.open());
    // The unplug waits for the command to arrive, so the port is lost while the worker waits for
    // its answer and not before it has written.
    std::thread t([&] {
      c.deck.wait_for_line("SLOW", 3000);
      c.deck.unplug();
    });
    const auto r = run_request(c.reader, "SLOW", "OK", "ERR", 3.0);
    t.join();
    QVERIFY(!r.first);
    // The loss must be reported as such, and not as the timeout that would follow after 3 s.
    QVERIFY2(r.second.startsWith("Transport error: "), qPrintable(r.second));
    link_released(*c.reader);
  }
};

OSTREL_QTEST_CORE_MAIN(TestExclusiveTransfer)
#include "test_exclusive_transfer.moc"
