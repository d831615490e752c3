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
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <vector>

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
  // Macro tiles (label, icon name), from the first slot on.
  QList<QPair<QString, QString>> tiles;
};

// An SVG drawing around `fill_mb` megabytes of blanks, gzipped.
QByteArray svgz_bomb(int fill_mb) {
  return test::gzip_bomb("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\"><!--", fill_mb, "--></svg>");
}

QByteArray svg_with_image(const QByteArray& href) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"32\" "
         "height=\"32\"><image width=\"32\" height=\"32\" xlink:href=\"" + href + "\"/></svg>";
}

// An icon container whose one entry claims 256 x 256 over `inner`.
QByteArray ico_over(const QByteArray& inner) {
  QByteArray out("\x00\x00\x01\x00\x01\x00\x00\x00\x00\x00\x01\x00\x20\x00", 14);
  for (quint32 v : {static_cast<quint32>(inner.size()), quint32(22)})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out + inner;
}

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
       [](Web&, Start& start) {
         QVERIFY(QDir().mkpath(CONFIG_DIR() + "/icons"));
         QVERIFY(test::write_png_declaring(CONFIG_DIR() + "/icons/huge.png", 40000, 40000));
         start.tiles << qMakePair(QStringLiteral("Huge"), QStringLiteral("huge"));
       }},
      {"macro tile icons named .png that are an SVGZ inflating to 1.5 GB, an ICO of 256 x 256 over a 40000 x 40000 "
       "PNG, an SVG with a 40000 x 40000 data: PNG, an SVG naming a pipe, a 16-bit PNG of 5000 x 5000",
       [](Web&, Start& start) {
         const QString icons = CONFIG_DIR() + "/icons/";
         const QString pipe = icons + "pipe";
         QVERIFY(::mkfifo(QFile::encodeName(pipe).constData(), 0600) == 0);
         const QByteArray huge = test::png_declaring(40000, 40000);
         const QList<QPair<QString, QByteArray>> pictures = {
             {"svgz", svgz_bomb(1500)},
             {"ico", ico_over(huge)},
             {"svgdata", svg_with_image("data:image/png;base64," + huge.toBase64())},
             {"svgpipe", svg_with_image(QFile::encodeName(pipe))},
             {"deep", test::png_declaring(5000, 5000, 16, 6)}};
         for (const auto& [name, bytes] : pictures) {
           test::write_bytes(icons + name + ".png", bytes);
           start.tiles << qMakePair(name, name);
         }
       }},
  };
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
    QString tiles = R"({"defaults_seeded": "true")";
    for (int i = 0; i < start.tiles.size(); ++i)
      tiles += QStringLiteral(R"(, "mac_label_%1": "%2", "mac_icon_%1": "%3")").arg(i).arg(start.tiles[i].first, start.tiles[i].second);
    test::write_bytes(CONFIG_DIR() + "/macro_config.json", (tiles + "}").toUtf8());

    test::AppProcess app;
    QElapsedTimer started;
    started.start();
    QVERIFY(app.start(start.settings, start.env));
    QVERIFY2(deck.wait_for_line("READY", 60000), qPrintable(placed.join("; ") + "\n" + app.output()));
    qInfo("boot sync after %.1f s", started.elapsed() / 1000.0);
    QVERIFY2(deck.wait_for([&] { return web.catalog_requests.load() >= 1; }, 30000), qPrintable(app.output()));
    // The catalog's answer judged (its nesting refused) and every picture judged before the
    // peak, a high-water mark, is read.
    QVERIFY2(deck.wait_for([&] { return app.output().contains("JSON nested deeper than 512 levels"); }, 30000),
             qPrintable(app.output()));
    // Every picture that is no plain raster picture, or would take too much to decode, is
    // named as not shown.
    for (const char* name : {"svgz", "ico", "svgdata", "svgpipe", "deep"}) {
      const QString said = QStringLiteral("/icons/%1.png not shown").arg(QLatin1String(name));
      QVERIFY2(deck.wait_for([&] { return app.output().contains(said); }, 10000), qPrintable(said + "\n" + app.output()));
    }
    QVERIFY2(app.process().running(), qPrintable(app.output()));
    const double peak = test::status_mib(app.process().pid(), "VmHWM");
    qInfo("peak resident %.1f MB with: %s", peak, qPrintable(placed.join("; ")));
    QVERIFY2(peak > 0 && peak < kResidentLimitMb, qPrintable(QString::number(peak)));
    QVERIFY2(deck.count("MCSET 0 0 0 FFFFFFFF huge.png;Huge") == 1, qPrintable(deck.line_texts().join("\n")));
    // The window's thread still answers the deck.
    deck.send_line("PING");
    QVERIFY2(deck.wait_for_line("PONG", 10000), qPrintable(app.output()));
    app.stop();
  }
};

OSTREL_QTEST_MAIN(TestOutsideInputE2E)
#include "test_outside_input_e2e.moc"
