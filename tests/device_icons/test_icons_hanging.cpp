// The icon library with the outside hanging: an icon-pack manifest server that accepts and
// never answers, and a `udisksctl` that never returns. The window's thread keeps answering,
// closing the popup returns at once, and quit ends what still hangs.
#include "core/off_gui.h"
#include "core/paths.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_packs.h"
#include "modal_driver.h"
#include "support/deck_volume_fixture.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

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
    QTest::qWait(300);
    QElapsedTimer t;
    t.start();
    pop->close();  // deletes itself
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    // The fetch was told to end: it goes by itself, well before its time-out.
    QVERIFY(wait_until([] { return _off_gui_handed_off() == 0; }, 3000));
    QVERIFY(wait_until([&] { return silent.open_now() == 0; }, 3000));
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
    QTest::qWait(500);
    probe.stop();
    QVERIFY(probe.ticks() > 20);
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));

    QElapsedTimer t;
    t.start();
    delete lib;
    QVERIFY2(t.elapsed() < 1000, qPrintable(QString::number(t.elapsed())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < 1500, qPrintable(QString::number(t.elapsed())));
    QCOMPARE(tools.alive(), 0);
    // The power-off never followed the hung unmount.
    QCOMPARE(tools.runs("udisksctl").size(), 1);
  }
};

OSTREL_QTEST_MAIN(TestIconsHanging)
#include "test_icons_hanging.moc"
