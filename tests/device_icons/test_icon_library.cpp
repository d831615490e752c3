// The icon library, the Icons8 search and the icon packs: against loopback HTTPS servers
// (the image service answering HEAD and GET from a file tree, the pack manifest and
// archives), a drive folder standing in for the deck's volume and the fake deck for the
// storage command.
#include "../device/reader_fixture.h"
#include "core/archive_caps.h"
#include "core/icon_files.h"
#include "core/icon_ref.h"
#include "core/paths.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_packs.h"
#include "device_icons/icon_thumbs.h"
#include "device_icons/icons8_search.h"
#include "modal_driver.h"
#include "support/timers_due.h"
#include "support/contrast_kit.h"
#include "support/gui_stall_probe.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QtTest>
#include <QDirIterator>
#include <QLoggingCategory>
#include <QPainter>
#include <QTimer>

#include <zip.h>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QByteArray png_bytes(QColor color, int size = 64) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(color);
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

QString write_png(const QString& dir, const QString& file, QColor color = Qt::darkCyan) {
  QDir().mkpath(dir);
  const QString path = QDir(dir).filePath(file);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(png_bytes(color, 32));
  return path;
}

QByteArray make_zip(const QList<QPair<QString, QByteArray>>& members, bool stored = false) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  std::vector<QByteArray> keep;
  for (const auto& [name, data] : members) {
    keep.push_back(data);
    zip_source_t* s = zip_source_buffer(z, keep.back().constData(), keep.back().size(), 0);
    const zip_int64_t at = zip_file_add(z, name.toUtf8().constData(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    if (stored) zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
  }
  zip_source_keep(src);
  zip_close(z);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  QByteArray out(int(size), Qt::Uninitialized);
  zip_source_read(src, out.data(), size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

QStringList files_under(const QString& root) {
  QStringList out;
  QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) out << QDir(root).relativeFilePath(it.next());
  out.sort();
  return out;
}

// The image service: a set of "<style>/<slug>" that exist; every request is recorded.
struct ImageService {
  std::mutex m;
  std::set<std::string> present;
  QStringList probes;  // "HEAD /ios/480/wifi.png"
  HttpsFakeServer srv{[this](httplib::Server& s) {
    s.Get("/([a-z0-9-]+)/480/([^/]+)\\.png", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lk(m);
      probes << QString::fromStdString(req.method + " " + req.path);
      if (!present.count(req.matches[1].str() + "/" + req.matches[2].str())) {
        res.status = 404;
        return;
      }
      const QByteArray body = png_bytes(QColor(10, 132, 255), 480);
      res.set_content(body.toStdString(), "image/png");
    });
  }};
  void add(const QString& style, const QStringList& slugs) {
    std::lock_guard<std::mutex> lk(m);
    for (const QString& s : slugs) present.insert((style + "/" + s).toStdString());
  }
  QStringList taken() {
    std::lock_guard<std::mutex> lk(m);
    return probes;
  }
};

class FolderDrive : public DeckDriveAccess {
 public:
  explicit FolderDrive(QString r) : root(std::move(r)) {}
  std::optional<QString> find() override {
    if (!mounted) return std::nullopt;
    return root;
  }
  bool eject(const QString& r) override {
    ++ejects;
    return r == root;
  }
  QString root;
  std::atomic<bool> mounted{true};
  std::atomic<int> ejects{0};
};

// A file nobody may remove while this lives, not even root (the immutable attribute), as a
// file on a locked or failing disk is. `held` is false where the file system or the process
// cannot set it.
struct UndeletableFile {
  QByteArray path;
  bool held = false;
  explicit UndeletableFile(const QString& p) : path(QFile::encodeName(p)) { held = set(true); }
  ~UndeletableFile() {
    if (held) set(false);
  }
  bool set(bool on) {
#ifndef __linux__
    (void)on;
    return false;
#else
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
#endif
  }
};

}  // namespace

namespace {

// The deck control a sync is given, recording what it was asked to do with the readers.
struct RecordingControl {
  QStringList calls;
  IconDeviceControl dev;
  RecordingControl() {
    dev.stop_readers = [this](bool notify) { calls << (notify ? "stop notify" : "stop quiet"); };
    dev.start_device_monitoring = [this] { calls << "start"; };
  }
  RecordingControl(const RecordingControl&) = delete;
  RecordingControl& operator=(const RecordingControl&) = delete;
};

}  // namespace

class TestIconLibrary : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> _env;
  std::unique_ptr<QTemporaryDir> _base;
  std::unique_ptr<QSettings> _settings;

  QString res_icons() const { return ICONS_DIR(); }

  void trust(const QString& ca) {
    qputenv("SSL_CERT_FILE", ca.toUtf8());
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(conf);
  }

  IconBrowserDialog* library(IconDeviceControl dev = {}, IconManagerDialog::ReaderSource rs = {}) {
    auto* dlg = new IconBrowserDialog(_settings.get(), std::move(dev), std::move(rs));
    dlg->_offer_eject_ms = 10;
    dlg->_restart_monitoring_ms = 30;
    dlg->_stop_readers_ms = 10;
    dlg->_sync_poll_ms = 10;
    return dlg;
  }
  static bool loaded(IconBrowserDialog* d) {
    return wait_until([d] { return !d->_pending && !d->loading(); }, 5000);
  }
  static QStringList visible_cards(IconBrowserDialog* d) {
    QStringList out;
    for (auto& [name, card] : d->_card_order)
      if (!card->isHidden()) out << name;
    return out;
  }

 private slots:
  void initTestCase() {
    _load_icon_fonts();
    QLoggingCategory::setFilterRules("qt.network.ssl.warning=false");
  }
  void init() {
    _env = std::make_unique<TestEnv>();
    _base = std::make_unique<QTemporaryDir>();
    _reset_paths_for_tests(_base->path());
    _settings = std::make_unique<QSettings>(QDir(_base->path()).filePath("s.ini"), QSettings::IniFormat);
  }
  void cleanup() {
    _set_deck_drive_access(nullptr);
    _settings.reset();
    _reset_paths_for_tests();
    _base.reset();
    _env.reset();
  }

  // ---- Icons8 ----

  void slug_variations_data() {
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("slugs");
    QTest::newRow("one word") << "Spotify"
                              << QStringList{"spotify", "spotify-logo", "spotify-new", "spotify-app", "spotify-alt",
                                             "spotify-2", "spotify-square", "spotify-circle", "spotify-1", "spotify-sign",
                                             "spotify-symbol", "spotify-icon", "spotify-filled", "spotify-outline",
                                             "spotify-rounded", "spotifys"};
    QTest::newRow("several words with and")
        << "rock and roll"
        << QStringList{"rock-and-roll", "rockandroll", "rock-and-roll-logo", "rock-and-roll-new", "rock-and-roll-app",
                       "rock-and-roll-alt", "roll-and-rock", "rock-roll", "rock-and-roll-2", "rock-and-roll-square",
                       "rock-and-roll-circle", "rock-and-roll-1"};
    QTest::newRow("blank") << "   " << QStringList{};
  }
  void slug_variations() {
    QFETCH(QString, query);
    QFETCH(QStringList, slugs);
    QCOMPARE(_icons8_slug_variations(query), slugs);
  }
  void slug_variation_edges() {
    QCOMPARE(_icons8_slug_variations("tools").last(), QString("tool"));
    const QStringList two = _icons8_slug_variations("Play  Pause");
    QCOMPARE(two.first(), QString("play--pause"));
    QVERIFY(two.contains("play-pause"));
    const QStringList s = _icons8_slug_variations("s");
    QCOMPARE(s.size(), 15);  // its singular form is empty
  }

  // Probes go out one by one in the variations' order, style by style; hits come in batches
  // of 6 and the search stops at the 42nd.
  void search_worker_probes() {
    ImageService svc;
    trust(svc.srv.ca_cert());
    const QStringList slugs = _icons8_slug_variations("spotify");
    svc.add("ios", {"spotify-new", "spotify-square"});
    {
      _Icons8SearchWorker w("Spotify", "ios", svc.srv.base());
      QSignalSpy parts(&w, &_Icons8SearchWorker::partial);
      QSignalSpy done(&w, qOverload<const Icons8Hits&>(&_Icons8SearchWorker::finished));
      w.start();
      QVERIFY(done.wait(ostrel::test::deadline_ms(20000)));
      QStringList expect;
      for (const QString& slug : slugs) expect << "HEAD /ios/480/" + slug + ".png";
      QCOMPARE(svc.taken(), expect);
      const auto hits = done.first().first().value<Icons8Hits>();
      QCOMPARE(hits.size(), 2);
      QCOMPARE(hits[0].slug, QString("spotify-new"));
      QCOMPARE(hits[0].style, QString("ios"));
      QCOMPARE(hits[0].url, svc.srv.url("/ios/480/spotify-new.png"));
      QCOMPARE(parts.size(), 1);  // the unfinished batch, before finished
      w.wait();
    }
    // 50 possible hits over all styles: 42 taken in 7 batches, no probe after the 42nd.
    svc.add("color", slugs);
    svc.add("ios-filled", slugs);
    svc.add("ios", slugs);
    svc.add("fluency", {"spotify", "spotify-logo"});
    {
      std::lock_guard<std::mutex> lk(svc.m);
      svc.probes.clear();
    }
    _Icons8SearchWorker w("spotify", "all", svc.srv.base());
    QSignalSpy parts(&w, &_Icons8SearchWorker::partial);
    QSignalSpy done(&w, qOverload<const Icons8Hits&>(&_Icons8SearchWorker::finished));
    w.start();
    QVERIFY(done.wait(ostrel::test::deadline_ms(30000)));
    w.wait();
    QCOMPARE(done.first().first().value<Icons8Hits>().size(), 42);
    QCOMPARE(parts.size(), 7);
    for (const auto& p : parts) QCOMPARE(p.first().value<Icons8Hits>().size(), 6);
    QCOMPARE(svc.taken().size(), 42);
    QCOMPARE(svc.taken().last(), QString("HEAD /ios/480/spotify-sign.png"));
  }

  // Typing is debounced into one search; hits become cards with thumbnails; a click stores
  // the hit as a 32x32 device icon, replacing one of the same slug.
  void search_popup_and_download() {
    ImageService svc;
    trust(svc.srv.ca_cert());
    svc.add("ios", {"camera", "camera-2", "wi-fi"});
    _settings->setValue("icons8_base_url", svc.srv.base());
    auto* pop = new _Icons8Popup(_settings.get());
    pop->show();
    QCOMPARE(pop->_status->text(), QString("Type to search Icons8"));
    pop->_style->setCurrentIndex(3);  // Outline ("ios"); an empty query searches nothing
    QCOMPARE(pop->_workers.size(), 0);
    QTest::keyClicks(pop->_query, "cam");
    // Nothing searched yet: the typing waits to go on.
    QVERIFY(pop->_debounce_timer->isActive());
    QCOMPARE(pop->_workers.size(), 0);
    QTest::keyClicks(pop->_query, "era");
    QTRY_COMPARE_WITH_TIMEOUT(pop->_status->text(), QString("2 found — click to save"), 15000);
    QTRY_VERIFY(pop->_active == nullptr);
    QCOMPARE(pop->_workers.size(), 1);
    for (const QString& p : svc.taken())
      if (p.startsWith("HEAD")) QVERIFY2(p.contains("/camera"), qPrintable(p));
    QCOMPARE(pop->_cards.size(), 2);
    QTRY_VERIFY(!pop->_cards[0]->findChild<QLabel*>("i8Image")->pixmap(Qt::ReturnByValue).isNull());

    QTest::mousePress(pop->_cards[1], Qt::RightButton);  // any button downloads
    QCOMPARE(pop->_status->text(), QString("Downloading camera-2.png..."));
    QTRY_COMPARE(pop->_status->text(), QString("Saved: camera-2.png"));
    QCOMPARE(QImage(QDir(res_icons()).filePath("camera-2.png")).size(), QSize(32, 32));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("camera-2.png.tmp")));

    // Nothing found, and a failed download.
    pop->_query->setText("zebra");
    QTRY_COMPARE_WITH_TIMEOUT(pop->_status->text(), QString("No icons found. Try different keywords."), 15000);
    pop->_download(svc.srv.url("/ios/480/missing.png"), "missing");
    QTRY_VERIFY(pop->_status->text().startsWith("Download failed: "));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("missing.png")));

    // A folder holding as many icons as the library reads: a new one is not saved, and the
    // popup says why; the same name again replaces its file as ever.
    const int held = QDir(res_icons()).entryList({"*.png"}, QDir::Files).size();
    for (int i = held; i < int(kMaxLibraryIcons); ++i) {
      QFile f(QDir(res_icons()).filePath(QString("filler%1.png").arg(i)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    pop->_download(svc.srv.url("/ios/480/camera.png"), "camera");
    QTRY_VERIFY(pop->_status->text().startsWith("Not saved: the icon folder "));
    QVERIFY2(pop->_status->text().contains("already holds 10,000 icons"), qPrintable(pop->_status->text()));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("camera.png")));
    pop->_download(svc.srv.url("/ios/480/camera-2.png"), "camera-2");
    QTRY_COMPARE(pop->_status->text(), QString("Saved: camera-2.png"));
    delete pop;
  }

  // ---- icon packs ----

  void plugin_prefixes() {
    QCOMPARE(PluginIconPrefix("obs_tools"), QString("obs_"));
    QCOMPARE(PluginIconPrefix("spotify"), QString("spotify_"));
    QCOMPARE(PluginIconPrefix("../x"), QString("x_"));
    QCOMPARE(PluginIconPrefix("..\\.._y"), QString());
  }

  void packs_install_and_remove() {
    const QByteArray obs_zip = make_zip({{"icons/a/play.png", png_bytes(Qt::green)}, {"readme.txt", "hello"}});
    const QByteArray twin_zip = make_zip({{"a/play.png", png_bytes(Qt::red)}, {"b/play.png", png_bytes(Qt::blue)}});
    // A hostile pack: members that climb out, with either separator, and an id that does.
    const QByteArray evil_zip = make_zip({{"../../x.png", png_bytes(Qt::red)},
                                          {"..\\..\\y.png", png_bytes(Qt::red)},
                                          {"/abs/z.png", png_bytes(Qt::red)}});
    std::mutex m;
    std::string manifest;
    HttpsFakeServer srv([&](httplib::Server& s) {
      s.Get("/packs.json", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lk(m);
        res.set_content(manifest, "application/json");
      });
      s.Get("/obs.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(obs_zip.toStdString(), "application/zip");
      });
      s.Get("/twin.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(twin_zip.toStdString(), "application/zip");
      });
      s.Get("/evil.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(evil_zip.toStdString(), "application/zip");
      });
    });
    trust(srv.ca_cert());
    auto set_manifest = [&](const QString& text) {
      std::lock_guard<std::mutex> lk(m);
      manifest = text.toStdString();
    };
    _settings->setValue("icon_packs_manifest_url", srv.url("/packs.json"));
    set_manifest(QString("[\n"
"      {\"id\":\"obs\",\"name\":\"OBS Tools\",\"description\":\"Scene icons\",\"icon_count\":12,\"size_bytes\":20480,\n"
"       \"version\":\"1.0\",\"download_url\":\"%1\",\"plugin_id\":\"obs_tools\"},\n"
"      {\"id\":\"twin\",\"name\":\"Twins\",\"icon_count\":2,\"version\":\"2\",\"download_url\":\"%2\"},\n"
"      {\"id\":\"evil\",\"name\":\"Evil\",\"version\":\"1\",\"download_url\":\"%3\",\"plugin_id\":\"../x\"},\n"
"      {\"id\":\"plain\",\"name\":\"Plain http\",\"version\":\"1\",\"download_url\":\"http://127.0.0.1:9/p.zip\"}\n"
"    ]").arg(srv.url("/obs.zip"), srv.url("/twin.zip"), srv.url("/evil.zip")));

    QTemporaryDir outside;
    const QString icons_root = QFileInfo(res_icons()).absolutePath();
    const QStringList before = files_under(icons_root);
    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    QTRY_COMPARE(pop->_cards.size(), 4);
    QCOMPARE(pop->_status->text(), QString());
    auto card_button = [&](int i, const char* name) { return pop->_cards[i]->findChild<QPushButton*>(name); };
    QVERIFY(pop->_cards[0]->findChildren<QLabel*>().size() >= 3);
    bool details_ok = false;
    for (QLabel* l : pop->_cards[0]->findChildren<QLabel*>())
      if (l->text() == QString("Scene icons  •  12 icons  •  20 KB")) details_ok = true;
    QVERIFY(details_ok);

    card_button(0, "packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("installed_icon_packs").toMap().value("obs").toString(), QString("1.0"), 15000);
    QCOMPARE(_settings->value("icon_pack_files").toMap().value("obs").toStringList(), QStringList{"obs_play.png"});
    QCOMPARE(QDir(res_icons()).entryList(QDir::Files), QStringList{"obs_play.png"});
    QTRY_COMPARE(pop->_cards.size(), 4);
    QTRY_VERIFY(card_button(0, "packRemove"));

    card_button(1, "packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("icon_pack_files").toMap().value("twin").toStringList(),
                              (QStringList{"play.png", "play.png"}), 15000);
    QCOMPARE(QImage(QDir(res_icons()).filePath("play.png")).pixelColor(1, 1), QColor(Qt::blue));  // the later member

    QTRY_VERIFY(card_button(2, "packDownload"));
    card_button(2, "packDownload")->click();
    QTRY_VERIFY_WITH_TIMEOUT(_settings->value("icon_pack_files").toMap().contains("evil"), 15000);
    QCOMPARE(_settings->value("icon_pack_files").toMap().value("evil").toStringList(),
             (QStringList{"x_x.png", "x_y.png", "x_z.png"}));
    QStringList after = files_under(icons_root);
    for (const QString& f : before) after.removeAll(f);
    QCOMPARE(after, (QStringList{"icons/obs_play.png", "icons/play.png", "icons/x_x.png", "icons/x_y.png", "icons/x_z.png",
                                 "s.ini"}));
    QVERIFY(files_under(outside.path()).isEmpty());

    QTRY_VERIFY(card_button(2, "packRemove"));  // the list was reloaded
    card_button(3, "packDownload")->click();
    QTRY_COMPARE(pop->_status->text(), QString("Failed: only https addresses are fetched"));
    QVERIFY(!_settings->value("installed_icon_packs").toMap().contains("plain"));

    // Removing the twins counts the one file once; a removed pack is offered again.
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    card_button(1, "packRemove")->click();
    QCOMPARE(driver.boxes, QStringList{"Remove: Remove 2 icons?"});
    // Told under the reloaded list (its "Loading..." may come and go between two looks).
    QTRY_COMPARE(pop->_status->text(), QString("Removed 1 icons"));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("play.png")));
    QVERIFY(!_settings->value("icon_pack_files").toMap().contains("twin"));
    QVERIFY(!_settings->value("installed_icon_packs").toMap().contains("twin"));
    QTRY_VERIFY(card_button(1, "packDownload"));

    // A newer version in the manifest offers the download again.
    set_manifest(QString("[{\"id\":\"obs\",\"name\":\"OBS Tools\",\"version\":\"1.1\",\"download_url\":\"%1\"}]").arg(srv.url("/obs.zip")));
    pop->_load();
    QTRY_COMPARE(pop->_cards.size(), 1);
    QVERIFY(card_button(0, "packDownload"));

    // A manifest that is an object is no packs; a broken one says so.
    set_manifest("{\"packs\":[]}");
    pop->_load();
    QTRY_COMPARE(pop->_status->text(), QString("No packs available"));
    QCOMPARE(pop->_cards.size(), 0);
    set_manifest("[");
    pop->_load();
    QTRY_VERIFY(pop->_status->text().startsWith("Error: "));
    delete pop;
  }

  // Two reloads of the pack list under way (one install after another): the earlier one's
  // answer, late, neither replaces the later list nor wipes a failure told meanwhile.
  void packs_reload_answered_late() {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0;
    bool release_first = false;
    HttpsFakeServer srv([&](httplib::Server& s) {
      s.Get("/packs.json", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock<std::mutex> lk(m);
        const int n = ++asked;
        cv.notify_all();
        if (n == 2) {  // the first reload, held until the later one has been shown
          cv.wait(lk, [&] { return release_first; });
          res.set_content("[{\"id\":\"old\",\"name\":\"Old list\",\"version\":\"1\",\"download_url\":\"http://127.0.0.1:9/o.zip\"}]",
                          "application/json");
          return;
        }
        res.set_content("[{\"id\":\"new\",\"name\":\"New list\",\"version\":\"1\",\"download_url\":\"http://127.0.0.1:9/n.zip\"},"
                        "{\"id\":\"two\",\"name\":\"Second\",\"version\":\"1\",\"download_url\":\"http://127.0.0.1:9/t.zip\"}]",
                        "application/json");
      });
    });
    trust(srv.ca_cert());
    _settings->setValue("icon_packs_manifest_url", srv.url("/packs.json"));
    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    QTRY_COMPARE(pop->_cards.size(), 2);
    pop->_load();  // held by the server
    QTRY_VERIFY([&] { std::lock_guard<std::mutex> lk(m); return asked == 2; }());
    pop->_load();
    QTRY_COMPARE(pop->_status->text(), QString());
    QTRY_COMPARE(pop->_cards.size(), 2);
    QTRY_VERIFY(pop->_cards[0]->findChild<QPushButton*>("packDownload"));
    // A download refused meanwhile, then the late answer.
    pop->_cards[0]->findChild<QPushButton*>("packDownload")->click();
    QTRY_COMPARE(pop->_status->text(), QString("Failed: only https addresses are fetched"));
    {
      std::lock_guard<std::mutex> lk(m);
      release_first = true;
    }
    cv.notify_all();
    QTRY_VERIFY([&] {
      for (QThread* w : pop->_workers)
        if (w && w->isRunning()) return false;
      return true;
    }());
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(pop->_cards.size(), 2);
    QCOMPARE(pop->_cards[0]->property("pack_id").toString(), QString("new"));
    QCOMPARE(pop->_status->text(), QString("Failed: only https addresses are fetched"));
    delete pop;
  }

  // A pack whose icons carry names the user's icons already have (in either folder, in any
  // letter case): nothing of the user's is replaced; the pack's icons get names of their own
  // and it says so. An update replaces only what the pack itself wrote; removing the pack
  // removes only its own files as it wrote them (not one replaced since, nor one recorded by
  // an install that kept no digests).
  void pack_never_takes_what_it_did_not_write() {
    const QByteArray v1 = make_zip({{"play.png", png_bytes(Qt::green)}, {"stop.png", png_bytes(Qt::green)},
                                    {"next.png", png_bytes(Qt::green)}});
    const QByteArray v2 = make_zip({{"play.png", png_bytes(Qt::blue)}, {"stop.png", png_bytes(Qt::blue)},
                                    {"next.png", png_bytes(Qt::blue)}});
    std::atomic<int> version{1};
    HttpsFakeServer srv([&](httplib::Server& s) {
      s.Get("/packs.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(QString("[{\"id\":\"media\",\"name\":\"Media\",\"version\":\"%1\",\"download_url\":\"https://127.0.0.1:%2/media.zip\"}]")
                            .arg(version.load())
                            .arg(srv.port)
                            .toStdString(),
                        "application/json");
      });
      s.Get("/media.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content((version == 1 ? v1 : v2).toStdString(), "application/zip");
      });
    });
    trust(srv.ca_cert());
    _settings->setValue("icon_packs_manifest_url", srv.url("/packs.json"));
    const auto bytes_of = [](const QString& path) {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    };
    write_png(res_icons(), "play.png", Qt::red);        // the user's own, beside the program
    write_png(USER_ICONS_DIR(), "Stop.png", Qt::red);  // the user's own, other case
    const QByteArray my_play = bytes_of(QDir(res_icons()).filePath("play.png"));
    const QByteArray my_stop = bytes_of(QDir(USER_ICONS_DIR()).filePath("Stop.png"));

    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    QTRY_COMPARE(pop->_cards.size(), 1);
    pop->_cards[0]->findChild<QPushButton*>("packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("installed_icon_packs").toMap().value("media").toString(), QString("1"), 15000);
    const QStringList listed = _settings->value("icon_pack_files").toMap().value("media").toStringList();
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()), (QSet<QString>{"play_2.png", "stop_2.png", "next.png"}));
    QCOMPARE(bytes_of(QDir(res_icons()).filePath("play.png")), my_play);
    QCOMPARE(bytes_of(QDir(USER_ICONS_DIR()).filePath("Stop.png")), my_stop);
    QCOMPARE(QImage(QDir(res_icons()).filePath("play_2.png")).pixelColor(1, 1), QColor(Qt::green));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("stop.png")));
    QTRY_COMPARE(pop->_status->text(), QString("Installed 3 icons! 2 renamed: the names were taken"));
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packRemove"));
    QCOMPARE(pop->_status->text(), QString("Installed 3 icons! 2 renamed: the names were taken"));

    // Version 2 replaces the pack's own files in place.
    version = 2;
    pop->_load();
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packDownload"));
    pop->_cards[0]->findChild<QPushButton*>("packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("installed_icon_packs").toMap().value("media").toString(), QString("2"), 15000);
    const QStringList listed2 = _settings->value("icon_pack_files").toMap().value("media").toStringList();
    QCOMPARE(QSet<QString>(listed2.begin(), listed2.end()), (QSet<QString>{"play_2.png", "stop_2.png", "next.png"}));
    QCOMPARE(QImage(QDir(res_icons()).filePath("play_2.png")).pixelColor(1, 1), QColor(Qt::blue));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("play_3.png")));
    QCOMPARE(bytes_of(QDir(res_icons()).filePath("play.png")), my_play);

    // The user replaces one of the pack's icons with a picture of their own, then removes
    // the pack: that one stays, with everything else of the user's.
    QFile::remove(QDir(res_icons()).filePath("next.png"));
    write_png(res_icons(), "next.png", Qt::yellow);
    const QByteArray my_next = bytes_of(QDir(res_icons()).filePath("next.png"));
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packRemove"));
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    pop->_cards[0]->findChild<QPushButton*>("packRemove")->click();
    QTRY_COMPARE(pop->_status->text(), QString("Removed 2 icons, kept 1 it did not install"));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("play_2.png")));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("stop_2.png")));
    QCOMPARE(bytes_of(QDir(res_icons()).filePath("next.png")), my_next);
    QCOMPARE(bytes_of(QDir(res_icons()).filePath("play.png")), my_play);
    QCOMPARE(bytes_of(QDir(USER_ICONS_DIR()).filePath("Stop.png")), my_stop);
    QVERIFY(!_settings->value("icon_pack_digests").toMap().contains("media"));
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packDownload"));
    QCOMPARE(pop->_status->text(), QString("Removed 2 icons, kept 1 it did not install"));

    // A pack recorded by an install that kept no digests: its names are not known to be its
    // own, and nothing is removed.
    _settings->setValue("installed_icon_packs", QVariantMap{{"media", "2"}});
    _settings->setValue("icon_pack_files", QVariantMap{{"media", QStringList{"play.png"}}});
    pop->_load();
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packRemove"));
    driver.expect_box(QMessageBox::Yes);
    pop->_cards[0]->findChild<QPushButton*>("packRemove")->click();
    QTRY_COMPARE(pop->_status->text(), QString("Removed 0 icons, kept 1 it did not install"));
    QCOMPARE(bytes_of(QDir(res_icons()).filePath("play.png")), my_play);
    delete pop;
  }

  // A new version of a pack that no longer has some of its icons: they leave the icons folder
  // with the update (else every version would leave its own behind, untracked, for good),
  // except one the user has replaced with a picture of their own.
  void pack_update_leaves_no_old_icons() {
    const QByteArray v1 = make_zip({{"play.png", png_bytes(Qt::green)}, {"stop.png", png_bytes(Qt::green)},
                                    {"next.png", png_bytes(Qt::green)}});
    const QByteArray v2 = make_zip({{"play.png", png_bytes(Qt::blue)}});
    std::atomic<int> version{1};
    HttpsFakeServer srv([&](httplib::Server& s) {
      s.Get("/packs.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(QString("[{\"id\":\"media\",\"name\":\"Media\",\"version\":\"%1\",\"download_url\":\"https://127.0.0.1:%2/media.zip\"}]")
                            .arg(version.load())
                            .arg(srv.port)
                            .toStdString(),
                        "application/json");
      });
      s.Get("/media.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content((version == 1 ? v1 : v2).toStdString(), "application/zip");
      });
    });
    trust(srv.ca_cert());
    _settings->setValue("icon_packs_manifest_url", srv.url("/packs.json"));
    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    QTRY_COMPARE(pop->_cards.size(), 1);
    pop->_cards[0]->findChild<QPushButton*>("packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("installed_icon_packs").toMap().value("media").toString(), QString("1"), 15000);
    QCOMPARE(QDir(res_icons()).entryList(QDir::Files), (QStringList{"next.png", "play.png", "stop.png"}));
    // The user's own picture in place of one of the pack's.
    QFile::remove(QDir(res_icons()).filePath("next.png"));
    write_png(res_icons(), "next.png", Qt::yellow);

    // The list the install reloads says version 1 installed; only then is version 2 offered.
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packRemove"));
    version = 2;
    pop->_load();
    QTRY_VERIFY(pop->_cards.size() == 1 && pop->_cards[0]->findChild<QPushButton*>("packDownload"));
    pop->_cards[0]->findChild<QPushButton*>("packDownload")->click();
    QTRY_COMPARE_WITH_TIMEOUT(_settings->value("installed_icon_packs").toMap().value("media").toString(), QString("2"), 15000);
    QCOMPARE(_settings->value("icon_pack_files").toMap().value("media").toStringList(), QStringList{"play.png"});
    QTRY_COMPARE(QDir(res_icons()).entryList(QDir::Files), (QStringList{"next.png", "play.png"}));
    QCOMPARE(QImage(QDir(res_icons()).filePath("play.png")).pixelColor(1, 1), QColor(Qt::blue));
    QCOMPARE(QImage(QDir(res_icons()).filePath("next.png")).pixelColor(1, 1), QColor(Qt::yellow));
    delete pop;
  }

  // An archive over a cap, a body that is no archive and a member that does not read back
  // are refused; nothing is written, and nothing of the pack is left in the icons folder
  // (the unpacked size and the member count are checked before anything is written).
  void pack_download_refusals() {
    QList<QPair<QString, QByteArray>> crowd;
    for (int i = 0; i <= kArchiveMembersMax; ++i) crowd << qMakePair(QString("i%1.png").arg(i), QByteArray("x"));
    const QByteArray crowded = make_zip(crowd);
    const QByteArray bomb = make_zip({{"first.png", png_bytes(Qt::red)}, {"second.png", png_bytes(Qt::blue)},
                                      {"huge.png", QByteArray(int(kArchiveUnpackedMax) + 1024, '\0')}});
    QByteArray broken = make_zip({{"good.png", png_bytes(Qt::red)}, {"bad.png", "PNG-DATA-THAT-GETS-FLIPPED"}}, true);
    const int at = broken.indexOf("THAT-GETS");
    QVERIFY(at > 0);
    broken[at] = 'X';  // the stored bytes no longer match their checksum
    QMap<QString, QByteArray> bodies{{"/huge.zip", QByteArray(int(kMaxIconPackBytes) + 1024, 'x')},
                                     {"/junk.zip", "<html>not found</html>"},
                                     {"/crowded.zip", crowded},
                                     {"/bomb.zip", bomb},
                                     {"/broken.zip", broken},
                                     {"/deep.zip", make_zip({{QString("d/").repeated(33) + "x.png", png_bytes(Qt::red)}})}};
    HttpsFakeServer srv([&bodies](httplib::Server& s) {
      s.Get("/([a-z]+)\\.zip", [&bodies](const httplib::Request& req, httplib::Response& res) {
        res.set_content(bodies.value(QString::fromStdString(req.path)).toStdString(), "application/zip");
      });
    });
    trust(srv.ca_cert());
    write_png(res_icons(), "good.png", Qt::green);  // the user's own, which a failed pack must not take
    const QByteArray mine = [&] {
      QFile f(QDir(res_icons()).filePath("good.png"));
      f.open(QIODevice::ReadOnly);
      return f.readAll();
    }();
    for (const auto& [path, text] : {std::pair<QString, QString>{"/huge.zip", "the pack is larger than 32 MB"},
                                     std::pair<QString, QString>{"/junk.zip", "not a ZIP archive"},
                                     std::pair<QString, QString>{"/crowded.zip", "the pack holds more than 10000 files"},
                                     std::pair<QString, QString>{"/bomb.zip", "the pack unpacks to more than 64 MB"},
                                     std::pair<QString, QString>{"/broken.zip", "cannot read bad.png"},
                                     std::pair<QString, QString>{"/deep.zip", "the pack holds a path deeper than 32 folders"}}) {
      _IconPackDownloadWorker w(srv.url(path), res_icons());
      QSignalSpy err(&w, &_IconPackDownloadWorker::error);
      QSignalSpy done(&w, qOverload<int, const QStringList&>(&_IconPackDownloadWorker::finished));
      w.start();
      QVERIFY(w.wait(ostrel::test::deadline_ms(60000)));
      QCOMPARE(err.size(), 1);
      QCOMPARE(err.first().first().toString(), text);
      QCOMPARE(done.size(), 0);
      QCOMPARE(QDir(res_icons()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
               QStringList{"good.png"});
      QFile f(QDir(res_icons()).filePath("good.png"));
      QVERIFY(f.open(QIODevice::ReadOnly));
      QCOMPARE(f.readAll(), mine);
    }

    // A pack of two icons into a folder with room for one: all of it or none.
    bodies.insert("/two.zip", make_zip({{"one.png", png_bytes(Qt::red)}, {"two.png", png_bytes(Qt::blue)}}));
    for (int i = 1; i + 1 < int(kMaxLibraryIcons); ++i) {
      QFile f(QDir(res_icons()).filePath(QString("filler%1.png").arg(i)));
      QVERIFY(f.open(QIODevice::WriteOnly));
    }
    _IconPackDownloadWorker w(srv.url("/two.zip"), res_icons());
    QSignalSpy err(&w, &_IconPackDownloadWorker::error);
    w.start();
    QVERIFY(w.wait(ostrel::test::deadline_ms(60000)));
    QCOMPARE(err.size(), 1);
    QVERIFY2(err.first().first().toString().contains("already holds 9,999 icons"), qPrintable(err.first().first().toString()));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("one.png")) && !QFile::exists(QDir(res_icons()).filePath("two.png")));
    QCOMPARE(QDir(res_icons()).entryList({"*.png"}, QDir::Files).size(), int(kMaxLibraryIcons) - 1);
  }

  // ---- the library ----

  void library_grid_filter_delete() {
    for (int i = 0; i < 57; ++i) write_png(res_icons(), QString("icon%1.png").arg(i, 2, 10, QChar('0')));
    write_png(res_icons(), "Spotify.png");
    write_png(USER_ICONS_DIR(), "spotlight.png");
    write_png(res_icons(), "shared.png", Qt::red);
    write_png(USER_ICONS_DIR(), "Shared.png", Qt::green);  // hides the resource icon
    IconBrowserDialog* lib = library();
    QCOMPARE(lib->_count_label->text(), QString("25/60"));
    QTRY_VERIFY(lib->_count_label->text() != "25/60");
    QCOMPARE(lib->_count_label->text(), QString("50/60"));
    QVERIFY(loaded(lib));
    QCOMPARE(lib->_count_label->text(), QString("60 icons"));
    int r, c, rs, cs;
    lib->_grid->getItemPosition(lib->_grid->indexOf(lib->_card_order[8].second), &r, &c, &rs, &cs);
    QCOMPARE(QPoint(r, c), QPoint(1, 0));

    QTest::keyClicks(lib->_filter, "PNG");
    QCOMPARE(visible_cards(lib).size(), 60);
    lib->_filter->setText("spot");
    QCOMPARE(visible_cards(lib), (QStringList{"Spotify.png", "spotlight.png"}));
    lib->_filter->clear();

    // Three selected (one a user icon hiding a resource icon): all three files go.
    QTest::mousePress(lib->_my_cards["Spotify.png"], Qt::LeftButton);
    QTest::mousePress(lib->_my_cards["spotlight.png"], Qt::RightButton);
    QTest::mousePress(lib->_my_cards["Shared.png"], Qt::LeftButton);
    QCOMPARE(lib->_status->text(), QString("3 selected"));
    QVERIFY(lib->_delete_btn->isVisible() || !lib->_delete_btn->isHidden());
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    QTest::mouseClick(lib->_delete_btn, Qt::LeftButton);
    QCOMPARE(driver.boxes, QStringList{"Delete: Delete 3 icons?"});
    QCOMPARE(lib->_status->text(), QString("Deleted 3"));
    QCOMPARE(lib->_count_label->text(), QString("57 icons"));
    QVERIFY(!QFile::exists(QDir(res_icons()).filePath("Spotify.png")));
    QVERIFY(!QFile::exists(QDir(USER_ICONS_DIR()).filePath("spotlight.png")));
    QVERIFY(!QFile::exists(QDir(USER_ICONS_DIR()).filePath("Shared.png")));
    QVERIFY(QFile::exists(QDir(res_icons()).filePath("shared.png")));
    lib->_refresh_grid();
    QVERIFY(loaded(lib));
    QCOMPARE(lib->_my_cards["shared.png"]->property("fpath").toString(), QDir(res_icons()).filePath("shared.png"));
    delete lib;
  }

  // A library of thousands of icons (packs unpack hundreds at a time): the grid fills a batch
  // a turn and is let go a slice at a time when it is built again, and the window answers.
  void a_large_library_keeps_the_window_answering() {
    constexpr int kIcons = 4000;
    for (int i = 0; i < kIcons; ++i) write_png(res_icons(), QString("bulk%1.png").arg(i, 4, 10, QChar('0')));
    IconBrowserDialog* lib = library();
    lib->show();
    QVERIFY(wait_until([&] { return !lib->_pending && !lib->loading(); }, 120000));
    test::GuiStallProbe probe;
    probe.start();
    lib->_grid_slices.reset_figures();
    lib->_demolition.reset_figures();
    lib->_refresh_grid();
    QVERIFY(wait_until([&] { return !lib->_pending && !lib->loading(); }, 120000));
    probe.stop();
    QCOMPARE(lib->_count_label->text(), QString("%1 icons").arg(kIcons));
    QCOMPARE(static_cast<int>(lib->_card_order.size()), kIcons);
    QCOMPARE(lib->findChildren<QFrame*>("libCard").size(), kIcons);
    int r, c, rs, cs;
    lib->_grid->getItemPosition(lib->_grid->indexOf(lib->_card_order[kIcons - 1].second), &r, &c, &rs, &cs);
    QCOMPARE(QPoint(r, c), QPoint((kIcons - 1) / 8, (kIcons - 1) % 8));
    qInfo("longest stall %lld ms", probe.longest_ms());
    // A batch a turn, however fast the machine, and the old cards let go one a step.
    const SliceBuilder::Figures& built = lib->_grid_slices.figures();
    QCOMPARE(built.most_in_slice, 1);
    QVERIFY2(built.slices > 1, qPrintable(QString::number(built.slices)));
    QCOMPARE(lib->_demolition.figures().built, kIcons);
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    delete lib;
  }

  // Selected icons whose files stay: the library says which did not go, beginning with that
  // when none did, and keeps them in the grid, selected, for another try.
  void library_delete_failures_data() {
    QTest::addColumn<QStringList>("locked");
    QTest::addColumn<QString>("told");
    QTest::newRow("none removable") << QStringList{"a.png", "b.png"} << "Could not delete 2 icons";
    QTest::newRow("one removable") << QStringList{"b.png"} << "Deleted 1 \u00B7 1 could not be deleted";
  }
  void library_delete_failures() {
    QFETCH(QStringList, locked);
    QFETCH(QString, told);
    for (const char* n : {"a.png", "b.png", "c.png"}) write_png(USER_ICONS_DIR(), n);
    std::vector<std::unique_ptr<UndeletableFile>> holds;
    for (const QString& n : locked) {
      holds.push_back(std::make_unique<UndeletableFile>(QDir(USER_ICONS_DIR()).filePath(n)));
      if (!holds.back()->held) QSKIP("files cannot be made undeletable here");
    }
    IconBrowserDialog* lib = library();
    QVERIFY(loaded(lib));
    QTest::mousePress(lib->_my_cards["a.png"], Qt::LeftButton);
    QTest::mousePress(lib->_my_cards["b.png"], Qt::LeftButton);
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    QTest::mouseClick(lib->_delete_btn, Qt::LeftButton);
    QCOMPARE(driver.boxes, QStringList{"Delete: Delete 2 icons?"});
    QCOMPARE(lib->_status->text(), told);
    const QSet<QString> kept(locked.begin(), locked.end());
    QCOMPARE(lib->_my_selected, kept);
    QVERIFY(!lib->_delete_btn->isHidden());
    for (const QString& n : locked) {
      QVERIFY(lib->_my_cards.contains(n));
      QVERIFY(QFile::exists(QDir(USER_ICONS_DIR()).filePath(n)));
    }
    QVERIFY(QFile::exists(QDir(USER_ICONS_DIR()).filePath("c.png")));
    QCOMPARE(lib->_count_label->text(), QString("%1 icons").arg(1 + locked.size()));
    holds.clear();
    delete lib;
  }

  // A card's caption on each icon page (the library, the deck's drive, the search) is the whole
  // name or a piece of it ending in "…" with the whole file name in its tooltip: never a name
  // cut at a count of letters (the library showed "walk-library.png" as "walk-librar").
  void card_names_whole_data() {
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");  // the form of the name the page shows
    QTest::addColumn<bool>("fits");      // short enough to show whole on the card
    QTest::newRow("library, cut by count before") << "library" << "walk-library.png" << "walk-library" << true;
    QTest::newRow("library, short") << "library" << "play.png" << "play" << true;
    QTest::newRow("library, long") << "library" << "stream-deck-scene-switcher-long.png"
                                   << "stream-deck-scene-switcher-long" << false;
    QTest::newRow("drive, cut by count before") << "drive" << "mic-off.png" << "mic-off.png" << true;
    QTest::newRow("drive, long") << "drive" << "microphone-muted-red.png" << "microphone-muted-red.png" << false;
    QTest::newRow("search, cut by count before") << "search" << "wifi-signal" << "wifi-signal" << true;
    QTest::newRow("search, long") << "search" << "microphone-settings-filled" << "microphone-settings-filled" << false;
  }
  void card_names_whole() {
    QFETCH(QString, page);
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QFETCH(bool, fits);
    std::unique_ptr<QWidget> owner;
    QWidget* card = nullptr;
    if (page == QLatin1String("library")) {
      write_png(USER_ICONS_DIR(), name);
      auto* lib = library();
      owner.reset(lib);
      lib->show();
      QVERIFY(loaded(lib));
      card = lib->_my_cards.value(name);
    } else if (page == QLatin1String("drive")) {
      owner = std::make_unique<_IconCard>(write_png(_base->path(), name), name);
      owner->show();
      card = owner.get();
    } else {
      auto* pop = new _Icons8Popup(_settings.get());
      owner.reset(pop);
      pop->show();
      // Its thumbnail is asked of a port where nothing listens: the caption does not wait for it.
      card = pop->_make_card(QStringLiteral("http://127.0.0.1:9/%1.png").arg(name), name, QStringLiteral("ios"));
      pop->_grid->addWidget(card, 0, 0);
    }
    QVERIFY(card);
    QVERIFY(ostrel::test::window_exposed(owner.get()));
    // The caption: the one text the card shows (its check mark is hidden while unselected).
    QList<QLabel*> captions;
    for (QLabel* l : card->findChildren<QLabel*>())
      if (!l->isHidden() && !l->text().isEmpty()) captions << l;
    QCOMPARE(captions.size(), 1);
    QLabel* caption = captions.first();
    QVERIFY(wait_until([&] { return caption->isVisible() && caption->width() < card->width(); }, 3000));
    const QString text = caption->text();
    // Whatever it shows fits the card across.
    QVERIFY2(caption->fontMetrics().horizontalAdvance(text) <= caption->contentsRect().width(), qPrintable(text));
    if (fits) {
      QCOMPARE(text, shown);
    } else {
      QVERIFY2(text.endsWith(QChar(0x2026)) && text.size() > 1 && shown.startsWith(text.chopped(1)), qPrintable(text));
      QCOMPARE(caption->toolTip(), name);
    }
  }

  // With the drive mounted the sync copies at once, each icon under its own name (tiles name
  // it so), blanks and capitals included, never what the deck has (in any letter case); only
  // a name the drive's FAT cannot hold is changed, to the name the deck's lines give it. The
  // eject is offered and, answered No, not done.
  void sync_to_mounted_drive() {
    QTemporaryDir drive;
    auto d = std::make_shared<FolderDrive>(drive.path());
    _set_deck_drive_access(d);
    write_png(QDir(drive.path()).filePath("icons"), "Vol.png");
    write_png(res_icons(), "vol.png");
    write_png(res_icons(), "spotify-logo.png");
    write_png(res_icons(), "My Icon.png");
    write_png(res_icons(), "What?.png");
    write_png(USER_ICONS_DIR(), "UPPER.png");
    for (int i = 0; i < 26; ++i) write_png(USER_ICONS_DIR(), QString("u%1.png").arg(i, 2, 10, QChar('0')));
    IconBrowserDialog* lib = library();
    QVERIFY(loaded(lib));
    int restarts = 0;
    lib->_device.start_device_monitoring = [&] { ++restarts; };
    ModalDriver driver;
    driver.expect_box(QMessageBox::No);
    QStringList progress;
    lib->_sync_progress_seen = [&](const QString& t) { progress << t; };
    GuiStallProbe probe;
    probe.start();
    lib->_sync_icons_to_device();
    QVERIFY(!lib->_sync_btn->isEnabled());
    const QString renamed = _drive_icon_filename("What?.png");
    QCOMPARE(renamed, IconRef::parse("What?").device_text());
    QVERIFY(renamed.startsWith("What_~") && renamed.endsWith(".png"));
    QTRY_COMPARE(lib->_status->text(), QString("Synced 30 new icons  •  31 on device  •  1 renamed"));
    QVERIFY(lib->_sync_btn->isEnabled());
    QVERIFY(lib->_status->toolTip().endsWith(":\nWhat?.png → " + renamed));
    QCOMPARE(progress, (QStringList{"Syncing... 15/31", "Syncing... 30/31", "Syncing... 31/31"}));
    QTRY_COMPARE(driver.boxes, QStringList{"Done: Eject device?"});
    probe.stop();
    QVERIFY(probe.ticks() > 0);
    QCOMPARE(d->ejects.load(), 0);
    QStringList on_device = QDir(QDir(drive.path()).filePath("icons")).entryList(QDir::Files);
    for (const char* name : {"spotify-logo.png", "My Icon.png", "UPPER.png", "u00.png"})
      QVERIFY2(on_device.contains(QString::fromUtf8(name)), name);
    QVERIFY(on_device.contains(renamed));
    QVERIFY(!on_device.contains("vol.png"));
    QCOMPARE(on_device.size(), 31);
    QCOMPARE(QImage(QDir(drive.path()).filePath("icons/My Icon.png")).size(), QSize(32, 32));

    // Again: nothing new; Yes ejects, and monitoring is left alone since the library did not
    // send the storage command.
    QFile::remove(QDir(USER_ICONS_DIR()).filePath("UPPER.png"));
    driver.expect_box(QMessageBox::Yes);
    lib->_offer_eject_ms = 1000;  // time to read the result before the question
    lib->_sync_icons_to_device();
    QTRY_COMPARE(lib->_status->text(), QString("Synced 0 new icons  •  31 on device"));
    QCOMPARE(lib->_status->toolTip(), QString());
    QTRY_COMPARE(lib->_status->text(), QString("Ejected!"));
    QCOMPARE(d->ejects.load(), 1);
    // A restart would have been due by now.
    QVERIFY(timers_due_after({lib->_restart_monitoring_ms}));
    QCOMPARE(restarts, 0);
    delete lib;
  }

  // No drive: with a reader the library sends the storage command itself, polls, copies, and
  // after the eject restarts the window's device monitoring.
  void sync_enters_storage_mode() {
    QTemporaryDir drive;
    auto d = std::make_shared<FolderDrive>(drive.path());
    d->mounted = false;
    _set_deck_drive_access(d);
    write_png(res_icons(), "a.png");
    {
      // Without a reader nothing is asked.
      IconBrowserDialog* lib = library({}, [] { return std::shared_ptr<CDCReader>(); });
      lib->_sync_icons_to_device();
      QCOMPARE(lib->_status->text(), QString("Device not connected via USB"));
      delete lib;
    }
    ConnectedReader c;
    QVERIFY(c.open());
    RecordingControl control;
    QStringList& calls = control.calls;
    IconDeviceControl& dev = control.dev;
    IconBrowserDialog* lib = library(dev, [&c] { return c.reader; });
    QVERIFY(loaded(lib));
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    driver.expect_box(QMessageBox::Yes);
    lib->_sync_icons_to_device();
    QVERIFY(c.deck.wait_for_line("ENTER_STORAGE", 3000));
    QVERIFY(!lib->_sync_btn->isEnabled());
    QTRY_COMPARE(calls, QStringList{"stop quiet"});
    QTRY_VERIFY(lib->_status->text().startsWith("Scanning drives... ("));
    d->mounted = true;
    QTRY_COMPARE(lib->_status->text(), QString("Ejected!"));
    QVERIFY(QFile::exists(QDir(drive.path()).filePath("icons/a.png")));
    QTRY_COMPARE(calls, (QStringList{"stop quiet", "start"}));
    QVERIFY(lib->_sync_btn->isEnabled());
    delete lib;
  }

  // A sync that does not get the icons onto the deck, the ways a deck and its drive fail
  // one: the library says it failed (its text never begins as a finished sync does), the
  // sync can be tried again, and no local icon is touched.
  void sync_failures_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("told");
    QTest::addColumn<bool>("eject_offered");
    QTest::newRow("storage command not taken")
        << "link down" << "Sync failed: the device did not get the storage command" << false;
    QTest::newRow("deck stays silent, no drive")
        << "deck silent" << "Sync failed: timed out waiting for the device's drive" << false;
    QTest::newRow("deck unplugged, no drive")
        << "deck gone" << "Sync failed: timed out waiting for the device's drive" << false;
    QTest::newRow("drive gone before the copy") << "drive gone" << "Sync failed: cannot write to the device" << false;
    QTest::newRow("drive takes no file") << "drive refuses" << "Sync failed: 3 icons could not be copied" << true;
    QTest::newRow("one icon unreadable")
        << "icon unreadable" << "Sync incomplete: 1 could not be copied  •  2 copied" << true;
  }
  void sync_failures() {
    QFETCH(QString, how);
    QFETCH(QString, told);
    QFETCH(bool, eject_offered);
    write_png(res_icons(), "a.png");
    write_png(USER_ICONS_DIR(), "b.png");
    {
      QFile f(QDir(USER_ICONS_DIR()).filePath("broken.png"));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(how == "icon unreadable" ? QByteArray("not a picture") : png_bytes(Qt::red, 32));
    }
    auto local_icons = [&] {
      QStringList out;
      for (const QString& root : {res_icons(), USER_ICONS_DIR()})
        for (const QString& rel : files_under(root)) {
          QFile f(QDir(root).filePath(rel));
          f.open(QIODevice::ReadOnly);
          out << rel + ":" + QString::number(qHash(f.readAll()));
        }
      return out;
    };
    const QStringList before = local_icons();

    QTemporaryDir drive;
    QString root = drive.path();
    // A volume gone from under its mount point: nothing can be made there.
    if (how == "drive gone") root = "/proc/self/no-such-drive";
    // A volume whose folder takes no new file, whoever writes (the process runs as root here).
    if (how == "drive refuses") QVERIFY(QFile::link("/proc/self/fdinfo", QDir(root).filePath("icons")));
    auto d = std::make_shared<FolderDrive>(root);
    const bool through_deck = how == "link down" || how == "deck silent" || how == "deck gone";
    d->mounted = !through_deck;
    _set_deck_drive_access(d);

    ConnectedReader c;
    QVERIFY(c.open());
    RecordingControl control;
    QStringList& calls = control.calls;
    IconDeviceControl& dev = control.dev;
    IconBrowserDialog* lib = library(dev, [&c] { return c.reader; });
    QVERIFY(loaded(lib));
    lib->show();
    QVERIFY(ostrel::test::window_exposed(lib));
    ModalDriver driver;
    if (through_deck) driver.expect_box(QMessageBox::Yes);
    if (eject_offered) driver.expect_box(QMessageBox::No);
    if (how == "link down") c.stop();
    if (how == "deck silent") c.deck.set_silent(true);
    lib->_sync_icons_to_device();
    QVERIFY2(wait_until([&] { return lib->_status->text() == told; }, 15000), qPrintable(lib->_status->text()));
    // Read whole, not cut at the window's edge.
    QVERIFY(lib->_status->fontMetrics().horizontalAdvance(told) <= lib->_status->contentsRect().width());
    QVERIFY(wait_until([&] { return driver.done(); }, 5000));
    QVERIFY(lib->_sync_btn->isEnabled());
    if (eject_offered) QCOMPARE(driver.boxes.last(), QString("Done: Eject device?"));
    if (how == "drive refuses") QCOMPARE(lib->_status->toolTip(), QString("Not copied to the device:\na.png\nb.png\nbroken.png"));
    if (how == "icon unreadable") QCOMPARE(lib->_status->toolTip(), QString("Not copied to the device:\nbroken.png"));
    QCOMPARE(d->ejects.load(), 0);
    QCOMPARE(local_icons(), before);
    if (how == "link down") {
      QCOMPARE(c.deck.count("ENTER_STORAGE"), 0);
      QVERIFY(calls.isEmpty());  // the window's link is left as it is
    } else if (through_deck) {
      QCOMPARE(c.deck.count("ENTER_STORAGE"), 1);
      QCOMPARE(calls, QStringList{"stop quiet"});
    }
    QVERIFY(driver.unexpected.isEmpty());
    delete lib;
  }

  void screenshots() {
    const QStringList names = {"spotify", "camera", "wifi", "volume-up", "mic", "play", "pause", "next", "prev",
                               "discord", "obs", "record", "light", "fan", "printer", "weather", "clock", "stocks"};
    const QList<QColor> colors = {QColor(10, 132, 255), QColor(48, 209, 88), QColor(255, 159, 10), QColor(255, 69, 58),
                                  QColor(191, 90, 242)};
    QDir().mkpath(res_icons());
    for (int i = 0; i < names.size(); ++i) {
      QImage img(32, 32, QImage::Format_ARGB32);
      img.fill(Qt::transparent);
      QPainter p(&img);
      p.setRenderHint(QPainter::Antialiasing);
      p.setBrush(colors[i % colors.size()]);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QRect(3, 3, 26, 26));
      p.end();
      img.save(QDir(res_icons()).filePath(names[i] + ".png"));
    }
    QFile::copy(QDir(res_icons()).filePath("camera.png"), QDir(res_icons()).filePath("Game Night.png"));
    QFile::copy(QDir(res_icons()).filePath("record.png"), QDir(res_icons()).filePath("Scene: Live.png"));
    const QString shots = QDir(build_dir()).filePath("screenshots");
    QDir().mkpath(shots);
    ImageService svc;
    trust(svc.srv.ca_cert());
    svc.add("color", _icons8_slug_variations("spotify").mid(0, 9));
    _settings->setValue("icons8_base_url", svc.srv.base());
    HttpsFakeServer packs([](httplib::Server& s) {
      s.Get("/packs.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[{\"id\":\"media\",\"name\":\"Media Controls\",\"description\":\"Play, pause and skip\","
                        "\"icon_count\":24,\"size_bytes\":51200,\"version\":\"1.0\",\"download_url\":\"https://x/m.zip\"},"
                        "{\"id\":\"obs\",\"name\":\"OBS Tools\",\"icon_count\":12,\"size_bytes\":20480,\"version\":\"2\","
                        "\"download_url\":\"https://x/o.zip\",\"plugin_id\":\"obs_tools\"}]",
                        "application/json");
      });
    });
    // One bundle trusts both servers' authorities.
    const QString bundle = QDir(_base->path()).filePath("ca-bundle.pem");
    {
      QFile out(bundle), a(svc.srv.ca_cert()), b(packs.ca_cert());
      QVERIFY(out.open(QIODevice::WriteOnly) && a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
      out.write(a.readAll() + "\n" + b.readAll());
    }
    trust(bundle);
    _settings->setValue("icon_packs_manifest_url", packs.url("/packs.json"));
    _settings->setValue("installed_icon_packs", QVariantMap{{"obs", "2"}});
    for (const QString theme : {"dark", "light"}) {
      apply_theme(theme);
      auto* pop = new _Icons8Popup(_settings.get());
      pop->show();
      pop->_query->setText("spotify");
      QTRY_COMPARE_WITH_TIMEOUT(pop->_status->text(), QString("9 found — click to save"), 15000);
      for (QWidget* card : std::as_const(pop->_cards))
        QTRY_VERIFY(!card->findChild<QLabel*>("i8Image")->pixmap(Qt::ReturnByValue).isNull());
      QVERIFY(pop->grab().save(QDir(shots).filePath("icons8_popup_" + theme + ".png")));
      delete pop;
      auto* packs_pop = new _PacksPopup(_settings.get());
      packs_pop->_note_after_load = "Installed 24 icons! 2 renamed: the names were taken";  // as after an install
      packs_pop->show();
      QTRY_COMPARE(packs_pop->_cards.size(), 2);
      QCOMPARE(packs_pop->_status->text(), QString("Installed 24 icons! 2 renamed: the names were taken"));
      // Measured where the laid-out popup shows its status.
      QVERIFY(ostrel::test::window_exposed(packs_pop));
      QCoreApplication::sendPostedEvents();
      {
        const QImage shot = packs_pop->grab().toImage();
        QVERIFY(shot.save(QDir(shots).filePath("icon_packs_popup_" + theme + ".png")));
        const double c = ink_contrast(shot, rect_in(packs_pop, packs_pop->_status));
        QVERIFY2(c >= 4.5, qPrintable(QString("pack status %1: %2").arg(theme).arg(c)));
      }
      delete packs_pop;

      IconBrowserDialog* lib = library();
      QVERIFY(loaded(lib));
      lib->show();
      QVERIFY(ostrel::test::window_exposed(lib));
      QTRY_VERIFY(lib->_thumbs->idle());  // the card pictures come from off the window's thread
      QTest::mousePress(lib->_my_cards["camera.png"], Qt::LeftButton);
      QCoreApplication::sendPostedEvents();  // the selected card's new look laid out
      QVERIFY(lib->grab().save(QDir(shots).filePath("icon_library_" + theme + ".png")));
      // After a sync that gave one icon a name the drive can hold.
      QTemporaryDir drive;
      _set_deck_drive_access(std::make_shared<FolderDrive>(drive.path()));
      ModalDriver driver;
      driver.expect_box(QMessageBox::No);
      lib->_sync_icons_to_device();
      QTRY_COMPARE(driver.boxes.size(), 1);
      QCOMPARE(lib->_status->text(), QString("Synced 20 new icons  •  20 on device  •  1 renamed"));
      const QImage synced = lib->grab().toImage();
      QVERIFY(synced.save(QDir(shots).filePath("icon_library_synced_" + theme + ".png")));
      const double c = ink_contrast(synced, rect_in(lib, lib->_status));
      QVERIFY2(c >= 4.5, qPrintable(QString("sync status %1: %2").arg(theme).arg(c)));
      _set_deck_drive_access(nullptr);
      delete lib;
    }
    apply_theme("dark");
  }
};

OSTREL_QTEST_MAIN(TestIconLibrary)
#include "test_icon_library.moc"
