// Storage mode in the whole program's window with the fake deck on a pseudo-terminal: the
// icon manager opened from the settings view sends "ENTER_STORAGE", the deck drops its
// serial link and "reboots" into a drive (a folder of the test's), icons are imported and
// deleted there, Done ejects it, the deck comes back on a new pseudo-terminal and the dialog
// reports the reconnection. The port is a link the test re-points, as the system's stable
// serial names are.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/paths.h"
#include "device/cdc_reader.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_thumbs.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "settings/settings_dialog.h"
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "window_on_deck.h"
#include "ui/fa_icon.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The deck's drive: there while the deck is in storage mode; ejecting it makes the deck
// reboot onto a new pseudo-terminal behind the same port name.
class RebootingDrive : public DeckDriveAccess {
 public:
  RebootingDrive(FakeDeck& deck, QString root, QString port_link)
      : _deck(deck), root(std::move(root)), _link(std::move(port_link)) {}
  std::optional<QString> find() override {
    if (!_deck.unplugged()) return std::nullopt;
    return root;
  }
  bool eject(const QString& r) override {
    std::lock_guard<std::mutex> lk(_m);
    ++ejects;
    if (r != root || !_deck.unplugged()) return false;
    _deck.stop();
    if (!_deck.start()) return false;
    QFile::remove(_link);
    return QFile::link(_deck.path(), _link);
  }
  std::atomic<int> ejects{0};

 private:
  FakeDeck& _deck;
  std::mutex _m;

 public:
  const QString root;

 private:
  const QString _link;
};

QString write_png(const QString& dir, const QString& file, QColor color) {
  QImage img(64, 40, QImage::Format_ARGB32);
  img.fill(color);
  const QString path = QDir(dir).filePath(file);
  img.save(path, "PNG");
  return path;
}

}  // namespace

class TestStorageE2E : public QObject {
  Q_OBJECT

  FakeDeck _deck;
  QTemporaryDir _tmp;
  QString _port;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<MainWindow> _w;
  AppPeers* _peers = nullptr;
  std::shared_ptr<RebootingDrive> _drive;

  MixerPage* page() const { return _peers->page(); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src); }
  bool connected() const {
    return wait_until([this] { return _w->session()->_get_active_reader() && _w->session()->device_connected(); },
                      10000);
  }

  // The whole flow, run inside the icon manager's modal loop. Returns "" or what went wrong.
  QString flow(IconManagerDialog* dlg) {
#define CHECK(cond)                                               \
  do {                                                            \
    if (!(cond)) return QStringLiteral("failed: %1").arg(#cond); \
  } while (0)
    QPointer<IconManagerDialog> d = dlg;
    StorageTimings t;
    t.first_poll_ms = 300;
    t.poll_ms = 100;
    t.found_ms = 50;
    t.loading_ms = 50;
    t.reboot_wait_ms = 300;
    t.reconnect_ms = 500;
    t.reconnected_ms = 1500;
    dlg->_timings = t;
    const int reboots = _deck.count(QStringLiteral("REBOOT"));
    QTest::mouseClick(dlg->_storage_btn, Qt::LeftButton);
    CHECK(_deck.wait_for_line(QStringLiteral("ENTER_STORAGE"), 3000));
    CHECK(wait_until([&] { return d && d->_stack->currentIndex() == 2; }, 10000));
    // The link was stopped without telling the deck to reboot.
    CHECK(wait_until([&] { return !_w->session()->_get_active_reader(); }, 10000));
    CHECK(_deck.count(QStringLiteral("REBOOT")) == reboots);
    CHECK(d->_count_label->text() == QStringLiteral("1 icon"));

    // Import five files, one of them not a PNG.
    QTemporaryDir src;
    const QStringList paths = {write_png(src.path(), "Play.png", QColor(48, 209, 88)),
                               write_png(src.path(), "pause.png", QColor(255, 159, 10)),
                               write_png(src.path(), "Next Track.png", QColor(10, 132, 255)),
                               write_png(src.path(), "mic.png", QColor(191, 90, 242)),
                               QDir(src.path()).filePath("notes.txt")};
    {
      QFile f(paths.last());
      f.open(QIODevice::WriteOnly);
      f.write("not an icon");
    }
    dlg->_choose_import_files = [paths] { return paths; };
    QTest::mouseClick(dlg->_add_btn, Qt::LeftButton);
    // The import runs off the window's thread, and the grid is listed again after it.
    CHECK(wait_until([&] { return d->_drop_zone->text() == QStringLiteral("Added 4 icons, skipped 1"); }, 10000));
    const QDir icons(_drive_icons_dir(_drive->root));
    CHECK(icons.entryList(QDir::Files, QDir::Name) ==
          (QStringList{"mic.png", "next_track.png", "pause.png", "play.png", "vol.png"}));
    CHECK(QImage(icons.filePath("next_track.png")).size() == QSize(32, 32));
    CHECK(wait_until([&] { return d->_count_label->text() == QStringLiteral("5 icons"); }, 10000));

    // A screenshot of the manage page with a selection.
    QTest::mousePress(d->_icon_cards.value("pause.png"), Qt::LeftButton);
    QTest::mousePress(d->_icon_cards.value("mic.png"), Qt::LeftButton);
    const QString shots = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    CHECK(wait_until([&] { return d->_thumbs->idle(); }, 10000));  // pictures decoded off the window's thread
    // Cards added to a shown grid appear at a later turn of the event loop.
    CHECK(wait_until([&] {
      if (d->_icon_cards.size() != 5) return false;
      for (QWidget* card : d->_icon_cards) {
        if (!card->isVisible()) return false;
      }
      return true;
    }, 10000));
    CHECK(d->grab().save(QDir(shots).filePath(QStringLiteral("storage_manage_e2e.png"))));

    // Delete two.
    CHECK(d->_sel_label->text() == QStringLiteral("2 icons selected"));
    bool asked = false;
    QTimer::singleShot(100, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        asked = box->text() == QStringLiteral("Delete 2 selected icons?");
        box->button(QMessageBox::Yes)->click();
      }
    });
    QTest::mouseClick(d->_delete_btn, Qt::LeftButton);
    CHECK(asked);
    CHECK(wait_until([&] { return d->_drop_zone->text() == QStringLiteral("Deleted 2 icons"); }, 10000));
    CHECK(wait_until([&] { return d->_count_label->text() == QStringLiteral("3 icons"); }, 10000));
    CHECK(icons.entryList(QDir::Files, QDir::Name) == (QStringList{"next_track.png", "play.png", "vol.png"}));

    // Done: the drive is ejected, the deck comes back and the window reconnects to it.
    const int dev_types = _deck.count(QStringLiteral("DEV_TYPE"));
    QStringList titles;
    QTest::mouseClick(d->_done_btn, Qt::LeftButton);
    CHECK(wait_until([&] {
      if (d && !titles.contains(d->_status_title->text())) titles << d->_status_title->text();
      return !d || d->_status_title->text() == QStringLiteral("Device reconnected!");
    }, 30000));
    CHECK(d);
    CHECK(titles.contains(QStringLiteral("Safely ejecting drive...")));
    CHECK(titles.contains(QStringLiteral("Drive ejected")));
    // "Reconnecting to device..." is not checked: when the deck is back at once the dialog
    // moves past it within one event, before a poll can see it.
    CHECK(_drive->ejects.load() == 1);
    CHECK(wait_until([&] { return _deck.count(QStringLiteral("DEV_TYPE")) > dev_types; }, 10000));
    return QString();
#undef CHECK
  }

 private slots:
  void initTestCase() {
    QVERIFY(_deck.start());
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    _port = QDir(_tmp.path()).filePath(QStringLiteral("ttyOSTREL"));
    QVERIFY(QFile::link(_deck.path(), _port));
    QDir(_tmp.path()).mkpath(QStringLiteral("drive/icons"));
    write_png(QDir(_tmp.path()).filePath(QStringLiteral("drive/icons")), QStringLiteral("vol.png"), Qt::gray);
    _drive = std::make_shared<RebootingDrive>(_deck, QDir(_tmp.path()).filePath(QStringLiteral("drive")), _port);
    _set_deck_drive_access(_drive);

    _settings = window_settings_for_port(_port);
    _w = show_window_on_port(_settings.get(), _port, &_peers);
    QVERIFY(ostrel::test::window_exposed(_w.get()));
    QVERIFY(connected());
  }

  void cleanupTestCase() {
    _w.reset();
    _settings.reset();
    _set_deck_drive_access(nullptr);
    apply_theme(QStringLiteral("dark"));
  }

  void storage_mode_round_trip() {
    page()->toolbar()->buttons()[3]->click();  // SETTINGS
    QVERIFY(view());
    QVERIFY(wait_until([this] { return !page()->settings_host().sliding(); }, 3000));
    view()->_tab_buttons[1]->click();
    QPushButton* row = view()->_content->findChild<QPushButton*>(QStringLiteral("s5IconManager"));
    QVERIFY(row && row->isEnabled());
    QString result = QStringLiteral("the icon manager never opened");
    QPointer<IconManagerDialog> dlg;
    QTimer::singleShot(200, [&] {
      dlg = qobject_cast<IconManagerDialog*>(QApplication::activeModalWidget());
      if (!dlg) return;
      result = flow(dlg);
      // A failed flow leaves the dialog open: close it without the storage question.
      if (dlg && !result.isEmpty()) {
        dlg->_in_storage = false;
        dlg->_eject_worker ? void() : dlg->reject();
      }
    });
    row->click();  // returns when the manager has closed
    QVERIFY2(result.isEmpty(), qPrintable(result));
    QTRY_VERIFY(dlg.isNull());  // "Device reconnected!" accepted and closed it
    QVERIFY(connected());
    QCOMPARE(_w->session()->selected_port(), _port);
  }
};

OSTREL_QTEST_MAIN(TestStorageE2E)
#include "test_storage_e2e.moc"
