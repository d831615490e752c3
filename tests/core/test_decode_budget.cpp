// All picture decodes of the process share one memory budget. What a decode takes from it
// holds every buffer its reader needs (an interlaced PNG's whole picture before it is scaled,
// a GIF's canvas, a progressive JPEG's coefficients), so the memory a decode really takes
// stays within its count; decodes side by side (24 button icons of a large picture at once)
// wait their turn and stay within the budget together. The window's thread never waits for
// the budget, and a decode waiting for its turn ends when its thread is told to.
#include "core/decode_budget.h"
#include "core/picture_decoder.h"
#include "support/huge_picture.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <malloc.h>
#include <memory>
#include <thread>
#include <vector>

using namespace ostrel;
using namespace ostrel::test;

namespace decode_budget {

// `img` as a file of `format` would hold it.
QByteArray written(const QImage& img, const char* format, int quality = -1, bool progressive = false) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, format);
  writer.setQuality(quality);
  writer.setProgressiveScanWrite(progressive);
  writer.write(img);
  return out;
}

QByteArray jpeg_of(int w, int h, bool progressive, bool grey = false) {
  QImage img(w, h, grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
  img.fill(QColor(40, 90, 160));
  return written(img, "jpeg", -1, progressive);
}

// A WebP of smooth colours with some noise, as photographs are: lossless at quality 100
// (with `alpha`, its alpha coded losslessly beside lossy colours below 100).
QByteArray webp_of(int w, int h, int quality, bool alpha) {
  QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<quint32*>(img.scanLine(y));
    for (int x = 0; x < w; ++x)
      line[x] = qRgba((x * 255 / w + (x * y) % 7) & 0xFF, (y * 255 / h) & 0xFF, ((x + y) * 127 / (w + h)) & 0xFF,
                      alpha ? (x * 255 / w) : 255);
  }
  return written(img, "webp", quality);
}

// Decodes `bytes` on `count` threads at once, each into `box`; how many came out at that size.
int decode_side_by_side(const QByteArray& bytes, int count, const QSize& box) {
  std::atomic<int> shown{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&, i] {
      if (_decode_picture_bytes(bytes, box, QStringLiteral("icon %1").arg(i)).size() == box) ++shown;
    });
  for (auto& t : threads) t.join();
  return shown.load();
}

constexpr qint64 kMiB = 1024 * 1024;

}  // namespace decode_budget

using decode_budget::kMiB;

class TestDecodeBudget : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // What a decode takes shows in the process's resident memory only if the pages of the one
    // before it were given back: the C library is told to give every buffer of 256 KB or more
    // back as it is freed, whichever thread freed it (the decodes' own threads keep what they
    // freed for the next decode, which here would hide it).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    // Each reader's library is loaded once, at its first picture: not a cost of the decodes below.
    for (const char* format : {"PNG", "JPG", "BMP", "WEBP"}) {
      QImage img(8, 8, QImage::Format_RGB32);
      img.fill(Qt::red);
      QByteArray b;
      QBuffer buf(&b);
      buf.open(QIODevice::WriteOnly);
      img.save(&buf, format);
      QVERIFY(!_decode_picture_bytes(b, QSize(4, 4)).isNull());
    }
    QVERIFY(!_decode_picture_bytes(gif_of_long_codes(8, 8, 64), QSize(4, 4)).isNull());
  }

  // One decode at a time, on a thread of its own: the most memory it took above where the
  // process stood is within what it took from the budget (a few megabytes of the process's
  // own aside).
  void a_decode_takes_no_more_than_its_count_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("box");
    const QSize icon(96, 96);
    QTest::newRow("interlaced RGBA PNG of 4096 x 4096 as an icon") << png_of_zeros(4096, 4096, 8, 6, true) << icon;
    QTest::newRow("interlaced RGBA PNG of 4096 x 4096 whole") << png_of_zeros(4096, 4096, 8, 6, true) << QSize();
    QTest::newRow("16-bit RGBA PNG of 2896 x 2896 as an icon") << png_of_zeros(2896, 2896, 16, 6, false) << icon;
    QTest::newRow("interlaced grey PNG of 5000 x 5000 as an icon") << png_of_zeros(5000, 5000, 8, 0, true) << icon;
    QTest::newRow("GIF of 2896 x 2896 as an icon") << gif_of_long_codes(2896, 2896, 2896ll * 2896) << icon;
    QTest::newRow("progressive grey JPEG of 4000 x 4000 as a cover")
        << decode_budget::jpeg_of(4000, 4000, true, true) << QSize(175, 175);
    QTest::newRow("JPEG of 4000 x 4000 whole") << decode_budget::jpeg_of(4000, 4000, false) << QSize();
    // The lossless decoder decodes into a buffer of its own, and builds tables for every group
    // of prefix codes the picture names before its first pixel.
    QTest::newRow("lossless WebP of 2048 x 2048 whole") << decode_budget::webp_of(2048, 2048, 100, false) << QSize();
    QTest::newRow("lossy WebP with lossless alpha of 2048 x 2048 whole") << decode_budget::webp_of(2048, 2048, 80, true) << QSize();
    QTest::newRow("lossless WebP of 1024 x 1024 naming 4,000 groups of codes, as an icon") << webp_of_groups(1024, 1024, 4000) << icon;
  }
  void a_decode_takes_no_more_than_its_count() {
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, box);
    QImage image;
    _reset_decode_budget_peak();
    if (!reset_peak_resident()) QSKIP("the process's peak memory cannot be read here");
    const qint64 before = peak_resident_kib();
    std::thread t([&] { image = _decode_picture_bytes(bytes, box); });
    t.join();
    const qint64 grown = (peak_resident_kib() - before) * 1024;
    const qint64 counted = _decode_budget_peak();
    qInfo("counted %.1f MB, took %.1f MB", double(counted) / kMiB, double(grown) / kMiB);
    QVERIFY(!image.isNull());
    QVERIFY2(grown <= counted + 4 * kMiB,
             qPrintable(QStringLiteral("took %1 MB, counted %2 MB").arg(grown / kMiB).arg(counted / kMiB)));
  }

  // 24 button icons of one large picture, decoded at once: each waits for its turn, all are
  // shown, and together they take no more than the budget.
  void decodes_side_by_side_stay_within_the_budget_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("interlaced RGBA PNG of 4096 x 4096") << png_of_zeros(4096, 4096, 8, 6, true);
    QTest::newRow("GIF of 2896 x 2896 in 6 KB") << gif_of_long_codes(2896, 2896, 2896ll * 2896);
    QTest::newRow("lossless WebP of 1024 x 1024 naming 4,000 groups of codes") << webp_of_groups(1024, 1024, 4000);
  }
  void decodes_side_by_side_stay_within_the_budget() {
    QFETCH(QByteArray, bytes);
    QVERIFY(bytes.size() < 256 * 1024);
    _reset_decode_budget_peak();
    const bool measured = reset_peak_resident();
    const qint64 before = peak_resident_kib();
    QCOMPARE(decode_budget::decode_side_by_side(bytes, 24, QSize(96, 96)), 24);
    const qint64 grown = (peak_resident_kib() - before) * 1024;
    qInfo("peak %.1f MB above the start, %.1f MB counted at most", double(grown) / kMiB,
          double(_decode_budget_peak()) / kMiB);
    QVERIFY(_decode_budget_peak() <= kDecodeBudgetBytes);
    QCOMPARE(_decode_budget_in_use(), 0);
    if (measured)
      QVERIFY2(grown <= kDecodeBudgetBytes + 16 * kMiB, qPrintable(QStringLiteral("took %1 MB").arg(grown / kMiB)));
  }

  // While other decodes hold the whole budget: on the window's thread a decode is not made (it
  // would wait) and the log says why; on another thread it waits for its turn and is made once
  // the budget is given back; told to end while it waits, it ends without a picture or a word.
  void a_decode_waits_for_its_turn_off_the_window_thread() {
    const QByteArray png = png_of_zeros(600, 400, 8, 6, false);
    std::optional<DecodeBudgetHold> all = _take_decode_budget(kDecodeBudgetBytes);
    QVERIFY(all);
    {
      LogCapture log;
      // If it waited, nothing would give the budget back: the watchman does, and tells.
      std::atomic<bool> returned{false}, given_back{false};
      std::thread watchman([&] {
        QElapsedTimer t;
        t.start();
        while (!returned && t.elapsed() < deadline_ms(10000)) QThread::msleep(10);
        if (!returned) {
          given_back = true;
          all->release();
        }
      });
      const QImage on_window_thread = _decode_picture_bytes(png, QSize(), "the picture on the window's thread");
      returned = true;
      watchman.join();
      QVERIFY2(!given_back, "the window's thread waited for the budget");
      QVERIFY(on_window_thread.isNull());
      QVERIFY2(log.contains("[Picture] the picture on the window's thread not shown: the pictures being decoded take the memory it needs"),
               qPrintable(log.messages().join("\n")));
    }

    std::atomic<bool> done{false};
    QImage off_thread;
    std::thread t([&] {
      off_thread = _decode_picture_bytes(png, QSize(), "the picture off the window's thread");
      done = true;
    });
    QVERIFY(wait_until([] { return _decode_budget_waiting() == 1; }, 10000));
    QVERIFY(!done);
    all.reset();
    QVERIFY(wait_until([&] { return done.load(); }, 10000));
    t.join();
    QCOMPARE(off_thread.size(), QSize(600, 400));

    all = _take_decode_budget(kDecodeBudgetBytes);
    LogCapture log;
    std::unique_ptr<QThread> waiting(QThread::create([&] { off_thread = _decode_picture_bytes(png, QSize(), "the picture told to end"); }));
    waiting->start();
    QVERIFY(wait_until([] { return _decode_budget_waiting() == 1; }, 10000));
    waiting->requestInterruption();
    QVERIFY(waiting->wait(deadline_ms(10000)));
    QVERIFY(off_thread.isNull());
    QCOMPARE(_decode_budget_waiting(), 0);
    QVERIFY(!log.contains("the picture told to end"));
  }
};

OSTREL_QTEST_MAIN(TestDecodeBudget)
#include "test_decode_budget.moc"
