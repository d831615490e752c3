// The cover cache against a loopback picture server that counts its requests: disk hits
// spare downloads, wrong-length entries are fetched again, eviction keeps the 800 most
// recently used files, and the thumbnail prefetch fills the memory cache four at a time.
#include "core/paths.h"
#include "feeds/cover_cache.h"
#include "feeds/picture_helpers.h"
#include "feeds/rgb565_image.h"
#include "support/http_fake_server.h"
#include "support/fetch_clock.h"
#include "support/test_env.h"
#include "support/thread_state.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

using namespace ostrel;
using ostrel::test::HttpFakeServer;
using ostrel::test::png_of;
using ostrel::test::px;

namespace {

struct CoverServer {
  std::string png;
  std::atomic<int> requests{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  std::atomic<int> delay_ms{0};
  // Each request is held until this many were in flight at once (or 10 s passed): how many
  // the client runs together shows however slowly the machine starts them.
  std::atomic<int> gather{0};
  // While set, requests wait for it to clear (or 10 s): a picture that takes long.
  std::atomic<bool> hold{false};
  std::mutex m;
  QStringList paths;
  HttpFakeServer server{[this](httplib::Server& srv) {
    srv.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One request a connection: the shared session keeps idle connections, which would hold
    // the server's stop for its keep-alive time.
    srv.set_keep_alive_max_count(1);
    srv.Get(R"(/.*)", [this](const httplib::Request& r, httplib::Response& res) {
      ++requests;
      {
        std::lock_guard<std::mutex> lock(m);
        paths << QString::fromStdString(r.path);
      }
      const int now = ++in_flight;
      int seen = most_in_flight.load();
      while (now > seen && !most_in_flight.compare_exchange_weak(seen, now)) {
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((most_in_flight.load() < gather.load() || hold.load()) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
      --in_flight;
      if (r.path == "/missing") {
        res.status = 404;
        return;
      }
      if (r.path == "/garbage") {
        res.set_content("not a picture", "image/png");
        return;
      }
      res.set_content(png, "image/png");
    });
  }};
  CoverServer() {
    // Not square: left half red, right half blue, so the stretch shows.
    QImage img(200, 100, QImage::Format_RGB32);
    img.fill(Qt::blue);
    QPainter(&img).fillRect(0, 0, 100, 100, Qt::red);
    png = png_of(img).toStdString();
  }
};

// A fresh configuration per case, and the cache's once-per-process state with it.
struct Fresh {
  test::TestEnv env;
  Fresh() {
    _reset_paths_for_tests();
    _reset_cover_cache_for_tests();
    _spot_thumb_cache().clear();
  }
  ~Fresh() {
    _wait_cover_jobs_for_tests();
    _reset_paths_for_tests();
    _reset_cover_cache_for_tests();
  }
};

void set_mtime(const QString& path, const QDateTime& t) {
  QFile f(path);
  QVERIFY(f.open(QIODevice::ReadWrite));
  QVERIFY(f.setFileTime(t, QFileDevice::FileModificationTime));
}

}  // namespace

class TestCoverCache : public QObject {
  Q_OBJECT
 private slots:
  void downloads_once_then_serves_from_disk() {
    Fresh fresh;
    CoverServer covers;
    const QString url = covers.server.url("/cover/1.png");

    const std::optional<QByteArray> first = _spot_fetch_cover_rgb565(url, 80);
    QVERIFY(first);
    QCOMPARE(first->size(), 12800);
    QCOMPARE(px(*first, 80, 0, 40), 0xF800);  // stretched to the square, not cropped
    QCOMPARE(px(*first, 80, 79, 40), 0x001F);
    QCOMPARE(covers.requests.load(), 1);

    // The entry's name is the SHA-1 of "url|size"; the file holds the pixels and nothing else.
    const QString name =
        QCryptographicHash::hash((url + "|80").toUtf8(), QCryptographicHash::Sha1).toHex() + QStringLiteral(".bin");
    const QString path = ART_CACHE_DIR() + "/" + name;
    QCOMPARE(_cover_disk_cache_path(url, 80), path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), *first);

    QCOMPARE(_spot_fetch_cover_rgb565(url, 80), first);
    QCOMPARE(covers.requests.load(), 1);
    // Another size is another entry.
    const std::optional<QByteArray> thumb = _spot_fetch_one_thumb(url);
    QVERIFY(thumb);
    QCOMPARE(thumb->size(), 2048);
    QCOMPARE(covers.requests.load(), 2);
    QVERIFY(_cover_disk_cache_path(url, 32) != path);
  }

  void a_wrong_length_entry_is_fetched_again() {
    Fresh fresh;
    CoverServer covers;
    const QString url = covers.server.url("/cover/short.png");
    _cover_disk_cache_put(url, 80, QByteArray(100, 'x'));
    const std::optional<QByteArray> got = _spot_fetch_cover_rgb565(url, 80);
    QVERIFY(got);
    QCOMPARE(got->size(), 12800);
    QCOMPARE(covers.requests.load(), 1);
    QCOMPARE(_cover_disk_cache_get(url, 80), got);  // rewritten
  }

  void failures_give_nothing_and_cache_nothing() {
    Fresh fresh;
    CoverServer covers;
    for (const char* path : {"/missing", "/garbage"}) {
      const QString url = covers.server.url(path);
      QVERIFY(!_spot_fetch_cover_rgb565(url, 80));
      QVERIFY(!_cover_disk_cache_get(url, 80));
    }
    QVERIFY(!_spot_fetch_cover_rgb565(QString(), 80));
    const QString gone = covers.server.url("/cover/after-stop.png");
    covers.server.stop();
    QVERIFY(!_spot_fetch_cover_rgb565(gone, 80));
    QCOMPARE(covers.requests.load(), 2);
  }

  // A picture that could not be had is left alone by how it failed: after a failed way (a
  // status, no server) it is asked again once the first wait is over, one refused for what it
  // is only after the longest wait.
  void a_failure_is_asked_again_by_how_it_failed_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("refused");
    QTest::newRow("not found") << "/missing" << false;
    QTest::newRow("not a picture") << "/garbage" << true;
  }
  void a_failure_is_asked_again_by_how_it_failed() {
    QFETCH(QString, path);
    QFETCH(bool, refused);
    Fresh fresh;
    CoverServer covers;
    test::FetchClock clock;
    const QString url = covers.server.url(path);
    QVERIFY(!_spot_fetch_cover_rgb565(url, 80));
    QVERIFY(!_spot_fetch_cover_rgb565(url, 80));  // at once: left alone
    QCOMPARE(covers.requests.load(), 1);
    clock.advance(kFetchFirstRetryMs);
    QVERIFY(!_spot_fetch_cover_rgb565(url, 80));
    QCOMPARE(covers.requests.load(), refused ? 1 : 2);
    clock.advance(kFetchLongestWaitMs);
    QVERIFY(!_spot_fetch_cover_rgb565(url, 80));
    QCOMPARE(covers.requests.load(), refused ? 2 : 3);
  }

  // A configuration folder that cannot hold art_cache turns the cache off; covers still come.
  void without_a_cache_folder_downloads_still_work() {
    Fresh fresh;
    QDir().mkpath(CONFIG_DIR());
    QFile blocker(ART_CACHE_DIR());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CoverServer covers;
    const QString url = covers.server.url("/cover/nocache.png");
    QCOMPARE(_cover_disk_cache_dir(), QString());
    QCOMPARE(_cover_disk_cache_path(url, 80), QString());
    QVERIFY(_spot_fetch_cover_rgb565(url, 80));
    QVERIFY(_spot_fetch_cover_rgb565(url, 80));
    QCOMPARE(covers.requests.load(), 2);
  }

  void eviction_keeps_the_most_recently_used() {
    Fresh fresh;
    const QString dir = _cover_disk_cache_dir();
    QVERIFY(!dir.isEmpty());
    const QDateTime base = QDateTime::currentDateTime().addDays(-10);
    auto fill = [&](int n) {
      for (int i = 0; i < n; ++i) {
        const QString url = QStringLiteral("http://covers.invalid/%1").arg(i);
        _cover_disk_cache_put(url, 32, QByteArray(2048, char(i)));
        set_mtime(_cover_disk_cache_path(url, 32), base.addSecs(i));
      }
    };
    auto count = [&] { return QDir(dir).entryList({"*.bin"}, QDir::Files).size(); };
    _wait_cover_jobs_for_tests();

    fill(_COVER_DISK_CACHE_MAX_FILES);
    _wait_cover_jobs_for_tests();
    QFile(dir + "/note.txt").open(QIODevice::WriteOnly);  // not an entry: never counted or removed
    _cover_disk_cache_evict_if_needed();
    QCOMPARE(count(), _COVER_DISK_CACHE_MAX_FILES);

    // Reading the oldest entry makes it the newest; the next oldest goes instead.
    const QString oldest = QStringLiteral("http://covers.invalid/0");
    QVERIFY(_cover_disk_cache_get(oldest, 32));
    const QString extra = QStringLiteral("http://covers.invalid/extra");
    _cover_disk_cache_put(extra, 32, QByteArray(2048, 'e'));
    _wait_cover_jobs_for_tests();
    QCOMPARE(count(), _COVER_DISK_CACHE_MAX_FILES + 1);
    _cover_disk_cache_evict_if_needed();
    QCOMPARE(count(), _COVER_DISK_CACHE_MAX_FILES);
    QVERIFY(_cover_disk_cache_get(oldest, 32));
    QVERIFY(!_cover_disk_cache_get(QStringLiteral("http://covers.invalid/1"), 32));
    QVERIFY(_cover_disk_cache_get(extra, 32));
    QVERIFY(QFile::exists(dir + "/note.txt"));
  }

  // Every 50th successful write trims in the background, never on the writer's path.
  void the_fiftieth_write_starts_an_eviction() {
    Fresh fresh;
    const QString dir = _cover_disk_cache_dir();
    constexpr int kMost = _COVER_DISK_CACHE_MAX_FILES;
    constexpr int kEvery = _COVER_DISK_EVICT_EVERY;
    // One over the count already: only the write that is due trims.
    for (int i = 0; i < kMost + 1; ++i) {
      QFile f(dir + QStringLiteral("/old%1.bin").arg(i, 4, 10, QLatin1Char('0')));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.close();
      set_mtime(f.fileName(), QDateTime::currentDateTime().addDays(-5).addSecs(i));
    }
    auto count = [&] { return QDir(dir).entryList({"*.bin"}, QDir::Files).size(); };
    for (int i = 0; i < kEvery - 1; ++i) _cover_disk_cache_put(QStringLiteral("u%1").arg(i), 32, QByteArray(2048, 'a'));
    _wait_cover_jobs_for_tests();
    QCOMPARE(count(), kMost + kEvery);
    _cover_disk_cache_put(QStringLiteral("u%1").arg(kEvery - 1), 32, QByteArray(2048, 'a'));
    QVERIFY(test::wait_until([&] { return count() == kMost; }, 10000));
    // One entry over the count and the writes: the oldest of them go.
    auto old = [&](int i) { return dir + QStringLiteral("/old%1.bin").arg(i, 4, 10, QLatin1Char('0')); };
    QVERIFY(!QFile::exists(old(0)));
    QVERIFY(!QFile::exists(old(kEvery)));
    QVERIFY(QFile::exists(old(kEvery + 1)));
    QVERIFY(_cover_disk_cache_get(QStringLiteral("u%1").arg(kEvery - 1), 32));
  }

  void prefetch_fills_the_thumbnail_cache_four_at_a_time() {
    Fresh fresh;
    CoverServer covers;
    covers.delay_ms = 50;
    covers.gather = 4;
    QStringList urls;
    for (int i = 0; i < 10; ++i) urls << covers.server.url(QStringLiteral("/thumb/%1.png").arg(i));
    _spot_thumb_cache().insert(urls[3], QByteArray(2048, 'c'));  // already cached: not fetched
    const QString missing = covers.server.url("/missing");
    _spot_prefetch_thumbs(QStringList() << urls << QString() << missing << urls[0]);
    QVERIFY(test::wait_until([&] { return _spot_thumb_cache().size() == 10; }, 15000));
    _wait_cover_jobs_for_tests();
    QCOMPARE(covers.requests.load(), 10);  // nine thumbnails and the missing one, each once
    QCOMPARE(covers.most_in_flight.load(), 4);
    QVERIFY(!_spot_thumb_cache().contains(missing));
    QCOMPARE(_spot_thumb_cache().get(urls[3]), QByteArray(2048, 'c'));
    QCOMPARE(_spot_thumb_cache().get(urls[5])->size(), 2048);

    // Again: everything is cached, nothing is fetched.
    _spot_prefetch_thumbs(urls);
    _wait_cover_jobs_for_tests();
    QCOMPARE(covers.requests.load(), 10);

    _spot_thumb_cache().drop_oldest(5);
    QCOMPARE(_spot_thumb_cache().size(), 5);
    QVERIFY(!_spot_thumb_cache().contains(urls[3]));  // inserted first, dropped first
  }

  // One picture is fetched once at a time, whoever asks (the carousel, the deck asking by
  // index, the prefetch, the thumbnail sender): the others wait for that one's result. A
  // picture that could not be had (missing, not a picture) is not fetched again at the next
  // request.
  void a_picture_is_fetched_once_at_a_time_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("askers");  // at once
    QTest::addColumn<int>("rounds");  // one after another
    QTest::addColumn<bool>("got");
    QTest::newRow("a slow cover, four asking at once") << "/cover/slow.png" << 4 << 1 << true;
    QTest::newRow("a missing cover, asked again and again") << "/missing" << 1 << 3 << false;
    QTest::newRow("not a picture, asked again and again") << "/garbage" << 1 << 3 << false;
    QTest::newRow("a slow missing cover, four at once, twice") << "/missing" << 4 << 2 << false;
  }
  void a_picture_is_fetched_once_at_a_time() {
    QFETCH(QString, path);
    QFETCH(int, askers);
    QFETCH(int, rounds);
    QFETCH(bool, got);
    Fresh fresh;
    CoverServer covers;
    const QString url = covers.server.url(path);
    for (int round = 0; round < rounds; ++round) {
      covers.hold = askers > 1;
      std::vector<std::thread> threads;
      std::vector<std::atomic<long>> tids(static_cast<size_t>(askers));
      std::vector<std::atomic<bool>> done(static_cast<size_t>(askers));
      std::atomic<int> answers{0};
      for (int i = 0; i < askers; ++i) {
        threads.emplace_back([&, i] {
          tids[static_cast<size_t>(i)] = test::kernel_thread_id();
          if (_spot_fetch_cover_rgb565(url, 80).has_value() == got) ++answers;
          done[static_cast<size_t>(i)] = true;
        });
      }
      if (askers > 1) {
        // Every asker is through, or inside its call waiting (for a download, or another's).
        QVERIFY(test::wait_until(
            [&] {
              for (size_t i = 0; i < tids.size(); ++i)
                if (!done[i] && (covers.requests.load() < 1 || !test::thread_asleep(tids[i].load()))) return false;
              return true;
            },
            10000));
        covers.hold = false;
      }
      for (std::thread& t : threads) t.join();
      QCOMPARE(answers.load(), askers);
    }
    QCOMPARE(covers.requests.load(), 1);
  }

  // Quit: a prefetch stuck on a slow server gives up and is joined, and no job starts after.
  void quit_ends_the_background_jobs() {
    Fresh fresh;
    CoverServer covers;
    covers.delay_ms = 0;
    test::StalledBody stalled;
    HttpFakeServer slow([&](httplib::Server& srv) {
      srv.Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        stalled.serve(res, std::string(100, 'x'), 100000, "image/png");
      });
    });
    slow.before_stop([&] { stalled.release(); });
    _spot_prefetch_thumbs({slow.url("/a"), slow.url("/b")});
    QVERIFY(test::wait_until([&] { return stalled.started(); }, 5000));
    QElapsedTimer t;
    t.start();
    _stop_cover_jobs();
    // The download allows 5 s.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(4000, 5000), "the stalled download did not give up");
    _spot_prefetch_thumbs({covers.server.url("/late.png")});
    _wait_cover_jobs_for_tests();
    QCOMPARE(covers.requests.load(), 0);
    QCOMPARE(_spot_thumb_cache().size(), 0);
  }
};

OSTREL_QTEST_MAIN(TestCoverCache)
#include "test_cover_cache.moc"
