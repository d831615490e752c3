// The built program meets a plugin catalog of thousands of entries (one of 16 MB among them)
// at start, with the fake deck on its port: the catalog is cut at its door, its Discover page
// is built a slice at a time, and throughout the deck's clock is answered as soon as the deck
// shows it; the program's memory stays small.
#include "support/huge_picture.h"
#include "support/child_process.h"
#include "support/deadline.h"
#include "support/fake_deck.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QFile>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <string>

using namespace ostrel;

namespace {

constexpr double kResidentLimitMb = 400.0;

// A catalog of the smallest entries that still count: an id each, nothing more.
std::string catalog_of(int entries) {
  std::string body = "[";
  body.reserve(size_t(entries) * 18);
  for (int i = 0; i < entries; ++i) body += (i ? ",{\"id\":\"p" : "{\"id\":\"p") + std::to_string(i) + "\"}";
  return body + "]";
}

}  // namespace

class TestCatalogDoorE2E : public QObject {
  Q_OBJECT
 private slots:
  void the_deck_is_answered_while_a_long_catalog_builds_data() {
    QTest::addColumn<int>("entries");
    QTest::newRow("10,000 entries, 180 KB") << 10000;
    QTest::newRow("900,000 entries, 16 MB") << 900000;
  }

  void the_deck_is_answered_while_a_long_catalog_builds() {
    QFETCH(int, entries);
    test::TestEnv env;
    test::FakeDeck deck;
    QVERIFY(deck.start());
    const std::string catalog = catalog_of(entries);
    std::atomic<int> asked{0};
    // Served as it is (a JSON type would be compressed for longer than the fetch waits).
    test::HttpFakeServer web([&](httplib::Server& s) {
      s.Get("/catalog.json", [&](const httplib::Request&, httplib::Response& res) {
        ++asked;
        res.set_content(catalog, "application/octet-stream");
      });
    });
    const QString nowhere = "http://127.0.0.1:9";
    test::AppProcess app;
    QVERIFY(app.start({{"setup_complete", "true"},
                       {"selected_port", deck.path()},
                       {"maker_base_url", nowhere},
                       {"favicon_service_base", nowhere}},
                      {"OSTREL_PLUGIN_CATALOG=" + web.url("/catalog.json"), "OSTREL_PLUGIN_CATALOG_FALLBACK="}));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(app.output()));
    const QString cut = QStringLiteral("[CATALOG] the catalog lists more than 500 plugins; the first 500 are read");
    QVERIFY2(deck.wait_for([&] { return app.output().contains(cut); }, 60000), qPrintable(app.output()));

    // The deck shows its clock, then its quick-access page, again and again while the page
    // builds what it kept: each time the clock's line comes as soon as the window's thread
    // takes the deck's line (a window held by the build answered after half a minute).
    const QString built = QStringLiteral("[MARKET] 500 of 500 plugins shown");
    int rounds = 0;
    double slowest = 0;
    bool built_seen = false;
    while (!built_seen) {
      built_seen = app.output().contains(built);
      const int from = deck.lines().size();
      const double asked_at = test::FakeDeck::now();
      deck.send_line("STATE,WIDGET,TIME");
      const bool answered = deck.wait_for(
          [&] {
            const auto lines = deck.lines();
            for (int k = from; k < lines.size(); ++k) {
              if (!lines[k].text.startsWith("MULTITIME=")) continue;
              slowest = std::max(slowest, lines[k].t - asked_at);
              return true;
            }
            return false;
          },
          test::deadline_ms(3000));
      QVERIFY2(answered, qPrintable(QString("round %1\n").arg(rounds) + app.output()));
      deck.send_line("STATE,PAGE,QA");
      ++rounds;
      QVERIFY2(rounds < 2000, qPrintable(app.output()));
    }
    qInfo("%d rounds of the clock while the page was built, the slowest answered after %.0f ms", rounds, slowest * 1000);
    QVERIFY(rounds > 1);
    QVERIFY2(app.process().running(), qPrintable(app.output()));
    const double peak = test::status_mib(app.process().pid(), "VmHWM");
    qInfo("peak resident %.1f MB", peak);
    QVERIFY2(peak > 0 && peak < kResidentLimitMb, qPrintable(QString::number(peak)));
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestCatalogDoorE2E)
#include "test_catalog_door_e2e.moc"
