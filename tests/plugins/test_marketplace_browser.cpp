// The Discover page on the loopback maker-service fake: the first-party list at once, then the
// remote catalog; the grid's columns and promotional cards; search and category pills; tiles
// and their badges; installs from a tile or a featured card through the real installer into
// the private plugins folder, where the trust gate holds a downloaded package back; and what
// becomes of running workers when the host cleans up or goes.
#include "test_marketplace_browser.h"

#include "core/credential_store.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/settings.h"
#include "plugins/discover_grid.h"
#include "plugins/market_workers.h"
#include "plugins/trust_gate.h"
#include "ui/elided_label.h"
#include "support/animation_states.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/gui_stall_probe.h"
#include "support/huge_picture.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QGraphicsOpacityEffect>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrel;
using test::wait_until;

namespace {

Json entry(const QString& id, const QString& name, Json extra = Json::object()) {
  extra["id"] = to_std(id);
  extra["name"] = to_std(name);
  return extra;
}

// The grid row by row: the number of tiles in a row, or "P<n>" for a promotional card.
QString grid_shape(MarketplaceBrowser* b) {
  QStringList rows;
  for (const auto& row : b->grid()->rows()) {
    if (row.empty()) continue;
    const QVariant p = row.front()->property("mb_promo");
    rows << (p.isValid() ? QStringLiteral("P") + p.toString() : QString::number(row.size()));
  }
  return rows.join(' ');
}

// The page has built what it shows (it builds a slice at a time).
bool built(MarketplaceBrowser* b) {
  return wait_until([&] { return !b->building(); }, 30000);
}

QStringList shown_ids(MarketplaceBrowser* b) {
  QStringList out;
  for (const auto& c : b->cards()) {
    if (c.show) out << c.id;
  }
  return out;
}

QStringList card_ids(MarketplaceBrowser* b) {
  QStringList out;
  for (const auto& c : b->cards()) out << c.id;
  return out;
}

QStringList featured_ids(MarketplaceBrowser* b) {
  QStringList out;
  for (const auto& c : b->featured_cards()) {
    if (c) out << c->property("mb_id").toString();
  }
  return out;
}

QFrame* tile(MarketplaceBrowser* b, const QString& id) {
  for (const auto& c : b->cards()) {
    if (c.id == id) return c.frame;
  }
  return nullptr;
}

QFrame* featured(MarketplaceBrowser* b, const QString& id) {
  for (const auto& c : b->featured_cards()) {
    if (c && c->property("mb_id").toString() == id) return c;
  }
  return nullptr;
}

QString child_text(QWidget* w, const QString& name) {
  auto* l = w ? w->findChild<QLabel*>(name) : nullptr;
  // A name's label may show it shortened: what it stands for is its whole text.
  if (auto* e = qobject_cast<ElidedLabel*>(l)) return e->full_text();
  return l ? l->text() : QString();
}

QFrame* overlay(QWidget* w) { return w->findChild<QFrame*>(QStringLiteral("mbOverlay")); }

struct RecordingHost : MarketplaceHost {
  QList<QPair<QString, bool>> calls;
  void _s5_note_installing(const QString& name, bool on) override { calls << qMakePair(name, on); }
};

// A downloadable package whose plugin.json sits in a top-level folder named after its id.
QByteArray package_zip(const QString& id) {
  Json members = Json::array();
  members.push_back({{"name", to_std(id + "/plugin.json")}, {"text", test::manifest_json(id).toStdString()}});
  members.push_back({{"name", to_std(id + "/main.py")}, {"text", "class P(OstrelPlugin):\n    pass\n"}});
  return test::make_zip(members.dump());
}

// A pointer move with the left button held to a point on the screen, as the window system
// sends it to the widget that took the press.
void drag_to(QWidget* w, const QPoint& global) {
  QMouseEvent ev(QEvent::MouseMove, w->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &ev);
}

// The resource folder beside the sources: the logo the tiles draw without a picture, and no
// first-party packages.
QString resources() { return test::source_dir() + QStringLiteral("/resources"); }

QImage gradient_picture(const QColor& a, const QColor& b, int seed) {
  QImage img(480, 320, QImage::Format_RGB32);
  QPainter p(&img);
  QLinearGradient g(0, 0, 480, 320);
  g.setColorAt(0, a);
  g.setColorAt(1, b);
  p.fillRect(img.rect(), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 5; ++i) {
    p.setBrush(QColor(255, 255, 255, 28 + 10 * i));
    p.drawEllipse(QPointF(60 + ((seed * 97 + i * 131) % 380), 40 + ((seed * 53 + i * 71) % 240)), 30 + 12 * i,
                  30 + 12 * i);
  }
  return img;
}

}  // namespace

void TestMarketplaceBrowser::set_catalog(const Json& entries) {
  maker->set_reply("/api/plugins/catalog", entries.dump());
}

std::unique_ptr<MarketplaceBrowser> TestMarketplaceBrowser::open_page(int width, bool show) {
  auto b = std::make_unique<MarketplaceBrowser>(nullptr, nullptr, [] {});
  b->resize(width, 900);
  if (show) b->show();
  wait_until([&] { return b->fetch_worker() == nullptr && !b->building(); }, 30000);
  QCoreApplication::processEvents();
  return b;
}

void TestMarketplaceBrowser::initTestCase() {
  set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  maker = std::make_unique<test::FakeMakerService>(QDir::homePath() + "/maker");
  QVERIFY2(maker->ok(), qPrintable(maker->error()));
  maker->trust_in_process();
  open_settings()->setValue(MAKER_BASE_URL_KEY, maker->base());
  // The primary location is the maker service fake; the fallback (a public repository
  // otherwise) is switched off so nothing leaves the machine.
  qunsetenv("OSTREL_PLUGIN_CATALOG");
  qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
  _reset_catalog_locations_for_tests();
  files = std::make_unique<test::PackageFileServer>();
}

void TestMarketplaceBrowser::cleanupTestCase() {
  files.reset();
  maker.reset();
  set_credential_store(nullptr);
}

void TestMarketplaceBrowser::init() {
  files->hold = false;
  _reset_paths_for_tests(resources());
  QDir(PLUGINS_DIR()).removeRecursively();
  QDir().mkpath(PLUGINS_DIR());
  _set_bundled_tables_for_tests({}, {}, {}, {});
  _PENDING_UNVERIFIED().clear();
  _reset_plugin_id_claims();
  maker->set_handler("/api/plugins/catalog", {});
  set_catalog(Json::array());
}

void TestMarketplaceBrowser::columns_from_width_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("cols");
  QTest::newRow("343") << 343 << 2;
  QTest::newRow("516") << 516 << 3;
  QTest::newRow("688") << 688 << 4;
  QTest::newRow("1200") << 1200 << 4;
  QTest::newRow("narrower than two") << 200 << 2;
}

void TestMarketplaceBrowser::columns_from_width() {
  QFETCH(int, width);
  QFETCH(int, cols);
  QCOMPARE(MarketplaceBrowser::_grid_columns_for(width), cols);
  Json cat = Json::array();
  for (int i = 0; i < 12; ++i) cat.push_back(entry(QString("p%1").arg(i), QString("Plugin %1").arg(i)));
  set_catalog(cat);
  // Resized after it was shown, as the page is when its host changes size...
  auto b = open_page(900);
  b->resize(width, 900);
  QCoreApplication::processEvents();
  QVERIFY(built(b.get()));
  QCOMPARE(b->grid_cols(), cols);
  QVERIFY(grid_shape(b.get()).startsWith(QString::number(cols) + " "));
  // ...and a filter change keeps the count the page's width gave.
  b->search()->setText("plugin");
  QCOMPARE(b->grid_cols(), cols);
  // Tiles stay square.
  QFrame* t = tile(b.get(), "p0");
  QTRY_COMPARE(t->height(), std::max(118, t->width()));
}

void TestMarketplaceBrowser::promo_placement_data() {
  QTest::addColumn<int>("tiles");
  QTest::addColumn<int>("width");
  QTest::addColumn<QString>("shape");
  QTest::newRow("nine in four columns") << 9 << 688 << "4 4 P0 1";
  QTest::newRow("ten in two columns") << 10 << 343 << "2 2 P0 2 2 P1 2";
  QTest::newRow("eight in four: none left after two rows") << 8 << 688 << "4 4";
  QTest::newRow("fourteen in three: at most two cards") << 14 << 516 << "3 3 P0 3 3 P1 2";
  QTest::newRow("a short list") << 3 << 688 << "3";
}

void TestMarketplaceBrowser::promo_placement() {
  QFETCH(int, tiles);
  QFETCH(int, width);
  QFETCH(QString, shape);
  Json cat = Json::array();
  for (int i = 0; i < tiles; ++i) cat.push_back(entry(QString("p%1").arg(i), QString("Plugin %1").arg(i)));
  set_catalog(cat);
  auto b = open_page(width);
  QCOMPARE(grid_shape(b.get()), shape);
  // The cards open the maker website's two pages.
  for (const auto& p : b->grid_promos()) {
    const int idx = p->property("mb_promo").toInt();
    QVERIFY(p->findChild<QPushButton*>());
    QCOMPARE(p->findChild<QPushButton*>()->text(),
             idx == 0 ? QString("Become a Developer  →") : QString("Have an idea?  ↖"));
  }
  QCOMPARE(MarketplaceBrowser::_promo_url(0), maker->base() + "/developer");
  QCOMPARE(MarketplaceBrowser::_promo_url(1), maker->base() + "/labs");
  // A relayout at the same width rebuilds the cards without keeping stale ones.
  b->_apply_filters();
  QVERIFY(built(b.get()));
  QCOMPARE(grid_shape(b.get()), shape);
}

void TestMarketplaceBrowser::local_list_then_remote_catalog() {
  QTemporaryDir base;
  const QString ex = base.path() + "/Plugin Examples";
  test::write_bytes(ex + "/alpha/plugin.json", test::manifest_json("alpha", "main.py", R"({"name": "Alpha"})"));
  test::write_bytes(ex + "/winonly/plugin.json",
                    test::manifest_json("winonly", "main.py", R"({"name": "Win Only", "platforms": ["windows"]})"));
  test::write_bytes(ex + "/clean/plugin.json", test::manifest_json("clean", "main.py", R"({"name": "Clean"})"));
  test::write_bytes(ex + "/clean/main.py", "print('portable')\n");
  _reset_paths_for_tests(base.path());
  _set_bundled_tables_for_tests({{"alpha", "Media"}}, {"alpha"}, {}, {});

  // The remote catalog waits until the local list has been looked at.
  std::atomic<bool> hold{true};
  Json remote = Json::array();
  remote.push_back(entry("winonly", "Win Only"));                               // twin says windows
  remote.push_back(entry("clean", "Clean Remote"));                             // takes the twin's linux_ok
  remote.push_back(entry("remote1", "Remote One", {{"featured", true}}));
  remote.push_back(entry("remote2", "Remote Two", {{"platforms", Json::array()}}));
  remote.push_back(entry("macos", "Mac Only", {{"platforms", {"macos"}}}));
  const std::string body = remote.dump();
  maker->set_handler("/api/plugins/catalog", [&hold, body](const test::FakeMakerService::Request&) {
    for (int i = 0; i < 3000 && hold; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::make_pair(body, 200);
  });

  MarketplaceBrowser b(nullptr, nullptr, [] {});
  b.resize(700, 900);
  b.show();
  // The local list is there at once, without the Windows-only package, featured first.
  QVERIFY(built(&b));
  QCOMPARE(card_ids(&b), (QStringList{"alpha", "clean"}));
  QCOMPARE(featured_ids(&b), QStringList{"alpha"});
  QVERIFY(b.status()->isHidden());
  QCOMPARE(child_text(tile(&b, "alpha"), "mbName"), QString("Alpha"));

  hold = false;
  QVERIFY(wait_until([&] { return b.fetch_worker() == nullptr; }, 30000));
  QVERIFY(built(&b));
  maker->set_handler("/api/plugins/catalog", {});
  // The remote list replaces the local one entirely.
  QCOMPARE(card_ids(&b), (QStringList{"clean", "remote1", "remote2"}));
  QCOMPARE(featured_ids(&b), QStringList{"remote1"});
  // (A row of three in four columns keeps each tile its column's width: the name may be cut to it.)
  QCOMPARE(tile(&b, "clean")->findChild<ElidedLabel*>("mbName")->full_text(), QString("Clean Remote"));
  QVERIFY(tile(&b, "clean")->findChild<QLabel*>("mbLinux"));
  QVERIFY(!tile(&b, "remote1")->findChild<QLabel*>("mbLinux"));
  QVERIFY(b.status()->isHidden());
  _reset_paths_for_tests(resources());
}

void TestMarketplaceBrowser::failed_or_empty_remote_list() {
  QTemporaryDir base;
  test::write_bytes(base.path() + "/Plugin Examples/alpha/plugin.json", test::manifest_json("alpha"));
  _reset_paths_for_tests(base.path());

  // Every source fails: the error shows in red above the local entries, which stay.
  maker->set_reply("/api/plugins/catalog", "{}", 500);
  maker->set_reply("/dashboard/api/plugin-list.php", R"({"success": false})");
  {
    auto b = open_page(700);
    QCOMPARE(b->status()->text(), QString("Could not reach the plugin catalog.\nCheck your internet connection."));
    QVERIFY(b->status()->isVisible());
    QVERIFY(b->status()->styleSheet().contains(S5_RED_TEXT()));
    QCOMPARE(card_ids(b.get()), QStringList{"alpha"});
    QVERIFY(tile(b.get(), "alpha")->isVisible());
  }
  // An empty remote list replaces the local one: nothing to show and no carousel.
  set_catalog(Json::array());
  {
    auto b = open_page(700);
    QVERIFY(b->cards().empty());
    QVERIFY(b->featured_cards().empty());
    QVERIFY(b->carousel_box()->isHidden());
    QCOMPARE(b->status()->text(), QString("No plugins available yet."));
    QVERIFY(b->status()->styleSheet().contains(S5_GREY));
    QVERIFY(b->status()->isVisible());
  }
  maker->set_reply("/dashboard/api/plugin-list.php", "{}");
  _reset_paths_for_tests(resources());
}

void TestMarketplaceBrowser::search_and_categories() {
  Json cat = Json::array();
  cat.push_back(entry("a", "MIDI Mapper", {{"category", "Media"}, {"plugin_filename", "a"}}));
  cat.push_back(entry("b", "Lights", {{"category", "Smart Home"}, {"description", "Drive lights from Midi notes"}}));
  cat.push_back(entry("c", "Clock", {{"category", "Media"}}));
  cat.push_back(entry("d", "midiBox", {{"category", "Developer"}, {"plugin_filename", "d"}}));
  cat.push_back(entry("e", "No category"));
  cat.push_back(entry("f", "Visualizer", {{"category", "Media & Entertainment Extras"}}));
  set_catalog(cat);
  QDir().mkpath(PLUGINS_DIR() + "/d");
  auto b = open_page(700);

  QStringList pills;
  for (QPushButton* p : b->pills()) pills << p->property("mb_cat").toString();
  QCOMPARE(pills, (QStringList{"All", "Developer", "Media", "Media & Entertainment Extras", "Smart Home"}));
  // The catalog's "&" shows as written (never read as the mark of a shortcut), the pill as
  // wide as the category once the row is laid out.
  QTRY_COMPARE_WITH_TIMEOUT(b->pills()[3]->text(), QString("Media && Entertainment Extras"), 5000);
  QVERIFY(b->pills()[0]->isChecked());
  QVERIFY(b->stats()->text().contains(">6</b> plugins"));
  QVERIFY(b->stats()->text().contains(">1</b> installed"));

  // Name or description, any letter case.
  b->search()->setText("  MiDi ");
  QVERIFY(built(b.get()));
  QCOMPARE(shown_ids(b.get()), (QStringList{"a", "b", "d"}));
  QCOMPARE(grid_shape(b.get()), QString("3"));
  // A category and a query combine; the installed count follows what is shown.
  QTest::mouseClick(b->pills()[2], Qt::LeftButton);
  QVERIFY(built(b.get()));
  QCOMPARE(b->active_cat(), QString("Media"));
  QVERIFY(b->pills()[2]->isChecked());
  QVERIFY(!b->pills()[0]->isChecked());
  QCOMPARE(shown_ids(b.get()), QStringList{"a"});
  QVERIFY(b->stats()->text().contains(">6</b> plugins"));
  QVERIFY(b->stats()->text().contains(">0</b> installed"));
  QVERIFY(!tile(b.get(), "d")->isVisible());
  b->search()->clear();
  QCOMPARE(shown_ids(b.get()), (QStringList{"a", "c"}));
  QTest::mouseClick(b->pills()[1], Qt::LeftButton);
  QCOMPARE(shown_ids(b.get()), QStringList{"d"});
  QVERIFY(b->stats()->text().contains(">1</b> installed"));
}

// A tile is squared to its column's width by the grid that places it. One placed while it was
// hidden (the page closed, or the tile filtered out, while the window changed size) gets its new
// square in the resize its next show delivers: its layout then lies over the whole square, the
// strip with the publisher's name at its foot, not over the size it had when last shown.
void TestMarketplaceBrowser::tiles_squared_as_they_show_lay_out_over_the_square() {
  auto b = open_page(700);
  QWidget column;
  column.resize(400, 800);
  auto* grid = new DiscoverGrid(&column);
  grid->setGeometry(0, 0, 296, 0);
  grid->reset(2);
  QFrame* t = b->_make_tile(entry("sq", "Plugin"), false, grid);
  grid->add_tile(t);
  grid->settle();
  t->show();
  column.show();
  QVERIFY(test::window_exposed(&column));
  QVERIFY(test::at_rest({&column}));
  QCOMPARE(t->size(), QSize(141, 141));
  for (int width : {334, 414, 494, 296}) {
    t->hide();
    grid->resize(width, grid->height());  // the grid places it again while it is hidden
    const int side = grid->tile_side();
    QCOMPARE(t->size(), QSize(side, side));
    t->show();
    QVERIFY(test::at_rest({&column}));
    QCOMPARE(t->size(), QSize(side, side));
    QCOMPARE(t->layout()->geometry(), t->contentsRect());
    auto* strip = t->findChild<QFrame*>("mbStrip");
    QVERIFY(strip);
    QCOMPARE(strip->mapTo(t, QPoint(0, strip->height())).y(), t->height());
  }
}

void TestMarketplaceBrowser::tiles_text_and_badges() {
  struct Cut {
    const char* in;
    int n;
    const char* out;
  };
  for (const Cut& c : {Cut{"ABCDEFGHIJKLMNOPQRST", 16, "ABCDEFGHIJKLMNO…"}, Cut{"Exactly sixteen!", 16, "Exactly sixteen!"},
                       Cut{"Hello world     extra", 16, "Hello world…"}, Cut{"   padded   ", 6, "padded"},
                       Cut{"", 16, ""},
                       // never part of a character: a flag's first half, a letter without its accent
                       Cut{"Radio from Paris\xf0\x9f\x87\xab\xf0\x9f\x87\xb7 live", 18, "Radio from Paris\xe2\x80\xa6"},
                       Cut{"Musique du cafe\xcc\x81 du coin", 16, "Musique du caf\xe2\x80\xa6"}}) {
    QCOMPARE(_trunc(QString::fromUtf8(c.in), c.n), QString::fromUtf8(c.out));
  }

  _set_bundled_tables_for_tests({}, {"first", "second", "third"}, {}, {});
  Json cat = Json::array();
  cat.push_back(entry("soon", "Soon", {{"coming_soon", true}}));
  cat.push_back(entry("inst", "Installed One", {{"plugin_filename", "inst"}, {"author", "Acme"}}));
  cat.push_back(entry("first", "ABCDEFGHIJKLMNOPQRST", {{"is_v2", true}, {"linux_ok", true}}));
  cat.push_back(entry("second", "Second"));
  cat.push_back(entry("third", "Third", {{"description", "What it does"}}));
  cat.push_back(entry("retired", "Retired", {{"plugin_filename", "retired.py"}, {"image", "/nonexistent/pic.png"}}));
  set_catalog(cat);
  QDir().mkpath(PLUGINS_DIR() + "/inst");
  test::write_bytes(PLUGINS_DIR() + "/retired.py", "x = 1\n");
  auto b = open_page(700);

  // Available first, then installed, then coming soon; catalog order within each.
  QCOMPARE(card_ids(b.get()), (QStringList{"first", "second", "third", "inst", "retired", "soon"}));
  // The name cut to 16 characters, and further to the tile's width, the whole name kept.
  auto* first_name = tile(b.get(), "first")->findChild<ElidedLabel*>("mbName");
  QVERIFY(first_name);
  QCOMPARE(first_name->full_text(), QString("ABCDEFGHIJKLMNOPQRST"));
  QVERIFY2(first_name->text().endsWith(QChar(0x2026)) &&
               QString("ABCDEFGHIJKLMNO").startsWith(first_name->text().chopped(1)),
           qPrintable(first_name->text()));
  QCOMPARE(child_text(tile(b.get(), "first"), "mbPublisher"), QString("Ostrel"));
  QCOMPARE(child_text(tile(b.get(), "inst"), "mbPublisher"), QString("Acme"));
  QVERIFY(tile(b.get(), "first")->findChild<QLabel*>("mbV2"));
  QVERIFY(tile(b.get(), "first")->findChild<QLabel*>("mbLinux"));
  QVERIFY(!tile(b.get(), "second")->findChild<QLabel*>("mbV2"));
  QCOMPARE(child_text(tile(b.get(), "first"), "mbState"), QString("NEW UPDATE"));
  QCOMPARE(child_text(tile(b.get(), "second"), "mbState"), QString("NEW UPDATE"));
  QCOMPARE(child_text(tile(b.get(), "third"), "mbState"), QString());
  QCOMPARE(child_text(tile(b.get(), "inst"), "mbState"), QString("INSTALLED"));
  QCOMPARE(tile(b.get(), "inst")->toolTip(), QString("Installed"));
  auto* fx = qobject_cast<QGraphicsOpacityEffect*>(tile(b.get(), "inst")->graphicsEffect());
  QVERIFY(fx);
  QCOMPARE(fx->opacity(), 0.60);
  QCOMPARE(child_text(tile(b.get(), "retired"), "mbState"), QString("INSTALLED"));
  QCOMPARE(tile(b.get(), "soon")->findChild<QLabel*>()->text(), QString("COMING SOON"));
  // A picture that cannot be loaded leaves the logo to draw.
  QVERIFY(!tile(b.get(), "retired")->findChild<_DiscoverHero*>()->has_picture());
  // Installed entries are never featured.
  QCOMPARE(featured_ids(b.get()), (QStringList{"soon", "first", "second", "third"}));

  // Hover swaps the name for the description.
  QFrame* third = tile(b.get(), "third");
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(third, &enter);
  QVERIFY(third->findChild<QLabel*>("mbName")->isHidden());
  QVERIFY(!third->findChild<QLabel*>("mbDesc")->isHidden());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(third, &leave);
  QVERIFY(!third->findChild<QLabel*>("mbName")->isHidden());
  QVERIFY(third->findChild<QLabel*>("mbDesc")->isHidden());

  // Neither an installed nor a coming-soon tile reacts to a press.
  QTest::mousePress(tile(b.get(), "inst"), Qt::LeftButton);
  QTest::mousePress(tile(b.get(), "soon"), Qt::RightButton);
  QVERIFY(b->installing().isEmpty());
  QVERIFY(b->workers().empty());
}

void TestMarketplaceBrowser::install_from_a_tile_reaches_the_gate() {
  const QByteArray zip = package_zip("demo");
  QVERIFY(!zip.isEmpty());
  serve("/pkgs/demo.zip", zip);
  Json cat = Json::array();
  cat.push_back(entry("demo", "Demo", {{"download_url", to_std(url("/pkgs/demo.zip"))}, {"plugin_filename", "demo"},
                                      {"featured", true}}));
  cat.push_back(entry("other", "Other", {{"featured", true}}));
  set_catalog(cat);
  auto b = open_page(700);
  RecordingHost host;
  b->set_host(&host);
  QCOMPARE(featured_ids(b.get()), (QStringList{"demo", "other"}));

  files->hold = true;
  QFrame* t = tile(b.get(), "demo");
  QTest::mousePress(t, Qt::LeftButton);
  QVERIFY(b->installing().contains("demo"));
  QVERIFY(overlay(t)->isVisible());
  QCOMPARE(overlay(t)->geometry(), t->rect());
  QCOMPARE(b->status()->text(), QString("Installing Demo…"));
  QCOMPARE(host.calls, (QList<QPair<QString, bool>>{{"Demo", true}}));
  QCOMPARE(b->workers().size(), size_t(1));
  // A second press starts no second install; its bar starts over.
  auto* bar = t->findChild<QProgressBar*>("mbBar");
  QTRY_VERIFY(bar->value() > 5);
  QTest::mousePress(t, Qt::LeftButton);
  QCOMPARE(bar->value(), 0);
  QCOMPARE(b->workers().size(), size_t(1));
  QCOMPARE(host.calls.size(), 1);
  QTRY_VERIFY(bar->value() > 0 && bar->value() <= 78);

  files->hold = false;
  QVERIFY(wait_until([&] { return !b->installing().contains("demo"); }, 60000));
  QCOMPARE(host.calls, (QList<QPair<QString, bool>>{{"Demo", true}, {"Demo", false}}));
  QVERIFY(b->status()->isHidden());
  // The overlay fades out and the page is rebuilt: the tile reads INSTALLED, the carousel
  // has let the entry go.
  QVERIFY(wait_until([&] { return b->_card("demo") && b->_card("demo")->installed; }, 5000));
  QVERIFY(built(b.get()));
  QCOMPARE(child_text(tile(b.get(), "demo"), "mbState"), QString("INSTALLED"));
  QCOMPARE(featured_ids(b.get()), QStringList{"other"});
  QCOMPARE(card_ids(b.get()), (QStringList{"other", "demo"}));
  QVERIFY(b->dl_tiles().empty());

  // The package waits in the plugins folder for the trust gate, which holds it back.
  const QString dest = PLUGINS_DIR() + "/demo";
  QVERIFY(QFileInfo(dest + "/plugin.json").isFile());
  QVERIFY(!_gate_single_package(dest, nullptr, nullptr));
  QCOMPARE(_PENDING_UNVERIFIED().size(), size_t(1));
  QCOMPARE(_PENDING_UNVERIFIED().front().second.id, QString("demo"));
  QTRY_VERIFY(b->workers().empty());
}

void TestMarketplaceBrowser::failed_install_can_be_retried() {
  serve("/pkgs/bad.zip", package_zip("bad"));
  Json cat = Json::array();
  cat.push_back(entry("bad", "Bad", {{"download_url", to_std(url("/pkgs/bad.zip"))}, {"sha256", std::string(64, '0')}}));
  set_catalog(cat);
  auto b = open_page(700);
  RecordingHost host;
  b->set_host(&host);
  QFrame* t = tile(b.get(), "bad");
  QTest::mousePress(t, Qt::LeftButton);
  QVERIFY(wait_until([&] { return b->installing().isEmpty(); }, 60000));
  QCOMPARE(b->status()->text(),
           QString("Couldn't install Bad — Hash mismatch — the download may be corrupted or tampered with."));
  QVERIFY(b->status()->styleSheet().contains(S5_RED_TEXT()));
  QCOMPARE(host.calls, (QList<QPair<QString, bool>>{{"Bad", true}, {"Bad", false}}));
  QVERIFY(overlay(t)->isHidden());
  QCOMPARE(t->findChild<QProgressBar*>("mbBar")->value(), 0);
  QVERIFY(b->dl_tiles().empty());
  QVERIFY(!QFileInfo::exists(PLUGINS_DIR() + "/bad"));
  // The same tile tries again.
  QTest::mousePress(t, Qt::LeftButton);
  QVERIFY(b->installing().contains("bad"));
  QVERIFY(overlay(t)->isVisible());
  QVERIFY(wait_until([&] { return b->installing().isEmpty(); }, 60000));
}

void TestMarketplaceBrowser::featured_press_installs_and_drag_does_not() {
  Json cat = Json::array();
  for (int i = 0; i < 6; ++i) cat.push_back(entry(QString("f%1").arg(i), QString("F%1").arg(i), {{"featured", true}}));
  set_catalog(cat);
  auto b = open_page(600);
  QScrollBar* sb = b->carousel()->horizontalScrollBar();
  QTRY_VERIFY(sb->maximum() > 400);
  // The arrows show while the carousel can scroll, the left one disabled at the start.
  QVERIFY(b->car_prev()->isVisible() && b->car_next()->isVisible());
  QVERIFY(!b->car_prev()->isEnabled());
  QVERIFY(b->car_next()->isEnabled());
  QCOMPARE(b->car_next()->x(), b->carousel()->width() - 26);
  QTest::mouseClick(b->car_next(), Qt::LeftButton);
  QTRY_COMPARE(sb->value(), MarketplaceBrowser::_CAR_STEP);
  QVERIFY(b->car_prev()->isEnabled());

  // A drag that starts on a card moves the carousel and installs nothing.
  QFrame* c1 = featured(b.get(), "f1");
  const QPoint mid = c1->rect().center();
  const QPoint at = c1->mapToGlobal(mid);
  QTest::mousePress(c1, Qt::LeftButton, {}, mid);
  drag_to(c1, at + QPoint(2, 0));
  QVERIFY(!b->carousel()->moved());
  drag_to(c1, at + QPoint(40, 0));
  QVERIFY(b->carousel()->moved());
  QCOMPARE(sb->value(), MarketplaceBrowser::_CAR_STEP - 40);
  QTest::mouseRelease(c1, Qt::LeftButton, {}, mid + QPoint(40, 0));
  QVERIFY(b->installing().isEmpty());
  QVERIFY(overlay(c1)->isHidden());

  // A press and release without movement installs the card's entry.
  QFrame* c2 = featured(b.get(), "f2");
  QTest::mousePress(c2, Qt::LeftButton, {}, c2->rect().center());
  QTest::mouseRelease(c2, Qt::LeftButton, {}, c2->rect().center());
  QVERIFY(b->installing().contains("f2"));
  QVERIFY(overlay(c2)->isVisible());
  QCOMPARE(b->status()->text(), QString("Installing F2…"));
  // Another button installs at its press.
  QTest::mousePress(featured(b.get(), "f3"), Qt::RightButton);
  QVERIFY(b->installing().contains("f3"));
  // Without a download address both fail, and their cards take presses again.
  QVERIFY(wait_until([&] { return b->installing().isEmpty(); }, 30000));
  QVERIFY(b->status()->text().endsWith("— No download URL available."));
  QVERIFY(overlay(c2)->isHidden());
}

void TestMarketplaceBrowser::cleanup_drops_results_and_quit_ends_workers() {
  serve("/pkgs/one.zip", package_zip("one"));
  serve("/pkgs/two.zip", package_zip("two"));
  Json cat = Json::array();
  cat.push_back(entry("one", "One", {{"download_url", to_std(url("/pkgs/one.zip"))}, {"plugin_filename", "one"}}));
  cat.push_back(entry("two", "Two", {{"download_url", to_std(url("/pkgs/two.zip"))}, {"plugin_filename", "two"}}));
  set_catalog(cat);
  QVERIFY(wait_until([] { return _market_worker_count() == 0; }, 30000));

  // After cleanup the install runs to its end, and its result reaches nobody.
  {
    auto b = open_page(700);
    RecordingHost host;
    b->set_host(&host);
    files->hold = true;
    QTest::mousePress(tile(b.get(), "one"), Qt::LeftButton);
    QCOMPARE(_market_worker_count(), 1);
    b->cleanup();
    files->hold = false;
    // The worker's answers were queued ahead of its deletion, which the count waits for: they
    // have come by now, to nobody.
    QVERIFY(wait_until([] { return _market_worker_count() == 0; }, 60000));
    QVERIFY(QFileInfo(PLUGINS_DIR() + "/one/plugin.json").isFile());
    QVERIFY(b->installing().contains("one"));
    QCOMPARE(b->status()->text(), QString("Installing One…"));
    QCOMPARE(host.calls.size(), 1);
  }

  // The page may go while an install waits on the network; quit still ends that worker.
  {
    auto b = open_page(700);
    files->hold = true;
    QTest::mousePress(tile(b.get(), "two"), Qt::LeftButton);
    QCOMPARE(_market_worker_count(), 1);
    b.reset();
    QCOMPARE(_market_worker_count(), 1);
    QVERIFY(_stop_market_workers(10000));
    files->hold = false;
    QVERIFY(wait_until([] { return _market_worker_count() == 0; }, 10000));
    QVERIFY(!QFileInfo::exists(PLUGINS_DIR() + "/two"));
  }
}

void TestMarketplaceBrowser::intro_replays_on_every_show() {
  Json cat = Json::array();
  for (int i = 0; i < 12; ++i) cat.push_back(entry(QString("p%1").arg(i), QString("P%1").arg(i), {{"featured", i < 2}}));
  set_catalog(cat);
  auto b = open_page(700);
  QVERIFY(wait_until([&] { return b->intro_played(); }, 3000));
  // The carousel's cards and the first eight tiles take part, no more.
  auto animated = [&] {
    QStringList ids;
    for (const auto& c : b->featured_cards()) {
      if (c->findChild<QObject*>("_intro_anims")) ids << "card:" + c->property("mb_id").toString();
    }
    for (const auto& c : b->cards()) {
      if (c.frame->findChild<QObject*>("_intro_anims")) ids << c.id;
    }
    return ids;
  };
  QTRY_COMPARE(animated().size(), 10);
  QVERIFY(!animated().contains("p8"));
  // Where the tile stood when its float began: the place its float returns it to. Its position
  // now would be a point of the float itself, which a late machine catches mid-bounce.
  const auto* float_in =
      qobject_cast<QSequentialAnimationGroup*>(tile(b.get(), "p0")->findChild<QObject*>("_intro_anims"));
  QVERIFY(float_in && float_in->animationCount() == 2);
  const auto* rise = qobject_cast<const QPropertyAnimation*>(float_in->animationAt(1));
  QVERIFY(rise);
  const QPoint home = rise->endValue().toPoint();
  // When the animation is over every widget sits where its layout puts it.
  QTRY_VERIFY_WITH_TIMEOUT(std::all_of(b->cards().begin(), b->cards().end(), [](const auto& c) {
    auto* a = c.frame ? c.frame->template findChild<QAbstractAnimation*>("_intro_anims") : nullptr;
    return !a || a->state() == QAbstractAnimation::Stopped;
  }), 10000);
  QCOMPARE(tile(b.get(), "p0")->pos(), home);

  b->hide();
  QVERIFY(!b->intro_played());
  for (const auto& c : b->cards()) delete c.frame->findChild<QObject*>("_intro_anims");
  b->show();
  QVERIFY(wait_until([&] { return b->intro_played(); }, 3000));
  QTRY_VERIFY(tile(b.get(), "p0")->findChild<QObject*>("_intro_anims"));
}

// A remote entry's picture is fetched from its web address off the window's thread; a path
// it names instead (here a pipe nobody ever writes to, which blocks whoever opens it) is
// never opened, and the window keeps answering throughout.
void TestMarketplaceBrowser::catalog_pictures_never_stop_the_window() {
  QTemporaryDir dir;
  const QByteArray fifo = QFile::encodeName(dir.path() + "/picture.png");
  QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
  // Whoever opens the pipe for reading is held until this side lets go, 2 s later (so that
  // a window that does open it stalls, and the test still ends).
  std::atomic<bool> stop{false}, opened{false};
  std::thread writer([&] {
    while (!stop) {
      const int fd = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        opened = true;
        for (int i = 0; i < 200 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  QImage pic(64, 40, QImage::Format_RGB32);
  pic.fill(QColor("#2a62ff"));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  pic.save(&buf, "PNG");
  // From the catalog's own origin: a picture on another port of its host is refused.
  maker->set_handler("/pics/web.png", [png](const test::FakeMakerService::Request&) {
    return std::make_pair(png.toStdString(), 200);
  });
  Json cat = Json::array();
  cat.push_back(entry("pipe", "Pipe", {{"image", fifo.toStdString()}}));
  cat.push_back(entry("web", "Web", {{"image", to_std(maker->base() + "/pics/web.png")}}));
  set_catalog(cat);

  test::GuiStallProbe probe;
  probe.start();
  auto b = open_page(700);
  auto hero = [&](const char* id) { return tile(b.get(), id)->findChild<_DiscoverHero*>(); };
  QTRY_VERIFY_WITH_TIMEOUT(hero("web")->has_picture(), 15000);
  // Both pictures' reads are over (one that opened the pipe would have ended only when the
  // writer let go), their answers delivered, and the window was measured while it waited.
  QVERIFY(wait_until([&] { return _off_gui_running() == 0 && probe.ticks() > 0; }, 15000));
  QCoreApplication::sendPostedEvents();
  probe.stop();
  stop = true;
  writer.join();
  QVERIFY(!opened);
  QVERIFY(!hero("pipe")->has_picture());
  QVERIFY(probe.ticks() > 0);
  QVERIFY2(probe.longest_ms() < 3000, qPrintable(QString::number(probe.longest_ms())));
}

// A catalog of thousands of entries (a fault or an attack: a real one lists a few dozen) is
// cut at the door, and what is kept is built a slice at a time: the window answers throughout
// and the page ends with one tile per kept entry.
void TestMarketplaceBrowser::long_catalogs_keep_the_window_answering_data() {
  QTest::addColumn<int>("entries");
  QTest::newRow("10,000 entries, 180 KB") << 10000;
  QTest::newRow("900,000 entries, 16 MB") << 900000;
}

void TestMarketplaceBrowser::long_catalogs_keep_the_window_answering() {
  QFETCH(int, entries);
  std::string body = "[";
  body.reserve(size_t(entries) * 19);
  for (int i = 0; i < entries; ++i) body += (i ? ",{\"id\":\"p" : "{\"id\":\"p") + std::to_string(i) + "\"}";
  body += "]";
  // From a plain file server: the maker fake would compress 16 MB of JSON for longer than the
  // fetch waits.
  serve("/big/catalog.json", QByteArray::fromStdString(body));
  body = std::string();
  qputenv("OSTREL_PLUGIN_CATALOG", url("/big/catalog.json").toUtf8());
  _reset_catalog_locations_for_tests();
  struct Restore {
    ~Restore() {
      qunsetenv("OSTREL_PLUGIN_CATALOG");
      _reset_catalog_locations_for_tests();
    }
  } restore;

  test::LogCapture log;
  const bool measured = test::reset_peak_resident();
  const qint64 before = test::peak_resident_kib();
  test::GuiStallProbe probe;
  probe.start();
  MarketplaceBrowser b(nullptr, nullptr, [] {});
  b.resize(700, 900);
  b.show();
  QVERIFY(wait_until([&] { return b.fetch_worker() == nullptr && !b.building(); }, 120000));
  QCoreApplication::sendPostedEvents();
  probe.stop();
  const qint64 grown_mb = (test::peak_resident_kib() - before) / 1024;
  qWarning("longest stall %lld ms (q99 %lld q90 %lld), %d slices, longest slice %.1f ms, most tiles in a slice %d, peak grew by %lld MB", probe.longest_ms(),
           probe.quantile_ms(0.99), probe.quantile_ms(0.9),
           b.tile_slices().figures().slices, b.tile_slices().figures().longest_ms, b.tile_slices().figures().most_in_slice, grown_mb);

  QCOMPARE(int(b.cards().size()), CATALOG_MAX_ENTRIES);
  QCOMPARE(b.cards().front().id, QString("p0"));
  QCOMPARE(b.cards().back().id, QString("p%1").arg(CATALOG_MAX_ENTRIES - 1));
  QVERIFY(std::all_of(b.cards().begin(), b.cards().end(), [](const auto& c) { return c.frame && c.frame->isVisible(); }));
  QVERIFY2(log.contains(QStringLiteral("[CATALOG] the catalog lists more than %1 plugins; the first %1 are read")
                            .arg(CATALOG_MAX_ENTRIES)),
           qPrintable(log.messages().join('\n')));
  // Placed over many turns of the event loop, whatever the machine's speed.
  QVERIFY2(b.tile_slices().figures().slices > 1, qPrintable(QString::number(b.tile_slices().figures().slices)));
  QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
  if (measured) QVERIFY2(grown_mb < 300, qPrintable(QString::number(grown_mb)));
  serve("/big/catalog.json", QByteArray());
}

// A picture is fetched when its tile is on screen, a few at a time; the tiles scrolled past
// unseen fetch nothing.
void TestMarketplaceBrowser::pictures_only_for_tiles_on_screen() {
  QImage pic(64, 40, QImage::Format_RGB32);
  pic.fill(QColor("#2a62ff"));
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  pic.save(&buf, "PNG");
  // Each picture is held until the test lets it go, so that the fetches at once can be counted.
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool release = false;
  QStringList asked;
  const auto serve_picture = [&](const test::FakeMakerService::Request& r) {
    std::unique_lock<std::mutex> l(m);
    asked << QString::fromStdString(r.path);
    most = std::max(most, ++in_flight);
    cv.wait_for(l, std::chrono::seconds(20), [&] { return release; });
    --in_flight;
    return std::make_pair(png.toStdString(), 200);
  };
  constexpr int kEntries = 120;
  Json cat = Json::array();
  for (int i = 0; i < kEntries; ++i) {
    const QString path = QString("/pics/p%1.png").arg(i);
    maker->set_handler(path.toStdString(), serve_picture);
    cat.push_back(entry(QString("p%1").arg(i), QString("Plugin %1").arg(i),
                        {{"version", "1"}, {"image", to_std(maker->base() + path)}}));
  }
  set_catalog(cat);
  CatalogPictures::shared()->reset_for_tests();
  auto b = open_page(700);
  QVERIFY(wait_until([&] {
    std::lock_guard<std::mutex> l(m);
    return in_flight == CatalogPictures::kAtOnce;
  }, 15000));
  // The page's top is on screen: the rest of the 120 tiles asked for nothing yet.
  auto on_screen = [&](const QString& id) {
    QFrame* t = tile(b.get(), id);
    return t && !t->visibleRegion().isEmpty();
  };
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  QVERIFY(wait_until([&] { return CatalogPictures::shared()->running() == 0 && CatalogPictures::shared()->waiting() == 0; },
                     15000));
  QVERIFY(tile(b.get(), "p0")->findChild<_DiscoverHero*>()->has_picture());
  QVERIFY(!on_screen("p100"));
  QVERIFY(!tile(b.get(), "p100")->findChild<_DiscoverHero*>()->has_picture());
  {
    std::lock_guard<std::mutex> l(m);
    QVERIFY2(asked.size() < 40, qPrintable(asked.join(' ')));
    QVERIFY(!asked.contains("/pics/p100.png"));
  }
  // Scrolled to the end: its tiles fetch theirs; those in between that never showed do not.
  QScrollBar* sb = b->page_scroll()->verticalScrollBar();
  sb->setValue(sb->maximum());
  QVERIFY(wait_until([&] { return tile(b.get(), "p119")->findChild<_DiscoverHero*>()->has_picture(); }, 15000));
  {
    std::lock_guard<std::mutex> l(m);
    QVERIFY(asked.contains("/pics/p119.png"));
    QVERIFY2(!asked.contains("/pics/p60.png"), qPrintable(asked.join(' ')));
    QVERIFY2(asked.size() < 80, qPrintable(asked.join(' ')));
    QVERIFY2(most <= CatalogPictures::kAtOnce, qPrintable(QString::number(most)));
  }
  b.reset();
  QVERIFY(wait_until([&] { return CatalogPictures::shared()->running() == 0; }, 15000));
  for (int i = 0; i < kEntries; ++i) maker->set_handler(QString("/pics/p%1.png").arg(i).toStdString(), {});
}

void TestMarketplaceBrowser::screenshots() {
  QTemporaryDir pics;
  const QList<QPair<QColor, QColor>> colours = {
      {QColor("#ff4d14"), QColor("#5a1a8a")}, {QColor("#1f6f3d"), QColor("#0b2a4a")},
      {QColor("#2a62ff"), QColor("#0a0c10")}, {QColor("#bf5af2"), QColor("#ff9f0a")},
      {QColor("#34d35e"), QColor("#14443a")}, {QColor("#ff5247"), QColor("#2c2c2e")}};
  // The catalog's pictures are web addresses, here on the loopback file server.
  QStringList paths;
  for (int i = 0; i < colours.size(); ++i) {
    const QString p = pics.path() + QString("/hero%1.png").arg(i);
    QVERIFY(gradient_picture(colours[i].first, colours[i].second, i).save(p));
    QFile f(p);
    QVERIFY(f.open(QIODevice::ReadOnly));
    serve(QString("/pics/hero%1.png").arg(i).toStdString(), f.readAll());
    paths << url(QString("/pics/hero%1.png").arg(i).toStdString());
  }
  _set_bundled_tables_for_tests({}, {"deck-lights"}, {}, {});
  Json cat = Json::array();
  auto add = [&](const char* id, const char* name, const char* category, const char* desc, int pic, Json extra) {
    extra["category"] = category;
    extra["description"] = desc;
    extra["author"] = "Ostrel Works";
    extra["plugin_filename"] = id;
    if (pic >= 0) extra["image"] = to_std(paths[pic]);
    cat.push_back(entry(id, name, extra));
  };
  add("deck-lights", "Deck Lights", "Smart Home", "Drive room lights from a slider and see their state on the deck.",
      0, {{"featured", true}, {"linux_ok", true}});
  add("stream-kit", "Stream Kit", "Media", "Scene buttons, live timers and chat alerts for streamers.", 1,
      {{"featured", true}, {"is_v2", true}});
  add("focus-timer", "Focus Timer", "Productivity", "A pomodoro timer on the deck screen with a desk-side chime.", 2,
      {{"featured", true}, {"linux_ok", true}});
  add("midi-mapper", "MIDI Mapper", "Developer", "Map sliders to any MIDI control change with curves.", 3,
      {{"linux_ok", true}, {"download_url", to_std(url("/pkgs/midi.zip"))}});
  add("git-status", "Git Status", "Developer", "Branch, dirty state and CI result of the current repository.", -1, {});
  add("meeting-mute", "Meeting Mute", "Meetings", "One mute button for every call application.", 4, {});
  add("weather-plus", "Weather Plus", "Utilities", "Hourly forecast and rain radar for the device screen.", 5,
      {{"is_v2", true}});
  add("game-stats", "Game Stats Overlay Pro", "Gaming", "Frame rate and temperatures while you play.", -1, {});
  add("color-picker", "Colour Picker", "Creative", "Pick a colour anywhere and send it to the deck.", 1, {});
  add("soon-thing", "Something New", "Utilities", "", -1, {{"coming_soon", true}});
  set_catalog(cat);
  QDir().mkpath(PLUGINS_DIR() + "/color-picker");

  const QString dir = QDir(test::build_dir()).filePath("screenshots/plugins");
  QDir().mkpath(dir);
  for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
    _reset_paths_for_tests(resources());
    QDir().mkpath(PLUGINS_DIR() + "/color-picker");
    apply_theme(theme);
    // The settings view's ground: the window's in the dark theme, its own card in the light.
    QWidget backdrop;
    backdrop.setObjectName("backdrop");
    backdrop.setStyleSheet(QString("QWidget#backdrop { background: %1; }").arg(theme == "dark" ? BG : S5_CARD));
    backdrop.setAttribute(Qt::WA_StyledBackground);
    auto* lay = new QVBoxLayout(&backdrop);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* b = new MarketplaceBrowser(nullptr, &backdrop, [] {});
    lay->addWidget(b);
    backdrop.resize(760, 1240);
    backdrop.show();
    QVERIFY(wait_until([&] { return b->fetch_worker() == nullptr; }, 30000));
    QVERIFY(built(b));
    QVERIFY(wait_until([&] { return b->intro_played(); }, 3000));
    QVERIFY(wait_until(
        [&] {
          return std::all_of(b->cards().begin(), b->cards().end(), [](const auto& c) {
            auto* a = c.frame ? c.frame->template findChild<QAbstractAnimation*>("_intro_anims") : nullptr;
            return !a || a->state() == QAbstractAnimation::Stopped;
          });
        },
        10000));
    QCOMPARE(b->grid_cols(), 4);
    QCOMPARE(grid_shape(b), QString("4 4 P0 2"));
    QVERIFY(backdrop.grab().save(QDir(dir).filePath(QString("discover-%1.png").arg(theme))));
    // Hovering a tile and a running install, as the user sees them.
    QFrame* t = tile(b, "git-status");
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(t, &enter);
    files->hold = true;
    b->_tile_install("midi-mapper");
    // The hover's lift and the bar's run to where the download waits are over.
    QVERIFY(wait_until([&] { return !test::animating(&backdrop); }, 15000));
    QVERIFY(backdrop.grab().save(QDir(dir).filePath(QString("discover-%1-installing.png").arg(theme))));
    b->cleanup();
    files->hold = false;
    QVERIFY(wait_until([] { return _market_worker_count() == 0; }, 30000));
  }
  apply_theme("dark");
  _reset_paths_for_tests(resources());
}

OSTREL_QTEST_MAIN(TestMarketplaceBrowser)
