// The favicon cache against a loopback favicon service.
#include "core/disk_cache.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"
#include "ui/favicon_cache.h"

#include <httplib.h>

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include "support/fetch_clock.h"

#include <QtTest>

#include <atomic>
#include <mutex>
#include <thread>

using namespace ostrel;

namespace {
// Encodes a 64x64 picture of one colour as PNG, in memory. The buffer writes straight into `out`,
// so the bytes are there as soon as save() returns.
QByteArray png_bytes(QColor c) {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(c);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// A fake favicon service: answers per domain, counts requests.
struct FakeService {
  // Guards `hits` and `queries`: the handlers write them on the server's threads while count() and
  // total() read from the test's.
  std::mutex m;
  std::map<std::string, int> hits;
  std::vector<std::string> queries;
  test::StalledBody stalled;  // the icon of "stall.example"
  const QByteArray png = png_bytes(QColor(30, 144, 255));
  // Declared last on purpose: members are built in order and destroyed in reverse, so the server
  // goes down before the counters, the mutex and the picture its handlers use.
  ostrel::test::HttpFakeServer http{[this](httplib::Server& srv) {
    srv.Get("/s2/favicons", [this](const httplib::Request& r, httplib::Response& res) {
      const std::string d = r.get_param_value("domain");
      {
        // The lock ends with this block, before any delay or stalled body, so a test can read the
        // counts while an answer is still under way. The request is counted before it is answered,
        // which stop_ends_a_batch_under_way waits for.
        std::lock_guard<std::mutex> g(m);
        ++hits[d];
        queries.push_back(r.get_param_value("sz"));
      }
      // Long enough for a second fetch to start, or for labels to be deleted, before the icon
      // arrives.
      if (d == "slow.example") std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (d == "stall.example") {
        // Hands over only the first 100 bytes, with a length 1000 above the picture's own, so the
        // body cannot be complete.
        stalled.serve(res, png.left(100).toStdString(), png.size() + 1000, "image/png");
        return;
      }
      if (d == "missing.example") {
        // The body is a good picture, so the status alone has to make this fetch fail.
        res.status = 404;
        res.set_content(png.toStdString(), "image/png");
      } else if (d == "text.example") {
        res.set_content("<html>nope</html>", "text/html");
      } else if (d == "empty.example") {
        res.set_content("", "image/png");
      } else {
        res.set_content(png.toStdString(), "image/png");
      }
    });
  }};

  FakeService() {
    // Lets go of a body still held back before the server stops, so that stopping need not wait
    // for its handler.
    http.before_stop([this] { stalled.release(); });
  }
  // Asking for a domain never requested adds it with 0, which leaves total() unchanged.
  int count(const std::string& d) {
    std::lock_guard<std::mutex> g(m);
    return hits[d];
  }
  int total() {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (auto& kv : hits) n += kv.second;
    return n;
  }
};
}  // namespace

// Each test runs real HTTP fetches against its own FakeService and judges them by the returned
// path, the file on disk and the number of requests counted. Direct calls of _fetch_favicon give
// their result on return; batches from _apply_favicons_async reach their labels through the event
// loop, so those tests wait with QTRY macros.
class TestFaviconCache : public QObject {
  Q_OBJECT
  std::unique_ptr<FakeService> svc;

 private slots:
  // The service has to exist before its address can go into the settings. The handler answers only
  // the path /s2/favicons, so a slash doubled when the address is joined to it would bring no
  // icon.
  void init() {
    svc = std::make_unique<FakeService>();
    open_settings()->setValue(QString::fromLatin1(FAVICON_SERVICE_KEY),
                              svc->http.base() + QStringLiteral("/"));
    // Files and remembered failures both outlive a test, and either would keep a later fetch from
    // reaching the service and upset its counts.
    QDir(ICON_CACHE_DIR()).removeRecursively();
    _forget_favicon_failures_for_tests();
  }
  void cleanup() { svc.reset(); }

  void default_service_and_path() {
    QCOMPARE(QString::fromLatin1(FAVICON_SERVICE_DEFAULT), QStringLiteral("https://www.google.com"));
    QCOMPARE(_favicon_path(QStringLiteral("github.com")),
             QDir(ICON_CACHE_DIR()).filePath(QStringLiteral("favicon_github.com.png")));
  }

  void miss_downloads_once_then_hits_the_file() {
    const QString p = _fetch_favicon(QStringLiteral("github.com"));
    QCOMPARE(p, _favicon_path(QStringLiteral("github.com")));
    QVERIFY(!QImage(p).isNull());
    QCOMPARE(svc->count("github.com"), 1);
    QCOMPARE(svc->queries.front(), std::string("64"));
    QCOMPARE(_fetch_favicon(QStringLiteral("github.com")), p);
    QCOMPARE(svc->count("github.com"), 1);
    // Upper case is the same domain.
    QCOMPARE(_fetch_favicon(QStringLiteral("GitHub.com")), p);
    QCOMPARE(svc->count("github.com"), 1);
  }

  void bad_answers_leave_no_file() {
    for (const char* d : {"missing.example", "text.example", "empty.example"}) {
      const QString domain = QString::fromLatin1(d);
      QVERIFY2(_fetch_favicon(domain).isEmpty(), d);
      QVERIFY2(!QFile::exists(_favicon_path(domain)), d);
      QCOMPARE(svc->count(d), 1);
    }
    // No stray temporary files either.
    const QStringList left = QDir(ICON_CACHE_DIR()).entryList(QDir::Files);
    // The list is also empty when the directory was never made again after init() removed it.
    QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    // The next batches do not ask again at once (a list rebuilt again and again would); once
    // the wait is over, the next call tries again.
    QVERIFY(_fetch_favicon(QStringLiteral("missing.example")).isEmpty());
    QCOMPARE(svc->count("missing.example"), 1);
    // Stands in for the end of the wait, so the count goes from 1 to 2 without real time passing.
    _forget_favicon_failures_for_tests();
    QVERIFY(_fetch_favicon(QStringLiteral("missing.example")).isEmpty());
    QCOMPARE(svc->count("missing.example"), 2);
  }

  // A domain whose icon could not be had is left alone by how it failed: after a status it is
  // asked again once the first wait is over; an answer that is no icon only after the longest.
  void a_failure_is_asked_again_by_how_it_failed_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("refused");
    QTest::newRow("not found") << "missing.example" << false;
    QTest::newRow("not a picture") << "text.example" << true;
    QTest::newRow("empty") << "empty.example" << true;
  }
  // Requests counted after the first two calls, the short wait and the long one: 1, 2, 3 for a
  // status, and 1, 1, 2 for an answer that is no icon.
  void a_failure_is_asked_again_by_how_it_failed() {
    QFETCH(QString, domain);
    QFETCH(bool, refused);
    test::FetchClock clock;
    const std::string d = domain.toStdString();
    QVERIFY(_fetch_favicon(domain).isEmpty());
    QVERIFY(_fetch_favicon(domain).isEmpty());
    QCOMPARE(svc->count(d), 1);
    clock.advance(kFetchFirstRetryMs);
    QVERIFY(_fetch_favicon(domain).isEmpty());
    QCOMPARE(svc->count(d), refused ? 1 : 2);
    // Counted from the latest failure this is at least the longest wait, so both kinds are due
    // again, whatever wait followed the second 404.
    clock.advance(kFetchLongestWaitMs);
    QVERIFY(_fetch_favicon(domain).isEmpty());
    QCOMPARE(svc->count(d), refused ? 2 : 3);
  }

  // Icons of ever more domains keep the cache within its count and size: the most recently
  // used stay (one used again among them), the oldest go.
  void the_cache_keeps_its_most_recent_icons() {
    // At least 44 icons have to go. With a limit of 100, say, there would be 144 domains and site0
    // would be used again at i = 72, which makes site1 the one unused for longest.
    const int domains = FAVICON_CACHE_FILES + 44;
    auto name = [](int i) { return QStringLiteral("site%1.example").arg(i); };
    for (int i = 0; i < domains; ++i) {
      QVERIFY(!_fetch_favicon(name(i)).isEmpty());
      if (i == domains / 2) QVERIFY(!_fetch_favicon(name(0)).isEmpty());  // used again
    }
    const DiskCacheUse use = _disk_cache_use(ICON_CACHE_DIR());
    QVERIFY2(use.files <= FAVICON_CACHE_FILES && use.bytes <= FAVICON_CACHE_BYTES,
             qPrintable(QStringLiteral("%1 files, %2 bytes").arg(use.files).arg(use.bytes)));
    QVERIFY(QFile::exists(_favicon_path(name(domains - 1))));
    QVERIFY(QFile::exists(_favicon_path(name(0))));
    QVERIFY(!QFile::exists(_favicon_path(name(1))));
  }

  void unreachable_service_returns_nothing() {
    // Replaces the address set by init() with a port where no server was started.
    open_settings()->setValue(QString::fromLatin1(FAVICON_SERVICE_KEY),
                              QStringLiteral("http://127.0.0.1:%1").arg(ostrel::test::free_tcp_port()));
    QVERIFY(_fetch_favicon(QStringLiteral("github.com")).isEmpty());
    QVERIFY(!QFile::exists(_favicon_path(QStringLiteral("github.com"))));
  }

  void domains_outside_the_safe_alphabet_never_reach_the_service() {
    // The name goes into both a file name and a query: a slash could lead out of the cache
    // directory, and "&" could add a parameter of its own.
    for (const char* d : {"../../etc", "a b.com", "x.com/evil?q=1", "x.com&sz=999", "", "..", "\xc3\xa9.fr"}) {
      QVERIFY2(_fetch_favicon(QString::fromUtf8(d)).isEmpty(), d);
    }
    // An empty result could also come from a failed download; only the zero shows that no request
    // was made.
    QCOMPARE(svc->total(), 0);
    QVERIFY(_favicon_domain_valid(QStringLiteral("kno.wled.ge")));
    QVERIFY(!_favicon_domain_valid(QStringLiteral("Upper.com")));
  }

  void two_fetches_of_one_domain_download_once() {
    QString a, b;
    // The 300 ms answer makes the two fetches overlap. Each thread writes its own string, read
    // only after both are joined.
    std::thread t1([&] { a = _fetch_favicon(QStringLiteral("slow.example")); });
    std::thread t2([&] { b = _fetch_favicon(QStringLiteral("slow.example")); });
    t1.join();
    t2.join();
    QVERIFY(!a.isEmpty());
    QCOMPARE(a, b);
    QCOMPARE(svc->count("slow.example"), 1);
  }

  void batch_fetches_each_domain_once_and_sets_every_label() {
    QLabel l1, l2, l3, failed;
    failed.setText(QStringLiteral("keep"));
    _apply_favicons_async({{&l1, QStringLiteral("discord.com")},
                           {&failed, QStringLiteral("missing.example")},
                           {&l2, QStringLiteral("discord.com")},
                           {&l3, QStringLiteral("discord.com")}});
    // Once the last label has its picture, the other two of the same domain must have theirs, from
    // the single request.
    QTRY_VERIFY_WITH_TIMEOUT(!l3.pixmap(Qt::ReturnByValue).isNull(), 5000);
    for (QLabel* l : {&l1, &l2, &l3}) QCOMPARE(l->pixmap(Qt::ReturnByValue).size(), QSize(22, 22));
    QCOMPARE(svc->count("discord.com"), 1);
    QVERIFY(failed.pixmap(Qt::ReturnByValue).isNull());
    // Setting a pixmap would have replaced the text, so the text shows that the label was left
    // alone.
    QCOMPARE(failed.text(), QStringLiteral("keep"));

    QLabel big;
    // Another size of a domain already on disk: the stored icon is scaled to 40 instead of the
    // default 22.
    _apply_favicons_async({{&big, QStringLiteral("discord.com")}}, 40);
    QTRY_VERIFY_WITH_TIMEOUT(!big.pixmap(Qt::ReturnByValue).isNull(), 5000);
    QCOMPARE(big.pixmap(Qt::ReturnByValue).size(), QSize(40, 40));
    _apply_favicons_async({});
  }

  void batch_with_destroyed_labels_sets_nothing() {
    auto* a = new QLabel;
    auto* b = new QLabel;
    // The labels are deleted before the event loop runs again, so the batch's answer can only come
    // after they are gone.
    _apply_favicons_async({{a, QStringLiteral("slow.example")}, {b, QStringLiteral("slow.example")}});
    delete a;
    delete b;
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(_favicon_path(QStringLiteral("slow.example"))), 5000);
    // The poll (a timer of the application's) has seen the batch end and stopped, which hands
    // the pictures to their decoding; once that has ended, its answer is on its way to the
    // deleted labels, and delivered here without harm.
    const auto polling = [] {
      for (QTimer* t : qApp->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly))
        if (t->isActive()) return true;
      return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!polling(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(_off_gui_running(), 0, 5000);
    QCoreApplication::sendPostedEvents();
  }

  // Quit: the download in flight is given up, the domains after it are skipped, the batch's
  // thread is joined and its labels stay as they were. A later batch runs normally. The end
  // of all background work ends it too, however the program ends.
  void stop_ends_a_batch_under_way_data() {
    QTest::addColumn<bool>("all_background_work");
    QTest::newRow("favicon fetches") << false;
    QTest::newRow("all background work") << true;
  }
  void stop_ends_a_batch_under_way() {
    QFETCH(bool, all_background_work);
    QLabel stalled, after;
    _apply_favicons_async({{&stalled, QStringLiteral("stall.example")}, {&after, QStringLiteral("discord.com")}});
    // Stopping any earlier might find no download in flight and prove nothing.
    QVERIFY(test::wait_until([&] { return svc->count("stall.example") == 1; }, 5000));
    QElapsedTimer clock;
    clock.start();
    if (all_background_work) {
      _stop_off_gui_work();
    } else {
      _stop_favicon_fetches();
    }
    // The fetch allows 10 s: a stop that waited for it takes as long.
    QVERIFY2(clock.elapsed() < test::deadline_below_ms(5000, 10000), qPrintable(QString::number(clock.elapsed())));
    // Checked without waiting: the batch must have ended by the time the stop returns.
    QCOMPARE(_favicon_batches_running(), 0);
    QVERIFY(test::wait_until([&] { return svc->stalled.dropped(); }, 5000));
    QCOMPARE(svc->count("discord.com"), 0);
    QVERIFY(!QFile::exists(_favicon_path(QStringLiteral("stall.example"))));

    QLabel later;
    _apply_favicons_async({{&later, QStringLiteral("discord.com")}});
    QTRY_VERIFY_WITH_TIMEOUT(!later.pixmap(Qt::ReturnByValue).isNull(), 5000);
    // The wait for `later` ran the event loop, so a late answer for the stopped batch would have
    // shown by now. `after` wants the same domain as `later` and still gets nothing.
    QVERIFY(stalled.pixmap(Qt::ReturnByValue).isNull());
    QVERIFY(after.pixmap(Qt::ReturnByValue).isNull());
  }

  void plugin_names_map_to_domains_first_match_wins() {
    QCOMPARE(int(_PLUGIN_FAVICON_MAP.size()), 28);
    const QStringList keywords = {"photoshop", "premiere", "govee", "bambu", "zoom", "discord", "spotify",
                                  "obs", "hue", "philips", "nanoleaf", "wled", "voicemod", "teams",
                                  "meet", "overwatch", "home assistant", "hass", "elgato", "streamlabs",
                                  "twitch", "youtube", "claude", "cursor", "github", "canvas", "vlc",
                                  "openrgb"};
    // The order matters as much as the words, since the first keyword found in a name decides.
    for (int i = 0; i < 28; ++i) QCOMPARE(QString::fromLatin1(_PLUGIN_FAVICON_MAP[i].first), keywords[i]);
    // "OBS Discord Bridge" holds two keywords, and discord (entry 5) comes before obs (entry 7).
    // "Obsidian Notes" matches obs as part of a word, and "HASS" matches whatever its case.
    struct Row {
      const char* name;
      const char* domain;
    } rows[] = {
        {"OBS Discord Bridge", "discord.com"},
        {"Philips Hue Sync", "philips-hue.com"},
        {"Obsidian Notes", "obsproject.com"},
        {"Adobe Premiere Pro", "adobe.com"},
        {"HASS Bridge", "home-assistant.io"},
        {"Weather", ""},
        {"", ""},
    };
    for (const Row& r : rows) QCOMPARE(_plugin_favicon_domain(QString::fromLatin1(r.name)), QString::fromLatin1(r.domain));
    // QCOMPARE treats a null and an empty string as equal, so the rows above cannot tell that no
    // match gives a null one.
    QVERIFY(_plugin_favicon_domain(QString()).isNull());
    QCOMPARE(_PLUGIN_FAVICON_MAP[0].second, _PLUGIN_FAVICON_MAP[1].second);
    QCOMPARE(QString::fromLatin1(_PLUGIN_FAVICON_MAP[16].second), QString::fromLatin1(_PLUGIN_FAVICON_MAP[17].second));
  }
};

// The class is declared in a .cpp file, so its moc output has to be included after it, in the line
// below.
OSTREL_QTEST_MAIN(TestFaviconCache)
#include "test_favicon_cache.moc"
