// The icon library with the outside hanging: an icon-pack manifest server that accepts and
// never answers, and a `udisksctl` that never returns. The window's thread keeps answering,
// closing the popup returns at once, and quit ends what still hangs.
#include "core/off_gui.h"
#include "core/paths.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_packs.h"
#include "device_icons/icon_thumbs.h"
#include "device_icons/icons8_search.h"
#include "modal_driver.h"
#include "support/deck_volume_fixture.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/huge_picture.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <QBuffer>
#include <QFile>

#include <atomic>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The deck's volume as a folder of the test's own.
class HangingTestDrive : public DeckDriveAccess {
 public:
  explicit HangingTestDrive(QString r) : root(std::move(r)) {}
  std::optional<QString> find() override { return root; }
  bool eject(const QString&) override { return true; }
  QString root;
};

bool label_with_picture(QLabel* l) { return l && !l->pixmap(Qt::ReturnByValue).isNull(); }

}  // namespace

class TestIconsHanging : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnv> _env;
  std::unique_ptr<QTemporaryDir> _base;
  std::unique_ptr<QSettings> _settings;

 private slots:
  void initTestCase() { _load_icon_fonts(); }
  void init() {
    _env = std::make_unique<TestEnv>();
    _base = std::make_unique<QTemporaryDir>();
    _reset_paths_for_tests(_base->path());
    _settings = std::make_unique<QSettings>(QDir(_base->path()).filePath("s.ini"), QSettings::IniFormat);
  }
  void cleanup() {
    _stop_off_gui_work();
    _set_deck_drive_access(nullptr);
    _settings.reset();
    _reset_paths_for_tests();
    _base.reset();
    _env.reset();
  }

  // The manifest's server takes the connection and never answers (here, not even the TLS
  // handshake): "Loading..." stays, the window answers, and closing the popup neither waits
  // for the 15 s time-out nor leaves a thread unowned.
  void closing_packs_while_the_manifest_hangs() {
    SilentListener silent;
    _settings->setValue("icon_packs_manifest_url", QStringLiteral("https://127.0.0.1:%1/packs.json").arg(silent.port()));
    GuiStallProbe probe;
    probe.start();
    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    QVERIFY(wait_until([&] { return silent.accepted() > 0; }, 5000));
    QCOMPARE(pop->_status->text(), QString("Loading..."));
    // The window goes on answering while the fetch hangs, for a few hundred milliseconds of its turns.
    const int at_hang = probe.ticks();
    QVERIFY(wait_until([&] { return probe.ticks() > at_hang + 30; }, 30000));
    QElapsedTimer t;
    t.start();
    pop->close();  // deletes itself
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 15000), qPrintable(QString::number(t.elapsed())));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    // The fetch was told to end: it goes by itself, well before its time-out.
    QVERIFY(wait_until([] { return _off_gui_handed_off() == 0; }, 3000));
    QVERIFY(wait_until([&] { return silent.open_now() == 0; }, 3000));
  }

  // A pack's archive stalls after its first bytes: closing the popup cuts the download short
  // long before its 60 s time-out, and nothing of the pack reaches the icons folder or the
  // settings.
  void closing_packs_while_a_download_stalls() {
    StalledBody body;
    HttpsFakeServer srv([&](httplib::Server& s) {
      s.Get("/packs.json", [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
      s.Get("/stall.zip", [&](const httplib::Request&, httplib::Response& res) {
        body.serve(res, std::string(4096, 'z'), 1 << 20, "application/zip");
      });
    });
    srv.before_stop([&] { body.release(); });
    ScopedTrust trust(srv.ca_cert());
    _settings->setValue("icon_packs_manifest_url", srv.url("/packs.json"));
    const auto icons_now = [] {
      return QDir(ICONS_DIR()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    };
    const QStringList before = icons_now();

    auto* pop = new _PacksPopup(_settings.get());
    pop->show();
    IconPack pack;
    pack.id = "stall";
    pack.name = "Stall";
    pack.version = "1";
    pack.download_url = srv.url("/stall.zip");
    pop->_download(pack);
    QVERIFY(wait_until([&] { return body.started(); }, 10000));
    QElapsedTimer t;
    t.start();
    pop->close();  // deletes itself
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 60000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(wait_until([] { return _off_gui_handed_off() == 0; }, 5000));
    QVERIFY(wait_until([&] { return body.dropped(); }, 5000));
    QCOMPARE(icons_now(), before);
    QVERIFY(!_settings->contains("installed_icon_packs"));
    QVERIFY(!_settings->contains("icon_pack_files"));
  }

  // Eject from the library with a udisks that hangs: the question is answered, the window
  // keeps answering while `udisksctl unmount` hangs, the dialog can close meanwhile, and quit
  // kills the hung tool instead of sitting out its 30 s.
  void eject_with_a_hung_udisks() {
    HangingTools tools({"udisksctl"});
    DeckVolumeFixture fx;
    QVERIFY(fx.make(tools.path_of("udisksctl")));
    _set_deck_drive_access(_linux_deck_drive_access(fx.src));
    QCOMPARE(_find_ostrel_drive(), std::optional<QString>(fx.mount_point));

    auto* lib = new IconBrowserDialog(_settings.get(), {}, {});
    lib->show();
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    GuiStallProbe probe;
    QTimer::singleShot(0, lib, [&] { probe.start(); });
    lib->_offer_eject(fx.mount_point);
    QCOMPARE(driver.boxes, QStringList{"Done: Eject device?"});
    QCOMPARE(lib->_status->text(), QString("Safely ejecting drive..."));
    QVERIFY(wait_until([&] { return tools.alive() == 1; }, 5000));
    QCOMPARE(tools.runs("udisksctl"), QStringList{"unmount -b /dev/sdc --no-user-interaction"});
    // The window answered all along while the tool hung (its turns through half a second or more),
    // however little of the machine it was given.
    const int at_hang = probe.ticks();
    QVERIFY(wait_until([&] { return probe.ticks() > at_hang + 50; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));

    QElapsedTimer t;
    t.start();
    delete lib;
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 30000), qPrintable(QString::number(t.elapsed())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < deadline_below_ms(1500, 30000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(tools.alive(), 0);
    // The power-off never followed the hung unmount.
    QCOMPARE(tools.runs("udisksctl").size(), 1);
  }

  // ---- the deck's drive and Icons8: the window keeps answering ----

  // Twenty large (but allowed) pictures: decoding and shrinking each takes a while, which is
  // what a slow USB stick does to every file. The library's copy runs off the window's thread.
  void library_sync_leaves_the_window_free() {
    const QString big = QDir(_base->path()).filePath("big.png");
    QVERIFY(write_png_declaring(big, 4000, 4000));
    QVERIFY(QDir().mkpath(ICONS_DIR()));
    for (int i = 0; i < 20; ++i) QVERIFY(QFile::copy(big, QDir(ICONS_DIR()).filePath(QString("big%1.png").arg(i))));
    QTemporaryDir drive;
    auto d = std::make_shared<HangingTestDrive>(drive.path());
    _set_deck_drive_access(d);
    auto* lib = new IconBrowserDialog(_settings.get(), {}, {});
    lib->_offer_eject_ms = 60000;  // no question in this test
    lib->show();
    QVERIFY(wait_until([&] { return !lib->_pending && lib->_thumbs->idle(); }, 60000));
    GuiStallProbe probe;
    probe.start();
    lib->_sync_icons_to_device();
    QVERIFY(wait_until([&] { return lib->_status->text().startsWith("Synced"); }, 60000));
    // The window answered all along, however little of the machine it was given.
    QVERIFY(wait_until([&] { return probe.ticks() > 20; }, 30000));
    probe.stop();
    QCOMPARE(lib->_status->text(), QString("Synced 20 new icons  •  20 on device"));
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    delete lib;
  }

  // The icon manager on the drive: its listing and card pictures, then an import of the same
  // twenty pictures, with the window answering throughout. A picture file that is a pipe
  // nobody writes to (a drive that never delivers) holds nothing up either.
  void storage_mode_work_leaves_the_window_free() {
    QTemporaryDir drive;
    QDir(drive.path()).mkpath("icons");
    const QString big = QDir(_base->path()).filePath("big.png");
    QVERIFY(write_png_declaring(big, 4000, 4000));
    QTemporaryDir src;
    QStringList to_import;
    for (int i = 0; i < 20; ++i) {
      QVERIFY(QFile::copy(big, QDir(drive.path()).filePath(QString("icons/on%1.png").arg(i))));
      to_import << QDir(src.path()).filePath(QString("new%1.png").arg(i));
      QVERIFY(QFile::copy(big, to_import.last()));
    }
    const QString pipe = QDir(drive.path()).filePath("icons/pipe.png");
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    // Whatever opens the pipe waits 3 s for it, then gets an empty file (so a window that
    // waited shows it as a stall rather than hanging the test).
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      while (!done) {
        const int fd = ::open(QFile::encodeName(pipe).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto* dlg = new IconManagerDialog(nullptr, {});
    dlg->show();
    dlg->_drive = drive.path();
    GuiStallProbe probe;
    probe.start();
    dlg->_refresh_grid();
    QVERIFY(wait_until([&] { return dlg->_icon_cards.size() == 21 && dlg->_thumbs->idle(); }, 60000));
    dlg->_free_space = [](const QString&) { return qint64(-1); };
    dlg->_import_files(to_import);
    QVERIFY(wait_until([&] { return !dlg->_drive_busy; }, 60000));
    QCOMPARE(dlg->_drop_zone->text(), QString("Added 20 icons"));
    QVERIFY(wait_until([&] { return dlg->_icon_cards.size() == 41 && dlg->_thumbs->idle(); }, 60000));
    // The window answered all along, however little of the machine it was given.
    QVERIFY(wait_until([&] { return probe.ticks() > 20; }, 30000));
    probe.stop();
    done = true;
    writer.join();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QVERIFY(!label_with_picture(dlg->_icon_cards["pipe.png"]->picture));
    QVERIFY(label_with_picture(dlg->_icon_cards["on0.png"]->picture));
    delete dlg;
  }

  // A click on a search result whose server never answers: the window answers, closing the
  // popup returns at once and ends the download. A body past the icon limit is refused.
  void icons8_download_hangs_and_is_bounded() {
    SilentListener silent;
    GuiStallProbe probe;
    auto* pop = new _Icons8Popup(_settings.get());
    pop->show();
    probe.start();
    pop->_download(silent.base() + "/ios/480/wifi.png", "wifi");
    QCOMPARE(pop->_status->text(), QString("Downloading wifi.png..."));
    QVERIFY(wait_until([&] { return silent.accepted() > 0; }, 5000));
    // The window answered all along while the download hung (its turns through a second and a half
    // or more), however little of the machine it was given.
    const int at_hang = probe.ticks();
    QVERIFY(wait_until([&] { return probe.ticks() > at_hang + 150; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QElapsedTimer t;
    t.start();
    delete pop;
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 15000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(wait_until([&] { return silent.open_now() == 0; }, 3000));
    QVERIFY(!QFile::exists(QDir(ICONS_DIR()).filePath("wifi.png")));

    QImage img(64, 64, QImage::Format_ARGB32);
    img.fill(Qt::green);
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    const std::string padded = (png + QByteArray(int(kMaxIconDownloadBytes), '\0')).toStdString();
    HttpFakeServer srv([&padded](httplib::Server& s) {
      s.Get("/big.png", [&padded](const httplib::Request&, httplib::Response& res) { res.set_content(padded, "image/png"); });
    });
    auto* again = new _Icons8Popup(_settings.get());
    again->_download(srv.url("/big.png"), "big");
    QVERIFY(wait_until([&] { return !again->_status->text().startsWith("Downloading"); }, 20000));
    QCOMPARE(again->_status->text(), QString("Download failed: the picture is larger than 4 MB"));
    QVERIFY(!QFile::exists(QDir(ICONS_DIR()).filePath("big.png")));
    delete again;
  }
};

OSTREL_QTEST_MAIN(TestIconsHanging)
#include "test_icons_hanging.moc"
