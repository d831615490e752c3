// The built program started with what a hostile server or file can hand it at every start,
// with no deck action and no user action: it starts, boot-syncs the fake deck, reads the
// plugin catalog, and stays under 400 MB resident (its peak, not just where it ends).
#include "core/paths.h"
#include "support/child_process.h"
#include "support/fake_deck.h"
#include "support/http_fake_server.h"
#include "support/huge_picture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace ostrel;

namespace {

constexpr double kResidentLimitMb = 400.0;

// Arrays nested `levels` deep around `inner`.
std::string nested(int levels, const std::string& inner = std::string()) {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The program's start as the inputs shape it.
struct Start {
  QList<QPair<QString, QString>> settings;
  QStringList env;
};

// What the loopback web serves: the plugin catalog (the maker's and the fallback list).
struct Web {
  std::atomic<int> catalog_requests{0};
  std::string catalog = "[]";
  test::HttpFakeServer server{[this](httplib::Server& s) {
    s.Get(R"(/catalog/.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++catalog_requests;
      res.set_content(catalog, "application/json");
    });
  }};
};

// One input from outside: what it is and how it is put in place before the start.
struct OutsideInput {
  const char* what;
  std::function<void(Web&, Start&)> place;
};

// Every input the one start below meets.
QList<OutsideInput> outside_inputs() {
  return {
      {"a plugin.json nested a million deep in the plugins folder",
       [](Web&, Start&) {
         const QString pkg = PLUGINS_DIR() + "/deep";
         test::write_bytes(pkg + "/main.py", "pass\n");
         test::write_bytes(pkg + "/plugin.json", QByteArray::fromStdString(
             R"({"manifest": 1, "id": "deep", "name": "Deep", "version": "1.0.0", "entry": "main.py", "x": )" +
             nested(1000000) + "}"));
       }},
      {"a plugin catalog nested a million deep, from the maker's address and the fallback list",
       [](Web& web, Start& start) {
         web.catalog = R"({"plugins": )" + nested(1000000, R"({"id": "x"})") + "}";
         start.env << "OSTREL_PLUGIN_CATALOG=" + web.server.url("/catalog/plugins.json")
                   << "OSTREL_PLUGIN_CATALOG_FALLBACK=" + web.server.url("/catalog/fallback.json");
       }},
      {"a 1.5 MB icon declaring 40000 x 40000 pixels on a macro tile",
       [](Web&, Start&) {
         QVERIFY(QDir().mkpath(CONFIG_DIR() + "/icons"));
         QVERIFY(test::write_png_declaring(CONFIG_DIR() + "/icons/huge.png", 40000, 40000));
         test::write_bytes(CONFIG_DIR() + "/macro_config.json",
                           R"({"defaults_seeded": "true", "mac_label_0": "Huge", "mac_icon_0": "huge"})");
       }},
  };
}

// The child's peak resident size in MB (VmHWM), or -1 when it cannot be read.
double peak_resident_mb(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (!line.startsWith("VmHWM:")) continue;
    bool ok = false;
    const double kb = line.mid(6).trimmed().split(' ').value(0).toDouble(&ok);
    return ok ? kb / 1024.0 : -1;
  }
  return -1;
}

}  // namespace

class TestOutsideInputE2E : public QObject {
  Q_OBJECT
 private slots:
  void starts_boot_syncs_and_stays_small() {
    test::TestEnv env;
    test::FakeDeck deck;
    QVERIFY(deck.start());
    Web web;
    Start start;
    // Nothing else leaves the machine: the maker's service and the favicons answer nowhere.
    const QString nowhere = "http://127.0.0.1:9";
    start.settings = {{"setup_complete", "true"},
                      {"selected_port", deck.path()},
                      {"maker_base_url", nowhere},
                      {"favicon_service_base", nowhere}};
    QStringList placed;
    for (const OutsideInput& input : outside_inputs()) {
      input.place(web, start);
      placed << input.what;
    }

    test::AppProcess app;
    QVERIFY(app.start(start.settings, start.env));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(placed.join("; ") + "\n" + app.output()));
    QVERIFY2(deck.wait_for([&] { return web.catalog_requests.load() >= 1; }, 30000), qPrintable(app.output()));
    // A moment for the answers to be read and whatever follows them.
    QTest::qWait(3000);
    QVERIFY2(app.process().running(), qPrintable(app.output()));
    const double peak = peak_resident_mb(app.process().pid());
    qInfo("peak resident %.1f MB with: %s", peak, qPrintable(placed.join("; ")));
    QVERIFY2(peak > 0 && peak < kResidentLimitMb, qPrintable(QString::number(peak)));
    QVERIFY2(app.output().contains("JSON nested deeper than 512 levels"), qPrintable(app.output()));
    QVERIFY2(deck.count("MCSET 0 0 0 FFFFFFFF huge.png;Huge") == 1, qPrintable(deck.line_texts().join("\n")));
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestOutsideInputE2E)
#include "test_outside_input_e2e.moc"
