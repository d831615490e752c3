// Storage mode of the icon manager against a drive folder of the test's own (the deck's
// volume), and the Linux drive layer against a fixture mount table, sysfs and label links.
#include "../device/reader_fixture.h"
#include "core/paths.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_thumbs.h"
#include "modal_driver.h"
#include "support/timers_due.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QGridLayout>
#include <QStorageInfo>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSemaphore>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QString write_storage_png(const QString& dir, const QString& file, QColor color = Qt::red, int size = 48) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(color);
  const QString path = QDir(dir).filePath(file);
  img.save(path, "PNG");
  return path;
}

QString write_text(const QString& dir, const QString& file, const QByteArray& text) {
  const QString path = QDir(dir).filePath(file);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(text);
  return path;
}

// Dialogs delete themselves after closing; the deferred delete needs a push in a test.
template <class T>
bool is_gone(QPointer<T>& p) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return p.isNull();
}

QStringList listing(const QString& dir) { return QDir(dir).entryList(QDir::Files, QDir::Name); }

// The deck's volume as a folder: present while `mounted`, its ejects counted.
class StorageFolderDrive : public DeckDriveAccess {
 public:
  explicit StorageFolderDrive(QString root) : root(std::move(root)) {}
  std::optional<QString> find() override {
    ++finds;
    if (!mounted) return std::nullopt;
    return root;
  }
  bool eject(const QString& r) override {
    ++ejects;
    if (gate) gate->tryAcquire(1, 15000);
    if (!eject_ok || r != root) return false;
    mounted = false;
    return true;
  }
  QString root;
  std::atomic<bool> mounted{true};
  std::atomic<bool> eject_ok{true};
  std::atomic<int> finds{0}, ejects{0};
  std::shared_ptr<QSemaphore> gate;  // holds an eject until released
};

StorageTimings quick() {
  StorageTimings t;
  t.stop_readers_ms = 20;
  t.first_poll_ms = 20;
  t.poll_ms = 10;
  t.found_ms = 10;
  t.loading_ms = 10;
  t.reboot_wait_ms = 20;
  t.reconnect_ms = 20;
  t.reconnected_ms = 20;
  return t;
}

}  // namespace

class TestStorageMode : public QObject {
  Q_OBJECT

  std::unique_ptr<TestEnv> _env;
  std::unique_ptr<QTemporaryDir> _tmp;
  std::shared_ptr<StorageFolderDrive> _drive;
  QString icons() const { return QDir(_drive->root).filePath("icons"); }

  // A dialog on the manage page of the test's drive, as after a successful reboot.
  IconManagerDialog* managing(ConnectedReader& c, QStringList* stops = nullptr) {
    auto* dlg = new IconManagerDialog(nullptr, [&c] { return c.reader; });
    dlg->_timings = quick();
    if (stops) dlg->_device.stop_readers = [stops](bool notify) { *stops << (notify ? "notify" : "quiet"); };
    dlg->show();
    dlg->_enter_storage_mode();
    if (!wait_until([&] { return dlg->_stack->currentIndex() == 2; }, 5000)) return nullptr;
    return dlg;
  }

 private slots:
  void initTestCase() { _load_icon_fonts(); }
  void init() {
    _env = std::make_unique<TestEnv>();
    _tmp = std::make_unique<QTemporaryDir>();
    QDir(_tmp->path()).mkpath("drive");
    _drive = std::make_shared<StorageFolderDrive>(QDir(_tmp->path()).filePath("drive"));
    _set_deck_drive_access(_drive);
  }
  void cleanup() {
    _set_deck_drive_access(nullptr);
    _drive.reset();
    _tmp.reset();
    _env.reset();
  }

  // The command goes out, the link is stopped quietly, the drive is found, its missing icons
  // folder made, and the grid lists the PNGs by character code, 7 to a row.
  void enter_find_and_list() {
    ConnectedReader c;
    QVERIFY(c.open());
    QDir(_drive->root).mkpath("icons");
    for (const char* n : {"b.png", "A.png", "c.PNG", "d.png", "e.png", "f.png", "g.png", "h.png"}) write_storage_png(icons(), n);
    write_text(icons(), "notes.txt", "x");
    QStringList stops;
    IconManagerDialog* dlg = managing(c, &stops);
    QVERIFY(dlg);
    QVERIFY(c.deck.wait_for_line("ENTER_STORAGE", 3000));
    QTRY_COMPARE(stops, QStringList{"quiet"});
    QCOMPARE(dlg->_count_label->text(), QString("8 icons"));
    QCOMPARE(dlg->_path_label->text(), QDir::toNativeSeparators(icons()));
    QCOMPARE(dlg->_icon_cards.size(), 8);
    int r = -1, col = -1, rs, cs;
    dlg->_grid->getItemPosition(dlg->_grid->indexOf(dlg->_icon_cards["A.png"]), &r, &col, &rs, &cs);
    QCOMPARE(QPoint(r, col), QPoint(0, 0));  // upper case sorts first
    dlg->_grid->getItemPosition(dlg->_grid->indexOf(dlg->_icon_cards["h.png"]), &r, &col, &rs, &cs);
    QCOMPARE(QPoint(r, col), QPoint(1, 0));
    QVERIFY(dlg->_in_storage);
    dlg->_in_storage = false;
    dlg->close();
  }

  void no_reader_sends_nothing() {
    auto* dlg = new IconManagerDialog(nullptr, [] { return std::shared_ptr<CDCReader>(); });
    dlg->_timings = quick();
    dlg->_enter_storage_mode();
    QCOMPARE(dlg->_status_title->text(), QString("Could not communicate with device"));
    QCOMPARE(dlg->_status_sub->text(), QString("Make sure device is connected via USB"));
    QVERIFY(!dlg->_in_storage);
    // A poll, had one been set up, would have run by now: the first after its pause, then one
    // of its ticks.
    QVERIFY(timers_due_after({dlg->_timings.first_poll_ms, dlg->_timings.poll_ms}));
    QCOMPARE(_drive->finds.load(), 0);  // no drive poll
    QCOMPARE(dlg->_status_title->text(), QString("Could not communicate with device"));
    delete dlg;
  }

  void drive_never_appears() {
    ConnectedReader c;
    QVERIFY(c.open());
    _drive->mounted = false;
    auto* dlg = new IconManagerDialog(nullptr, [&c] { return c.reader; });
    dlg->_timings = quick();
    dlg->_enter_storage_mode();
    QTRY_COMPARE(dlg->_status_title->text(), QString("Waiting for drive to appear..."));
    QTRY_VERIFY(dlg->_status_sub->text().startsWith("Scanning drives... (attempt "));
    QVERIFY(dlg->_status_sub->text().endsWith("/30)"));
    QTRY_COMPARE(dlg->_status_title->text(), QString("Drive not found"));
    QCOMPARE(dlg->_status_sub->text(), QString("Timed out after 30 seconds. Try again or check USB connection."));
    QCOMPARE(dlg->_status_cancel->text(), QString("Close"));
    QCOMPARE(_drive->finds.load(), 30);
    QVERIFY(!dlg->_spin_timer->isActive());
    delete dlg;
  }

  // A drive whose icons folder cannot be made shows why, and the spinner stops.
  void unreadable_drive_says_so() {
    ConnectedReader c;
    QVERIFY(c.open());
    write_text(_drive->root, "icons", "a file where the folder should be");
    auto* dlg = new IconManagerDialog(nullptr, [&c] { return c.reader; });
    dlg->_timings = quick();
    dlg->_enter_storage_mode();
    QTRY_COMPARE(dlg->_status_title->text(), QString("Could not read the drive"));
    QVERIFY(!dlg->_spin_timer->isActive());
    QCOMPARE(dlg->_status_cancel->text(), QString("Close"));
    QCOMPARE(dlg->_stack->currentIndex(), 1);
    delete dlg;
  }

  void import_cases_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("files");  // "name" a PNG, "name:text" a text file
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("same name in two cases") << QStringList{} << QStringList{"Logo.PNG", "logo.png"} << "Added 2 icons"
                                            << QStringList{"logo.png", "logo_1.png"};
    QTest::newRow("nothing usable") << QStringList{} << QStringList{"notes.txt:x", "broken.png:not an image"}
                                    << "Added 0 icons, skipped 2" << QStringList{};
    QTest::newRow("device-valid names") << QStringList{} << QStringList{"My Icon.png"} << "Added 1 icon"
                                        << QStringList{"my_icon.png"};
    // Names on the drive are compared with their case: FAT then replaces the file itself.
    QTest::newRow("existing other case") << QStringList{"Logo.png"} << QStringList{"logo.png"} << "Added 1 icon"
                                         << QStringList{"Logo.png", "logo.png"};
  }
  void import_cases() {
    QFETCH(QStringList, existing);
    QFETCH(QStringList, files);
    QFETCH(QString, message);
    QFETCH(QStringList, after);
    ConnectedReader c;
    QVERIFY(c.open());
    QDir(_drive->root).mkpath("icons");
    for (const QString& n : existing) write_storage_png(icons(), n);
    IconManagerDialog* dlg = managing(c);
    QVERIFY(dlg);
    QTemporaryDir src;
    QStringList paths;
    for (int i = 0; i < files.size(); ++i) {
      const QString sub = QDir(src.path()).filePath(QString::number(i));
      QDir().mkpath(sub);
      const QString name = files[i].section(':', 0, 0);
      paths << (files[i].contains(':') ? write_text(sub, name, files[i].section(':', 1).toUtf8()) : write_storage_png(sub, name));
    }
    dlg->_choose_import_files = [paths] { return paths; };
    QTest::mouseClick(dlg->_add_btn, Qt::LeftButton);
    // The import runs off the window's thread; the grid follows it.
    QTRY_COMPARE(dlg->_drop_zone->text(), message);
    QStringList expect = after;
    expect.sort();
    QCOMPARE(listing(icons()), expect);
    for (const QString& n : after)
      if (!existing.contains(n)) QCOMPARE(QImage(QDir(icons()).filePath(n)).size(), QSize(32, 32));
    QTRY_COMPARE(dlg->_icon_cards.size(), after.size());
    dlg->_in_storage = false;
    dlg->close();
  }

  void import_refusals() {
    ConnectedReader c;
    QVERIFY(c.open());
    IconManagerDialog* dlg = managing(c);
    QVERIFY(dlg);
    QTemporaryDir src;
    const QString png = write_storage_png(src.path(), "a.png");
    // The drive went away under the dialog.
    const QString root = _drive->root;
    QVERIFY(QDir(root).removeRecursively());
    dlg->_import_files({png});
    QTRY_COMPARE(dlg->_drop_zone->text(), QString("Drive disconnected!"));
    QTRY_VERIFY(!dlg->_drive_busy);
    QDir().mkpath(root);
    // Ten files need 40,960 bytes: 40,000 free is too little, and nothing is copied.
    QString asked;
    dlg->_free_space = [&](const QString& r) {
      asked = r;
      return qint64(40000);
    };
    dlg->_import_files(QVector<QString>(10, png).toList());
    QTRY_COMPARE(dlg->_drop_zone->text(), QString("Not enough space on device!"));
    QCOMPARE(asked, root);
    QVERIFY(listing(icons()).isEmpty());
    QTRY_VERIFY(!dlg->_drive_busy);
    dlg->_free_space = [](const QString&) { return qint64(40960); };
    dlg->_import_files(QVector<QString>(10, png).toList());
    QTRY_COMPARE(dlg->_drop_zone->text(), QString("Added 10 icons"));
    dlg->_in_storage = false;
    dlg->close();
  }

  void select_and_delete() {
    ConnectedReader c;
    QVERIFY(c.open());
    QDir(_drive->root).mkpath("icons");
    for (const char* n : {"a.png", "b.png", "c.png", "d.png"}) write_storage_png(icons(), n);
    IconManagerDialog* dlg = managing(c);
    QVERIFY(dlg);
    QVERIFY(dlg->_sel_bar->isHidden());
    QTest::mouseClick(dlg->_select_all_btn, Qt::LeftButton);
    QCOMPARE(dlg->_selected_icons.size(), 4);
    QCOMPARE(dlg->_select_all_btn->text(), QString("  Deselect All"));
    QCOMPARE(dlg->_sel_label->text(), QString("4 icons selected"));
    QTest::mouseClick(dlg->_select_all_btn, Qt::LeftButton);
    QVERIFY(dlg->_selected_icons.isEmpty());
    QVERIFY(dlg->_delete_btn->isHidden());

    QTest::mousePress(dlg->_icon_cards["a.png"], Qt::LeftButton);
    QTest::mousePress(dlg->_icon_cards["b.png"], Qt::LeftButton);
    QTest::mousePress(dlg->_icon_cards["c.png"], Qt::LeftButton);
    QCOMPARE(dlg->_sel_label->text(), QString("3 icons selected"));
    QCOMPARE(dlg->_delete_btn->text(), QString("  Delete (3)"));
    QCOMPARE(dlg->_select_all_btn->text(), QString("  Select All"));
    // One of them cannot be removed: it is kept and not counted.
    QVERIFY(QDir(icons()).rename("c.png", "c_keep"));
    QVERIFY(QDir(icons()).mkpath("c.png/inner"));
    ModalDriver driver;
    driver.expect_box(QMessageBox::No);
    driver.expect_box(QMessageBox::Yes);
    QTest::mouseClick(dlg->_delete_btn, Qt::LeftButton);
    QCOMPARE(listing(icons()), (QStringList{"a.png", "b.png", "c_keep", "d.png"}));
    QTest::mouseClick(dlg->_delete_btn, Qt::LeftButton);
    QCOMPARE(driver.boxes, (QStringList{"Delete Icons: Delete 3 selected icons?", "Delete Icons: Delete 3 selected icons?"}));
    // The one kept is told, not passed over as if all went.
    QTRY_COMPARE(dlg->_drop_zone->text(), QString("Deleted 2 of 3 icons \u00B7 1 could not be deleted"));
    QCOMPARE(listing(icons()), (QStringList{"c_keep", "d.png"}));
    QVERIFY(dlg->_selected_icons.isEmpty());
    QTRY_COMPARE(dlg->_count_label->text(), QString("1 icon"));
    dlg->_in_storage = false;
    dlg->close();
  }

  // A delete on the drive that removes nothing says so from its first word; the icons left
  // on the drive and the ones not selected are all still there.
  void delete_failures_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("told");
    QTest::newRow("drive unplugged") << "unplug" << "Drive disconnected! Nothing was deleted";
    QTest::newRow("drive keeps every file") << "kept" << "Could not delete 2 icons";
  }
  void delete_failures() {
    QFETCH(QString, how);
    QFETCH(QString, told);
    ConnectedReader c;
    QVERIFY(c.open());
    QDir(_drive->root).mkpath("icons");
    for (const char* n : {"a.png", "b.png", "c.png"}) write_storage_png(icons(), n);
    IconManagerDialog* dlg = managing(c);
    QVERIFY(dlg);
    QTest::mousePress(dlg->_icon_cards["a.png"], Qt::LeftButton);
    QTest::mousePress(dlg->_icon_cards["b.png"], Qt::LeftButton);
    QTemporaryDir away;
    if (how == "unplug") {
      // The volume leaves with the deck: its files are where the test put them aside.
      QVERIFY(QDir().rename(_drive->root, QDir(away.path()).filePath("volume")));
    } else {
      for (const char* n : {"a.png", "b.png"}) {
        QVERIFY(QDir(icons()).rename(n, QString(n) + ".kept"));
        QVERIFY(QDir(icons()).mkpath(QString(n) + "/inner"));
      }
    }
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    QTest::mouseClick(dlg->_delete_btn, Qt::LeftButton);
    QVERIFY2(wait_until([&] { return dlg->_drop_zone->text() == told; }, 10000), qPrintable(dlg->_drop_zone->text()));
    QVERIFY(wait_until([&] { return !dlg->_drive_busy; }, 5000));
    const QString left = how == "unplug" ? QDir(away.path()).filePath("volume/icons") : icons();
    QCOMPARE(listing(left), how == "unplug" ? QStringList({"a.png", "b.png", "c.png"})
                                            : QStringList({"a.png.kept", "b.png.kept", "c.png"}));
    QVERIFY(driver.unexpected.isEmpty());
    dlg->_in_storage = false;
    dlg->close();
  }

  // A failed eject leaves the dialog in storage mode with "Close"; a title-bar close while an
  // eject runs is held off, and the worker is never left running.
  void eject_outcomes() {
    ConnectedReader c;
    QVERIFY(c.open());
    QPointer<IconManagerDialog> dlg = managing(c);
    QVERIFY(dlg);
    _drive->eject_ok = false;
    _drive->gate = std::make_shared<QSemaphore>();
    QTest::mouseClick(dlg->_done_btn, Qt::LeftButton);
    QCOMPARE(dlg->_status_title->text(), QString("Safely ejecting drive..."));
    QVERIFY(dlg->_status_cancel->isHidden());
    dlg->reject();
    dlg->close();
    // Whatever the close posted (a deferred delete above all) has run.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(dlg && dlg->isVisible());
    _drive->gate->release();
    QTRY_COMPARE(dlg->_status_title->text(), QString("Eject failed — unplug manually"));
    QCOMPARE(dlg->_status_sub->text(), QString("Or close this dialog and try again"));
    QCOMPARE(dlg->_status_cancel->text(), QString("Close"));
    QVERIFY(dlg->_in_storage);
    QCOMPARE(_drive->ejects.load(), 1);

    // Closing now asks; Yes starts the eject again (this time it works) and keeps the dialog.
    _drive->gate.reset();
    _drive->eject_ok = true;
    ModalDriver driver;
    driver.expect_box(QMessageBox::Yes);
    dlg->close();
    QCOMPARE(driver.boxes, QStringList{"Device in Storage Mode: The device is still in storage mode. Would you like to "
                                       "safely eject the drive first?"});
    // No window behind the dialog: after the eject it simply closes.
    QTRY_VERIFY(is_gone(dlg));
    QCOMPARE(_drive->ejects.load(), 2);
  }

  // After the eject: device monitoring restarts, the new reader is hooked, and the dialog
  // ends on "Device reconnected!" at the first report of an open port.
  void reconnect_after_eject() {
    ConnectedReader c;
    QVERIFY(c.open());
    QPointer<IconManagerDialog> dlg = managing(c);
    QVERIFY(dlg);
    int starts = 0;
    dlg->_device.start_device_monitoring = [&] { ++starts; };
    QStringList titles;
    QTest::mouseClick(dlg->_done_btn, Qt::LeftButton);
    QVERIFY(wait_until([&] {
      if (dlg && !titles.contains(dlg->_status_title->text())) titles << dlg->_status_title->text();
      return dlg && dlg->_status_title->text() == "Reconnecting to device...";
    }, 5000));
    QVERIFY(titles.contains("Drive ejected"));
    QVERIFY(!dlg->_in_storage);
    QCOMPARE(starts, 1);
    // The hooked reader reports a port that failed to open: ignored.
    emit c.reader->connected(false, "x");
    QCoreApplication::sendPostedEvents(dlg, QEvent::MetaCall);  // the report comes in queued
    QVERIFY(!dlg->_reconnect_ok);
    QTRY_VERIFY(starts >= 2);  // every third poll restarts
    emit c.reader->connected(true, "x");
    QTRY_COMPARE(dlg->_status_title->text(), QString("Device reconnected!"));
    QTRY_VERIFY(is_gone(dlg));
  }

  void gives_up_then_still_reconnects() {
    ConnectedReader c;
    QVERIFY(c.open());
    QPointer<IconManagerDialog> dlg = managing(c);
    QVERIFY(dlg);
    int starts = 0;
    dlg->_device.start_device_monitoring = [&] { ++starts; };
    QTest::mouseClick(dlg->_done_btn, Qt::LeftButton);
    QTRY_COMPARE(dlg->_status_title->text(), QString("Could not reconnect automatically"));
    QCOMPARE(dlg->_status_sub->text(), QString("Device may still be rebooting — try reconnecting manually"));
    QCOMPARE(starts, 6);  // the begin and polls 3, 6, 9, 12, 15
    QVERIFY(dlg->_status_cancel->isVisible());
    emit c.reader->connected(true, "x");
    QTRY_COMPARE(dlg->_status_title->text(), QString("Device reconnected!"));
    QTRY_VERIFY(is_gone(dlg));
  }

  // Card pictures of files seen before and unchanged are not decoded again when the grid is
  // rebuilt; a file rewritten in place or replaced is, and shows its new picture.
  void card_pictures_decoded_again_only_when_changed() {
    QTemporaryDir dir;
    const QString red = write_storage_png(dir.path(), "red.png", Qt::red, 32);
    write_storage_png(dir.path(), "green.png", Qt::green, 32);
    write_storage_png(dir.path(), "blue.png", Qt::blue, 32);
    IconThumbLoader loader(QSize(32, 32));
    const QStringList names = {"red.png", "green.png", "blue.png"};
    // One grid's worth of cards: the colour each shows once its picture came.
    auto grid = [&] {
      std::vector<std::unique_ptr<QLabel>> labels;
      loader.clear();
      for (const QString& n : names) {
        labels.push_back(std::make_unique<QLabel>());
        loader.add(labels.back().get(), QDir(dir.path()).filePath(n));
      }
      QList<QColor> shown;
      if (!wait_until([&] { return loader.idle(); }, 10000)) return shown;
      for (const auto& l : labels) {
        const QImage img = l->pixmap(Qt::ReturnByValue).toImage();
        shown << (img.isNull() ? QColor() : img.pixelColor(16, 16));
      }
      return shown;
    };
    const QList<QColor> first = {QColor(Qt::red), QColor(Qt::green), QColor(Qt::blue)};
    QCOMPARE(grid(), first);
    QCOMPARE(loader.decoded(), 3);
    QCOMPARE(grid(), first);
    QCOMPARE(loader.decoded(), 3);
    // Rewritten in place (same file, same size): decoded again.
    write_storage_png(dir.path(), "red.png", Qt::yellow, 32);
    QCOMPARE(grid(), (QList<QColor>{QColor(Qt::yellow), QColor(Qt::green), QColor(Qt::blue)}));
    QCOMPARE(loader.decoded(), 4);
    // Replaced by another file moved over it.
    const QString other = write_storage_png(dir.path(), "other.png", Qt::magenta, 32);
    QVERIFY(QFile::remove(red));
    QVERIFY(QFile::rename(other, red));
    QCOMPARE(grid(), (QList<QColor>{QColor(Qt::magenta), QColor(Qt::green), QColor(Qt::blue)}));
    QCOMPARE(loader.decoded(), 5);
  }

  void spinner_turns() {
    auto* dlg = new IconManagerDialog(nullptr, {});
    dlg->_start_spinner();
    QCOMPARE(dlg->_spin_angle, 0);
    for (int i = 0; i < 45; ++i) dlg->_update_spinner();
    QCOMPARE(dlg->_spin_angle, 0);  // 45 x 8 degrees is one turn
    dlg->_update_spinner();
    QCOMPARE(dlg->_spin_angle, 8);
    const QPixmap frame = dlg->_spin_label->pixmap(Qt::ReturnByValue);
    QCOMPARE(frame.size() / frame.devicePixelRatio(), QSize(40, 40));
    dlg->_stop_spinner();
    QVERIFY(!dlg->_spin_timer->isActive());
    delete dlg;
  }

  void manage_page_screenshots() {
    QDir(_drive->root).mkpath("icons");
    const QList<QColor> colors = {QColor(10, 132, 255), QColor(48, 209, 88), QColor(255, 159, 10), QColor(255, 69, 58)};
    for (int i = 0; i < 10; ++i) write_storage_png(icons(), QString("icon_%1.png").arg(i), colors[i % colors.size()], 32);
    write_storage_png(icons(), "a_very_long_icon_name.png", Qt::gray, 32);
    const QString shots = QDir(build_dir()).filePath("screenshots");
    QDir().mkpath(shots);
    for (const QString theme : {"dark", "light"}) {
      apply_theme(theme);
      ConnectedReader c;
      QVERIFY(c.open());
      IconManagerDialog* dlg = managing(c);
      QVERIFY(dlg);
      QVERIFY(ostrel::test::window_exposed(dlg));
      QTest::mousePress(dlg->_icon_cards["icon_2.png"], Qt::LeftButton);
      QTest::mousePress(dlg->_icon_cards["icon_8.png"], Qt::LeftButton);
      dlg->_drop_zone->setText("Added 11 icons");
      QTRY_VERIFY(dlg->_thumbs->idle());  // the card pictures come from off the window's thread
      QCoreApplication::sendPostedEvents();  // and the cards laid out with them
      QVERIFY(dlg->grab().save(QDir(shots).filePath("storage_manage_" + theme + ".png")));
      dlg->_in_storage = false;
      dlg->close();
    }
    apply_theme("dark");
  }

  // ---- the Linux drive layer ----

  // A fixture mount table, sysfs and label links: the deck's volume (its label in any case,
  // with a blank in the mount point) is found; a user's stick holding an `icons` folder and
  // a fixed disk are not.
  void linux_finder() {
    QTemporaryDir fx;
    const QDir root(fx.path());
    auto mk = [&](const QString& p) { QVERIFY(root.mkpath(p)); };
    auto put = [&](const QString& p, const QByteArray& text) {
      QFile f(root.filePath(p));
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(text);
    };
    auto link = [&](const QString& target, const QString& p) { QVERIFY(QFile::link(target, root.filePath(p))); };
    // sysfs: a SATA disk, a USB stick with a partition, and the deck (no partition table).
    mk("sys/devices/pci0000:00/ata1/host0/block/sda/sda1");
    put("sys/devices/pci0000:00/ata1/host0/block/sda/removable", "0\n");
    put("sys/devices/pci0000:00/ata1/host0/block/sda/sda1/partition", "1\n");
    mk("sys/devices/pci0000:00/usb1/1-1/host5/block/sdb/sdb1");
    put("sys/devices/pci0000:00/usb1/1-1/host5/block/sdb/removable", "1\n");
    put("sys/devices/pci0000:00/usb1/1-1/host5/block/sdb/sdb1/partition", "1\n");
    mk("sys/devices/pci0000:00/usb1/1-2/host6/block/sdc");
    put("sys/devices/pci0000:00/usb1/1-2/host6/block/sdc/removable", "0\n");
    mk("sys/class/block");
    link(root.filePath("sys/devices/pci0000:00/ata1/host0/block/sda/sda1"), "sys/class/block/sda1");
    link(root.filePath("sys/devices/pci0000:00/usb1/1-1/host5/block/sdb/sdb1"), "sys/class/block/sdb1");
    link(root.filePath("sys/devices/pci0000:00/usb1/1-2/host6/block/sdc"), "sys/class/block/sdc");
    mk("by-label");
    link("../../sda1", "by-label/ostrel_backup");  // a fixed disk, whatever its label
    link("../../sdb1", "by-label/KINGSTON");
    link("../../sdc", "by-label/My\\x20Ostrel");
    mk("media/KINGSTON/icons");
    const QByteArray mountinfo =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "40 22 0:5 / /proc rw - proc proc rw\n"
        "60 22 8:17 / " + root.filePath("media/KINGSTON").toUtf8() + " rw,nosuid shared:40 - vfat /dev/sdb1 rw\n"
        "61 22 8:32 / " + root.filePath("media/My\\040Ostrel").toUtf8() + " rw,nosuid shared:41 - vfat /dev/sdc rw\n";
    put("mountinfo", mountinfo);
    LinuxDriveSources src;
    src.mountinfo = root.filePath("mountinfo");
    src.sys_class_block = root.filePath("sys/class/block");
    src.by_label = root.filePath("by-label");
    const auto vol = _find_linux_deck_volume(src);
    QVERIFY(vol);
    QCOMPARE(vol->mount_point, root.filePath("media/My Ostrel"));
    QCOMPARE(vol->device, QString("/dev/sdc"));
    QCOMPARE(vol->label, QString("My Ostrel"));

    // Without the deck only the stick is left: nothing is found.
    put("mountinfo", mountinfo.left(mountinfo.indexOf("61 22")));
    QVERIFY(!_find_linux_deck_volume(src));
    QVERIFY(!_linux_deck_drive_access(src)->eject(root.filePath("media/KINGSTON")));

    // The eject unmounts and powers off the deck's device through udisks2, and nothing else.
    put("mountinfo", mountinfo);
    const QString log = root.filePath("udisks.log");
    put("udisksctl", QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(log).toUtf8());
    QFile(root.filePath("udisksctl")).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    src.udisksctl = root.filePath("udisksctl");
    auto access = _linux_deck_drive_access(src);
    QVERIFY(!access->eject(root.filePath("media/KINGSTON")));
    QVERIFY(!QFile::exists(log));
    QVERIFY(access->eject(root.filePath("media/My Ostrel")));
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(f.readAll()), QString("unmount -b /dev/sdc --no-user-interaction\n"
                                                     "power-off -b /dev/sdc --no-user-interaction\n"));
    // A failing tool is a failed eject.
    put("udisksctl", "#!/bin/sh\nexit 1\n");
    QVERIFY(!access->eject(root.filePath("media/My Ostrel")));
  }
};

OSTREL_QTEST_MAIN(TestStorageMode)
#include "test_storage_mode.moc"
