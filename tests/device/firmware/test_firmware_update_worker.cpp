// The firmware worker against the fake deck: every outcome with its exact message, and the
// reader taking the port back afterwards.
#include "device/firmware_update_worker.h"
#include "firmware_fixture.h"

#include "support/deadline.h"
#include <QSignalSpy>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {
// Short waits, so the cases that end in a time-out finish far inside the 60000 ms that run_worker
// allows. Tests that need slower pacing copy these values and raise chunk_gap alone.
FirmwareTimings fast() {
  FirmwareTimings t;
  t.lock_wait = 0.5;
  t.ready_deadline = 1.0;
  t.before_payload = 0.01;
  t.chunk_gap = 0.002;
  t.retry_sleep = 0.02;
  t.verify_deadline = 1.5;
  return t;
}

// What one worker run produced. The defaults describe a failure, so a run that reports no result
// cannot pass for a success.
struct Run {
  bool ok = false;
  QString message;
  QStringList statuses;
  QList<QPair<int, int>> progress;
};

// Runs one worker to its end and collects its signals. The lambdas are connected without a context
// object, so they and on_progress run on whichever thread emits; the caller reads the collected
// lists once the worker's thread has been waited for.
Run run_worker(std::shared_ptr<CDCReader> reader, const QByteArray& image, const FirmwareTimings& t,
               const std::function<void(int sent)>& on_progress = {}) {
  Run out;
  FirmwareUpdateWorker w(reader, image);
  w.set_timings(t);
  QObject::connect(&w, &FirmwareUpdateWorker::status, [&](const QString& s) { out.statuses << s; });
  QObject::connect(&w, &FirmwareUpdateWorker::progress, [&](int sent, int total) {
    out.progress.append({sent, total});
    if (on_progress) on_progress(sent);
  });
  // The spy is in place before start(), since a worker that refuses at once could otherwise finish
  // unseen. This finished signal carries the outcome as argument 0 and the message as argument 1,
  // unlike QThread's own, which has no arguments.
  QSignalSpy done(&w, &FirmwareUpdateWorker::finished);
  w.start();
  // A worker that hangs yields a text no test expects, so the message comparison fails and shows
  // the cause.
  if (!wait_until([&] { return done.count() > 0; }, 60000)) {
    out.message = QStringLiteral("<no finished>");
    return out;
  }
  // The signal arrives while the thread may still be running, and destroying a running QThread
  // aborts the program.
  w.wait(ostrel::test::deadline_ms(5000));
  out.ok = done.at(0).at(0).toBool();
  out.message = done.at(0).at(1).toString();
  return out;
}
}  // namespace

class TestFirmwareUpdateWorker : public QObject {
  Q_OBJECT
 private slots:
  void size_limits_are_checked_before_the_port() {
    FirmwareDeck f;
    QVERIFY(f.open());
    // Lines the deck already holds from the handshake; mid(before) later cuts them off.
    const int before = f.deck.lines().size();
    Run r = run_worker(f.reader, QByteArray(), fast());
    QCOMPARE(r.ok, false);
    QCOMPARE(r.message, QString("Invalid firmware size: 0 bytes"));
    // The smallest size that must be refused: the limit itself is accepted, as the next test
    // shows.
    const int over = int(FirmwareUpdateWorker::kMaxFirmwareBytes) + 1;
    r = run_worker(f.reader, QByteArray(over, 'x'), fast());
    QCOMPARE(r.message, QString("Invalid firmware size: %1 bytes").arg(over));
    // Nothing was written: the first line the deck took since is the one written after the
    // runs (the link keeps the order of what is written).
    QVERIFY(f.reader_resumed());
    QCOMPARE(f.deck.line_texts().mid(before), QStringList{"PING"});
  }

  void full_image_of_exactly_4_mib_is_flashed() {
    FirmwareDeck f;
    QVERIFY(f.open());
    constexpr int kFull = int(FirmwareUpdateWorker::kMaxFirmwareBytes);
    const QByteArray img = firmware_image(kFull);
    Run r = run_worker(f.reader, img, fast());
    QCOMPARE(r.message, QString("Firmware updated successfully"));
    QVERIFY(r.ok);
    QCOMPARE(r.statuses, QStringList({"Starting update...", "Sending firmware...", "Verifying..."}));
    // One signal per 4096-byte chunk: 4194304 / 4096 = 1024. Each counts the chunk just sent, so
    // the first reports 4096, not 0, and the last the full size.
    QCOMPARE(r.progress.size(), 1024);
    QCOMPARE(r.progress.first(), qMakePair(4096, kFull));
    QCOMPARE(r.progress.last(), qMakePair(kFull, kFull));
    const auto payloads = f.deck.payloads();
    QCOMPARE(payloads.size(), 1);
    QCOMPARE(payloads[0].header, QString("FW_UPDATE,%1").arg(kFull));
    QVERIFY(payloads[0].data == img);
    QVERIFY(f.reader_resumed());
  }

  void deck_answers_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("size");
    // Read by the two mid-payload answers as the point where the deck drops off or stops reading;
    // the other rows pass 0.
    QTest::addColumn<qint64>("after_bytes");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    using A = FakeDeck::Answer;
    QTest::newRow("err at header") << int(A::ErrOnHeader) << 20000 << qint64(0) << "low battery" << false
                                   << "Device rejected: FW_UPDATE_ERR,low battery";
    QTest::newRow("silent at header") << int(A::Silent) << 20000 << qint64(0) << "" << false
                                      << "Device rejected: timeout";
    QTest::newRow("err after payload") << int(A::ErrAfterPayload) << 20000 << qint64(0) << "crc" << false
                                       << "Device error: FW_UPDATE_ERR,crc";
    QTest::newRow("no verification") << int(A::SilentAfterPayload) << 20000 << qint64(0) << "" << false
                                     << "Timeout waiting for verification";
    // Losing the link after the whole payload counts as success, because a device that restarts
    // into new firmware looks the same from this side.
    QTest::newRow("rebooted during verification") << int(A::UnplugAfterPayload) << 20000 << qint64(0) << "" << true
                                                  << "Firmware updated; device rebooted";
    // The image is 64 chunks long and the loss comes after the deck has taken one. It would count
    // as a reboot only from 262144 - 8192 = 253952 bytes sent.
    QTest::newRow("unplug early") << int(A::UnplugMidPayload) << 262144 << qint64(4096) << "" << false
                                  << "Serial disconnected mid-transfer";
    // Writes go on succeeding until the buffers on the link are full, so the image is far larger
    // than the 8192 bytes the deck reads.
    QTest::newRow("stops reading early") << int(A::StallMidPayload) << 524288 << qint64(8192) << "" << false
                                         << "Device stopped accepting data (write stalled)";
  }
  void deck_answers() {
    QFETCH(int, answer);
    QFETCH(int, size);
    QFETCH(qint64, after_bytes);
    QFETCH(QString, reason);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    FirmwareDeck f;
    QVERIFY(f.open());
    FakeDeck::Script s;
    s.answer = static_cast<FakeDeck::Answer>(answer);
    s.after_bytes = after_bytes;
    s.reason = reason;
    s.ok_delay_ms = 300;  // the answer after the payload comes once the worker is verifying
    f.deck.set_transfer_script("FW_UPDATE", s);
    Run r = run_worker(f.reader, firmware_image(size), fast());
    QCOMPARE(r.message, message);
    QCOMPARE(r.ok, ok);
    // Whatever the outcome, the worker must leave the reader unpaused and the transfer lock free,
    // or the link would stay unusable after a failed update.
    QVERIFY(!f.reader->_paused.is_set());
    QVERIFY(!f.reader->_transfer_lock.locked());
    // In these three cases the deck is gone or has stopped reading, so no line can show that the
    // reader resumed; the flag and the lock above are the only evidence.
    if (s.answer != FakeDeck::Answer::UnplugMidPayload && s.answer != FakeDeck::Answer::UnplugAfterPayload &&
        s.answer != FakeDeck::Answer::StallMidPayload) {
      QVERIFY(f.reader_resumed());
    }
  }

  void unplug_near_the_end_counts_as_sent() {
    // The deck takes all but the last two chunks, then drops off as a rebooting device does.
    FirmwareDeck f;
    QVERIFY(f.open());
    const int size = 16 * 4096;
    FakeDeck::Script s;
    s.answer = FakeDeck::Answer::UnplugMidPayload;
    // 65536 - 8192 = 57344, or 14 of 16 chunks: exactly where the tail begins in which a lost link
    // is taken for a reboot.
    s.after_bytes = size - 8192;
    f.deck.set_transfer_script("FW_UPDATE", s);
    FirmwareTimings t = fast();
    t.chunk_gap = 0.1;  // the deck surely has read each chunk before the next one goes
    Run r = run_worker(f.reader, firmware_image(size), t);
    QCOMPARE(r.message, QString("Firmware sent; device rebooting"));
    QVERIFY(r.ok);
  }

  void device_error_between_chunks_stops_the_transfer() {
    FirmwareDeck f;
    QVERIFY(f.open());
    FakeDeck::Script s;
    // The deck itself sends no answer to the payload, so the only error the worker can see is the
    // line injected below.
    s.answer = FakeDeck::Answer::SilentAfterPayload;
    f.deck.set_transfer_script("FW_UPDATE", s);
    FirmwareTimings t = fast();
    t.chunk_gap = 0.02;
    const int size = 256 * 4096;
    bool sent_err = false;
    // The callback runs inside the progress signal. It sends the error once, after the second of
    // 256 chunks, which leaves 254 chunk gaps for the line to arrive and be noticed.
    Run r = run_worker(f.reader, firmware_image(size), t, [&](int sent) {
      if (!sent_err && sent >= 8192) {
        sent_err = true;
        f.deck.send_line("FW_UPDATE_ERR,flash write failed");
      }
    });
    QCOMPARE(r.message, QString("Device error: FW_UPDATE_ERR,flash write failed"));
    QVERIFY(!r.ok);
    QVERIFY(r.progress.last().first < size);  // it stopped before the end
    // The verifying status belongs to a completed payload, so its absence confirms that the
    // transfer was cut short.
    QVERIFY(!r.statuses.contains("Verifying..."));
  }

  void busy_and_closed_port() {
    FirmwareDeck f;
    QVERIFY(f.open());
    // The test holds the lock itself, so the worker's attempt runs out after lock_wait and reports
    // busy. It must be released before the later check that the reader still works.
    QVERIFY(f.reader->_transfer_lock.acquire(1.0));
    Run r = run_worker(f.reader, firmware_image(100), fast());
    QCOMPARE(r.message, QString("Device busy — try again"));
    f.reader->_transfer_lock.release();

    auto idle = std::make_shared<CDCReader>(f.deck.path());  // never started: no open port
    r = run_worker(idle, firmware_image(100), fast());
    QCOMPARE(r.message, QString("Serial port not open"));
    // A refusal over the closed port must give the lock back too. This reader has its own lock,
    // separate from the one held above.
    QVERIFY(!idle->_transfer_lock.locked());
    QVERIFY(f.reader_resumed());
  }

  // Rows on both sides of the boundary for a 100000-byte image: 91807 bytes sent is still a
  // failure, 91808 is the first success.
  void link_loss_rule_data() {
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<bool>("ok");
    QTest::newRow("nothing sent") << qint64(0) << false;
    QTest::newRow("one byte short of the tail") << qint64(100000 - 8193) << false;
    QTest::newRow("tail begins") << qint64(100000 - 8192) << true;
    QTest::newRow("last chunk") << qint64(100000 - 1) << true;
  }
  void link_loss_rule() {
    QFETCH(qint64, sent);
    QFETCH(bool, ok);
    // Calls the rule directly, without worker or deck, so the boundary is tested to the byte. On
    // failure the reason passed in comes back unchanged.
    const auto r = _link_loss_outcome(sent, 100000, "Serial disconnected mid-transfer");
    QCOMPARE(r.first, ok);
    QCOMPARE(r.second, ok ? QString("Firmware sent; device rebooting") : QString("Serial disconnected mid-transfer"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestFirmwareUpdateWorker)
#include "test_firmware_update_worker.moc"
