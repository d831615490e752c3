// Which feeds run for what the deck shows: the start and stop orders of widget and page
// changes, the quick-access page, leaving the MULTI page, the teardown and quit sets, the
// sender's gate, and the view signals of a real reader on the fake deck.
#include "device/reader_fixture.h"
#include "feeds/feed_dispatcher.h"
#include "support/test_env.h"

#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

using namespace ostrel;

namespace {

// Writes what it is told into a shared log: "start TIME<-MULTI", "stop TIME",
// "left SPOTIFY->SETTINGS w=", "shutdown TIME", "reader TIME".
class RecordingFeed : public DeviceFeed {
 public:
  RecordingFeed(QString name, QStringList* log) : _name(std::move(name)), _log(log) {}
  void start(const ViewChange& c) override { *_log << QStringLiteral("start %1<-%2").arg(_name, c.previous); }
  void stop() override { *_log << QStringLiteral("stop %1").arg(_name); }
  void left(const ViewChange& c) override {
    *_log << QStringLiteral("left %1->%2 w=%3").arg(_name, c.current, c.active_widget);
  }
  void shutdown() override { *_log << QStringLiteral("shutdown %1").arg(_name); }
  void reader_started(const std::shared_ptr<CDCReader>&) override { *_log << QStringLiteral("reader %1").arg(_name); }

 private:
  QString _name;
  QStringList* _log;
};

class ThrowingFeed : public DeviceFeed {
 public:
  void start(const ViewChange&) override { throw std::runtime_error("feed start broke"); }
  void stop() override { throw std::runtime_error("feed stop broke"); }
};

// Every widget and page the deck knows, added in a scrambled order: the visit order is the
// deck's, not the order of joining. TIME and the STATS page follow the reader.
struct DispatchRig {
  QStringList log;
  std::shared_ptr<CDCReader> reader;
  FeedDispatcher d{[this] { return reader; }};
  std::vector<std::unique_ptr<RecordingFeed>> feeds;
  DispatchRig() {
    for (const char* w : {"PRINTER", "TIME", "CUSTOM", "SPOTIFY", "WEATHER", "OBS", "STATS", "SMARTHOME", "STOCKS"}) {
      feeds.push_back(std::make_unique<RecordingFeed>(w, &log));
      FeedOptions o;
      o.stops_with_reader = QLatin1String(w) == QLatin1String("TIME");
      d.add_widget_feed(w, feeds.back().get(), o);
    }
    for (const char* p : {"SPOTIFY", "OBSMODE", "STATS"}) {
      feeds.push_back(std::make_unique<RecordingFeed>(QStringLiteral("p") + p, &log));
      FeedOptions o;
      o.stops_with_reader = QLatin1String(p) == QLatin1String("STATS");
      d.add_page_feed(p, feeds.back().get(), o);
    }
  }
  QStringList take() {
    QStringList out = log;
    log.clear();
    return out;
  }
};

const QStringList kBuiltinStops = {"stop TIME",    "stop WEATHER", "stop STOCKS",    "stop STATS",
                                   "stop SPOTIFY", "stop OBS",     "stop SMARTHOME", "stop PRINTER"};

}  // namespace

class TestFeedDispatcher : public QObject {
  Q_OBJECT
 private slots:
  void widget_changes_data() {
    QTest::addColumn<QStringList>("widgets");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("active");
    QTest::newRow("the same widget twice restarts it")
        << QStringList{"TIME", "TIME"} << QStringList{"start TIME<-", "start TIME<-TIME"} << "TIME";
    QTest::newRow("forward: the old stops first")
        << QStringList{"TIME", "WEATHER"} << QStringList{"start TIME<-", "left TIME->WEATHER w=WEATHER", "start WEATHER<-TIME"}
        << "WEATHER";
    QTest::newRow("backward: the deck's order holds")
        << QStringList{"PRINTER", "STOCKS"}
        << QStringList{"start PRINTER<-", "start STOCKS<-PRINTER", "left PRINTER->STOCKS w=STOCKS"} << "STOCKS";
    QTest::newRow("an unknown widget only stops")
        << QStringList{"TIME", "CLOCK2"} << QStringList{"start TIME<-", "left TIME->CLOCK2 w=CLOCK2"} << "CLOCK2";
    QTest::newRow("the custom widget comes first")
        << QStringList{"CUSTOM", "CUSTOM", "SPOTIFY"}
        << QStringList{"start CUSTOM<-", "start CUSTOM<-CUSTOM", "left CUSTOM->SPOTIFY w=SPOTIFY", "start SPOTIFY<-CUSTOM"}
        << "SPOTIFY";
    QTest::newRow("text with commas is a name like any other")
        << QStringList{"TIME,2"} << QStringList{} << "TIME,2";
  }
  void widget_changes() {
    QFETCH(QStringList, widgets);
    QFETCH(QStringList, expected);
    QFETCH(QString, active);
    DispatchRig r;
    for (const QString& w : widgets) r.d._on_widget_changed(w);
    QCOMPARE(r.take(), expected);
    QCOMPARE(r.d.active_widget(), active);
  }

  // A settings change restarts only the feed of the widget on show, and only that one.
  void a_settings_restart_reaches_only_the_widget_shown() {
    DispatchRig r;
    r.d._on_screen_changed("MULTI");
    r.d._on_widget_changed("STOCKS");
    r.take();
    QVERIFY(!r.d.restart_widget_feed("WEATHER"));
    QVERIFY(!r.d.restart_widget_feed(""));
    QVERIFY(r.take().isEmpty());
    QVERIFY(r.d.restart_widget_feed("STOCKS"));
    QCOMPARE(r.take(), QStringList{"start STOCKS<-STOCKS"});
    QCOMPARE(r.d.active_widget(), QString("STOCKS"));
    r.d._on_screen_changed("QA");
    r.take();
    QVERIFY(!r.d.restart_widget_feed("STOCKS"));
    QVERIFY(r.take().isEmpty());
  }

  void the_quick_access_page_stops_everything() {
    DispatchRig r;
    r.d._on_screen_changed("MULTI");
    r.d._on_widget_changed("CUSTOM");
    r.take();
    r.d._on_screen_changed("QA");
    QCOMPARE(r.take(), kBuiltinStops + QStringList({"stop pSTATS", "stop pOBSMODE", "stop pSPOTIFY", "stop CUSTOM"}));
    QCOMPARE(r.d.active_widget(), QString());
    QCOMPARE(r.d.active_screen(), QString("QA"));
    // The custom widget is ended only when it was the one shown.
    r.d._on_widget_changed("TIME");
    r.take();
    r.d._on_screen_changed("QA");
    QCOMPARE(r.take(), kBuiltinStops + QStringList({"stop pSTATS", "stop pOBSMODE", "stop pSPOTIFY"}));
  }

  void leaving_the_multi_page() {
    DispatchRig r;
    r.d._on_screen_changed("MULTI");
    r.d._on_widget_changed("TIME");
    r.take();
    r.d._on_screen_changed("MULTI");  // again: nothing stops, the widget stays
    QCOMPARE(r.take(), QStringList());
    QCOMPARE(r.d.active_widget(), QString("TIME"));

    r.d._on_screen_changed("STATS");
    QCOMPARE(r.take(), kBuiltinStops + QStringList({"start pSTATS<-MULTI"}));
    QCOMPARE(r.d.active_widget(), QString());

    r.d._on_screen_changed("OBSMODE");
    QCOMPARE(r.take(), QStringList({"left pSTATS->OBSMODE w=", "start pOBSMODE<-STATS"}));
    r.d._on_screen_changed("MULTI");
    r.d._on_widget_changed("CUSTOM");
    r.take();
    r.d._on_screen_changed("SPOTIFY");
    QCOMPARE(r.take(), kBuiltinStops + QStringList({"stop CUSTOM", "start pSPOTIFY<-MULTI"}));
  }

  // The page feed learns where the deck went and which widget shows, so now playing can stay
  // on for the SETTINGS page or the SPOTIFY widget.
  void a_page_feed_hears_where_the_deck_went() {
    DispatchRig r;
    r.d._on_screen_changed("SPOTIFY");
    r.d._on_screen_changed("SETTINGS");
    r.d._on_screen_changed("SPOTIFY");
    r.d._on_screen_changed("MULTI");
    QCOMPARE(r.take(), QStringList({"start pSPOTIFY<-", "left pSPOTIFY->SETTINGS w=", "start pSPOTIFY<-SETTINGS",
                                    "left pSPOTIFY->MULTI w="}));
  }

  void teardown_and_quit() {
    DispatchRig r;
    RecordingFeed both("both", &r.log);  // one feed for a widget and a page: told once
    FeedOptions o;
    o.stops_with_reader = true;
    r.d.add_widget_feed("NOWPLAYING", &both, o);
    r.d.add_page_feed("NOWPLAYING", &both, o);
    r.d.readers_stopping();
    QCOMPARE(r.take(), QStringList({"stop TIME", "stop both", "stop pSTATS"}));
    r.d.quitting();
    QStringList quit = r.take();
    QCOMPARE(quit.size(), 13);
    QCOMPARE(quit.first(), QString("shutdown TIME"));
    QCOMPARE(quit.last(), QString("shutdown CUSTOM"));
    QCOMPARE(quit.count("shutdown both"), 1);
    QVERIFY(quit.indexOf("shutdown PRINTER") < quit.indexOf("shutdown both"));  // later joiners after the deck's own
    QVERIFY(quit.indexOf("shutdown both") < quit.indexOf("shutdown pSTATS"));

    r.d.remove_feed(&both);
    r.d._on_widget_changed("NOWPLAYING");
    QCOMPARE(r.take(), QStringList());
  }

  // A feed that fails does not keep the others from starting or stopping.
  void a_failing_feed_is_contained() {
    DispatchRig r;
    ThrowingFeed bad;
    r.d.add_widget_feed("CUSTOM", &bad);  // visited right after the recording one, before TIME
    r.d._on_widget_changed("CUSTOM");
    r.d._on_widget_changed("TIME");
    QCOMPARE(r.take(), QStringList({"start CUSTOM<-", "left CUSTOM->TIME w=TIME", "start TIME<-CUSTOM"}));
    QCOMPARE(r.d.active_widget(), QString("TIME"));
  }

  // A sender writes only while its view shows and a reader exists.
  void the_senders_gate() {
    test::ConnectedReader c;
    QVERIFY(c.open());
    DispatchRig r;
    QVERIFY(!r.d.send_widget_line("TIME", "MULTITIME=no reader"));
    r.reader = std::shared_ptr<CDCReader>(c.reader.get(), [](CDCReader*) {});
    QVERIFY(!r.d.send_widget_line("TIME", "MULTITIME=not shown"));
    QVERIFY(!r.d.widget_shown("TIME"));
    r.d._on_widget_changed("TIME");
    QVERIFY(r.d.widget_shown("TIME"));
    QVERIFY(!r.d.widget_shown("WEATHER"));
    QVERIFY(r.d.send_widget_line("TIME", "MULTITIME=shown"));
    QVERIFY(!r.d.send_page_line("STATS", "STATSPAGE=not shown"));
    r.d._on_screen_changed("STATS");
    QVERIFY(r.d.page_shown("STATS"));
    QVERIFY(r.d.send_page_line("STATS", "STATSPAGE=shown"));
    QVERIFY(c.deck.wait_for_line("STATSPAGE=shown", 3000));
    const QStringList lines = c.deck.line_texts();
    QVERIFY(lines.contains("MULTITIME=shown"));
    QVERIFY(!lines.filter("not shown").size() && !lines.filter("no reader").size());
  }

  // Each new reader's view lines reach the dispatcher (queued, in order) and its feeds.
  void a_readers_view_lines() {
    test::ConnectedReader c;
    QVERIFY(c.open());
    DispatchRig r;
    std::shared_ptr<CDCReader> reader(c.reader.get(), [](CDCReader*) {});
    r.reader = reader;
    r.d.reader_started(reader);
    QCOMPARE(r.take().size(), 12);  // each feed once
    c.deck.send_line("STATE,PAGE,MULTI");
    c.deck.send_line("  STATE,WIDGET,WEATHER  ");
    c.deck.send_line("STATE,QA,1");
    QVERIFY(test::wait_until([&] { return r.log.size() >= 12; }, 5000));
    QCOMPARE(r.log.size(), 12);
    QCOMPARE(r.log.first(), QString("start WEATHER<-"));
    QCOMPARE(r.log.mid(1, 8), kBuiltinStops);
    QCOMPARE(r.d.active_widget(), QString());
    QCOMPARE(r.d.active_screen(), QString("QA"));
  }

  // The meter poller reads the page from its own thread while the GUI thread replaces it.
  void the_page_is_read_whole_from_another_thread() {
    DispatchRig r;
    const QStringList pages = {"MULTI", "A-RATHER-LONG-PAGE-NAME-THAT-NEEDS-ITS-OWN-BUFFER", "QA", "STATS", ""};
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, reads{0};
    std::thread reader([&] {
      while (!stop.load()) {
        if (!pages.contains(r.d.active_screen())) ++torn;
        ++reads;
      }
    });
    for (int i = 0; i < 20000; ++i) r.d._on_screen_changed(pages[i % 4]);
    stop = true;
    reader.join();
    QCOMPARE(torn.load(), 0);
    QVERIFY(reads.load() > 0);
  }
};

OSTREL_QTEST_MAIN(TestFeedDispatcher)
#include "test_feed_dispatcher.moc"
