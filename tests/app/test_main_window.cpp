// The window's construction, page stack and first-run setup flow, with no deck attached.
#include "app/main_window.h"
#include "device/cdc_reader.h"
#include "recording_peers.h"
#include "support/message_box_answerer.h"
#include "support/screen_area.h"
#include "support/test_env.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QParallelAnimationGroup>
#include <QSettings>
#include <QStackedWidget>
#include <QtTest>

using namespace ostrel;

namespace {
struct Fixture {
  std::unique_ptr<test::TestEnv> env = std::make_unique<test::TestEnv>();
  std::unique_ptr<QSettings> settings;
  test::RecordingPeers* peers = nullptr;
  std::unique_ptr<MainWindow> w;
  QStringList opened;  // ports readers were created for
  QList<PortInfo> ports;

  explicit Fixture(const QList<QPair<QString, QVariant>>& values = {}) {
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    for (const auto& kv : values) settings->setValue(kv.first, kv.second);
  }
  MainWindow* make() {
    auto p = std::make_unique<test::RecordingPeers>();
    peers = p.get();
    MainWindow::Options o;
    o.start_monitoring_ms = 20;
    o.intervals.arrival_ms = 50;
    o.port_enumerator = [this] { return ports; };
    o.reader_factory = [this](const QString& port) {
      opened << port;
      return new CDCReader(env->home() + "/no-such-port");
    };
    w = std::make_unique<MainWindow>(settings.get(), std::move(p), o);
    return w.get();
  }
  int page() const { return w->pages()->current_page(); }
};

PortInfo deck_port(const QString& name, int iface) {
  PortInfo p;
  p.name = name;
  p.vid = 0x303A;
  p.interface_number = iface;
  return p;
}
}  // namespace

class TestMainWindow : public QObject {
  Q_OBJECT
 private slots:
  void first_start_shows_welcome_and_connects_nothing() {
    Fixture f;
    f.ports = {deck_port("/dev/ttyACM1", 1)};
    MainWindow* w = f.make();
    QCOMPARE(f.page(), int(MainWindow::P_WELCOME));
    QCOMPARE(w->size(), QSize(560, 780));
    QCOMPARE(w->minimumSize(), QSize(560, 780));
    QVERIFY(!w->_wizard_progress()->isHidden());
    QCOMPARE(w->pages()->_stack->count(), 8);
    QVERIFY(w->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(w->windowTitle(), QString("Ostrel Control"));
    QCOMPARE(w->_title_bar->height(), 42);
    QVERIFY(w->session()->_arrival_timer.isActive());
    QVERIFY(!w->session()->_hb_timer.isActive());
    for (int k = 0; k < 3; ++k) w->session()->_device_arrival_tick();  // setup is not complete
    QVERIFY(f.opened.isEmpty());
    QCOMPARE(f.peers->calls.first(), QString("build_engine"));
    QCOMPARE(MainWindow::_HA_DOMAIN_CHAR("media_player"), QChar('M'));
    QCOMPARE(MainWindow::_HA_DOMAIN_CHAR("vacuum"), QChar('S'));
    QCOMPARE(MainWindow::_HA_DOMAIN_CHAR("sensor"), QChar('?'));
    QCOMPARE(QString(MainWindow::_DEFAULT_SLIDER_LABELS[2]), QString("Browser"));
  }

  void skip_goes_from_terms_straight_to_the_mixer() {
    Fixture f({{"selected_port", "/dev/ttyUSB7"}, {"slider_curve", 1}});
    MainWindow* w = f.make();
    w->pages()->_skip_setup();
    QCOMPARE(f.page(), int(MainWindow::P_TERMS));
    QCOMPARE(f.peers->wizard_step, 1);
    w->pages()->_after_terms();
    QCOMPARE(f.page(), int(MainWindow::P_MIXER));
    QVERIFY(w->_wizard_progress()->isHidden());
    QCOMPARE(w->minimumSize(), QSize(720, 620));
    QCOMPARE(w->size(), QSize(1060, 700));
    QCOMPARE(f.settings->value("setup_complete").toBool(), true);
    // Monitoring starts at once; with no port found nothing opens.
    QVERIFY(f.opened.isEmpty());
    QCOMPARE(f.settings->value("selected_port").toString(), QString("/dev/ttyUSB7"));
    QCOMPARE(f.settings->value("slider_curve").toInt(), 1);
    // Now the arrival poll acts.
    f.ports = {deck_port("/dev/ttyACM1", 1)};
    QVERIFY(test::wait_until([&] { return !f.opened.isEmpty(); }, 3000));
    QCOMPARE(f.opened.first(), QString("/dev/ttyACM1"));
  }

  void full_setup_path() {
    Fixture f;
    MainWindow* w = f.make();
    PageFlow* p = w->pages();
    p->_start_setup();
    p->_after_terms();
    QCOMPARE(f.page(), int(MainWindow::P_PORT));
    p->_after_port("/dev/ttyACM5");
    QCOMPARE(f.page(), int(MainWindow::P_HWTEST));
    QCOMPARE(f.settings->value("selected_port").toString(), QString("/dev/ttyACM5"));
    QCOMPARE(w->session()->selected_port(), QString("/dev/ttyACM5"));
    QCOMPARE(f.peers->calls.filter("hwtest").join(","), QString("hwtest_start"));
    // Back to the port page stops the test reader first.
    p->_show(MainWindow::P_PORT);
    QCOMPARE(f.peers->calls.filter("hwtest").join(","), QString("hwtest_start,hwtest_stop"));
    p->_show(MainWindow::P_HWTEST);
    p->_after_hwtest(1);
    QCOMPARE(f.settings->value("slider_curve").toInt(), 1);
    QCOMPARE(f.settings->value("setup_complete").toBool(), true);
    QCOMPARE(f.page(), int(MainWindow::P_MIDI));
    QCOMPARE(f.peers->wizard_step, int(MainWindow::P_MIDI));
    p->_finish_setup();
    QCOMPARE(f.page(), int(MainWindow::P_MIXER));
    QCOMPARE(f.opened, QStringList({"/dev/ttyACM5"}));
  }

  void setup_complete_starts_on_the_mixer_and_monitors() {
    Fixture f({{"setup_complete", true}, {"selected_port", "/dev/ttyACM9"}});
    MainWindow* w = f.make();
    QCOMPARE(f.page(), int(MainWindow::P_MIXER));
    QVERIFY(f.peers->calls.contains("apply_default_profile"));
    QVERIFY(f.opened.isEmpty());  // not before the short delay
    QVERIFY(w->session()->_monitor_start_timer.isActive());
    QVERIFY(test::wait_until([&] { return !f.opened.isEmpty(); }, 2000));
    QCOMPARE(f.opened.first(), QString("/dev/ttyACM9"));
    QVERIFY(f.peers->calls.contains("meter_on"));
    QVERIFY(f.peers->calls.contains("install_device_senders"));
    // The reader on a missing port fails: the link is down, not up.
    DeviceSession* s = w->session();
    QVERIFY(test::wait_until([&] { return s->_cdc_reader && s->_cdc_reader->isFinished(); }, 3000));
    QCoreApplication::sendPostedEvents();  // the reader's last signals
    QVERIFY(!s->device_connected());
    QVERIFY(!s->_hb_timer.isActive());
  }

  void auto_connect_off_connects_nothing() {
    Fixture f({{"setup_complete", true}, {"selected_port", "/dev/ttyACM9"}, {"auto_connect", "false"}});
    f.ports = {deck_port("/dev/ttyACM1", 1)};
    MainWindow* w = f.make();
    QVERIFY(!w->session()->_monitor_start_timer.isActive());
    for (int k = 0; k < 3; ++k) w->session()->_device_arrival_tick();
    QVERIFY(f.opened.isEmpty());
  }

  void page_changes_while_hidden_do_not_animate_and_geometry_is_restored() {
    QByteArray saved;
    {
      Fixture f({{"setup_complete", true}, {"auto_connect", "false"}});
      MainWindow* w = f.make();
      QVERIFY(!w->isVisible());
      w->pages()->_show(MainWindow::P_TERMS);
      QVERIFY(!w->pages()->_page_slide && !w->pages()->_size_anim);
      QCOMPARE(w->size(), QSize(560, 780));
      w->pages()->_show(MainWindow::P_MIXER);
      w->setGeometry(40, 50, 900, 640);
      saved = w->saveGeometry();
    }
    Fixture f({{"setup_complete", true}, {"auto_connect", "false"}, {"window_geometry", saved}});
    MainWindow* w = f.make();
    QCOMPARE(w->size(), QSize(900, 640));
    QCOMPARE(w->minimumSize(), QSize(720, 620));
  }

  // A screen smaller than a page wants (1280x720, a panel along an edge): the window opens,
  // eases and comes back within the screen's free area, its title bar and buttons on it, never
  // larger than that area nor held to a minimum that is; a geometry saved on a larger screen is
  // brought back within this one.
  void every_page_within_a_small_screen_data() {
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("free");
    QTest::newRow("1280x720") << QRect(0, 0, 1280, 720) << QRect(0, 0, 1280, 720);
    QTest::newRow("1280x720, a panel along the top") << QRect(0, 0, 1280, 720) << QRect(0, 32, 1280, 688);
    QTest::newRow("1366x768, a panel along the bottom") << QRect(0, 0, 1366, 768) << QRect(0, 0, 1366, 728);
  }
  void every_page_within_a_small_screen() {
    QFETCH(QRect, screen);
    QFETCH(QRect, free);
    QVERIFY(test::set_screen_area(screen, free));
    struct Back {
      ~Back() { test::use_test_screen(); }
    } back;
    auto within = [&](QWidget* w, const QString& when) {
      QStringList faults = test::off_screen_faults(w);
      if (!free.contains(w->frameGeometry()))
        faults << QStringLiteral("%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height());
      return faults.isEmpty() ? QString() : when + QStringLiteral(": ") + faults.join(QStringLiteral("; "));
    };
    QByteArray saved;
    {
      Fixture f;
      MainWindow* w = f.make();
      w->show();
      QVERIFY(ostrel::test::window_exposed(w));
      QString fault = within(w, QStringLiteral("the first start"));
      QVERIFY2(fault.isEmpty(), qPrintable(fault));
      QCOMPARE(w->size(), QSize(560, 780).boundedTo(free.size()));
      // Each page in turn, as the setup goes: slid and eased, still on the screen.
      for (int page : {MainWindow::P_TERMS, MainWindow::P_PORT, MainWindow::P_HWTEST, MainWindow::P_MIXER,
                       MainWindow::P_WELCOME}) {
        w->pages()->_show(page);
        QVERIFY(test::wait_until([&] { return f.page() == page && !w->pages()->sliding() && !w->pages()->_size_anim; },
                                 5000));
        fault = within(w, QStringLiteral("page %1").arg(page));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
      }
      w->pages()->_show(MainWindow::P_MIXER);
      QVERIFY(test::wait_until([&] { return !w->pages()->sliding() && !w->pages()->_size_anim; }, 5000));
      QCOMPARE(w->size(), QSize(1060, 700).boundedTo(free.size()));
      // Saved where a larger screen had room for it.
      w->setGeometry(free.right() - 300, free.bottom() - 200, 1060, 700);
      saved = w->saveGeometry();
    }
    Fixture f({{"setup_complete", true}, {"auto_connect", "false"}, {"window_geometry", saved}});
    MainWindow* w = f.make();
    w->show();
    QVERIFY(ostrel::test::window_exposed(w));
    const QString fault = within(w, QStringLiteral("restored"));
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
  }

  void visible_page_changes_slide_then_ease() {
    Fixture f;
    MainWindow* w = f.make();
    w->show();
    QVERIFY(ostrel::test::window_exposed(w));
    w->pages()->_show(MainWindow::P_TERMS);
    QVERIFY(w->pages()->_page_slide);
    QCOMPARE(f.page(), int(MainWindow::P_WELCOME));  // switches when the slide ends
    // The finished slide lets go of its animation on a later turn of the loop, which a busy
    // machine may not have taken yet when the page has switched.
    QVERIFY(test::wait_until([&] { return f.page() == MainWindow::P_TERMS && !w->pages()->sliding(); }, 3000));
    QCOMPARE(w->pages()->_stack->currentWidget()->pos(), QPoint(0, 0));
    // The current page again: no slide, only the size ease.
    w->resize(600, 800);
    const QRect before = w->geometry();
    w->pages()->_show(MainWindow::P_TERMS);
    QVERIFY(!w->pages()->_page_slide);
    QVERIFY(w->pages()->_size_anim);
    QVERIFY(test::wait_until([&] { return w->size() == QSize(560, 780); }, 3000));
    QVERIFY(qAbs(w->geometry().center().x() - before.center().x()) <= 1);  // eased about the centre
    QVERIFY(qAbs(w->geometry().center().y() - before.center().y()) <= 1);
    QCOMPARE(PageFlow::_eased_geometry(QRect(100, 100, 560, 780), QSize(1060, 700)), QRect(-150, 140, 1060, 700));
    // About the exact centre: there and back lands where it started.
    QCOMPARE(PageFlow::_eased_geometry(QRect(-150, 140, 1060, 700), QSize(560, 780)), QRect(100, 100, 560, 780));
  }

  // A click on the page that slides in (its Next, or Back) starts from where that slide
  // ends: the new page comes, the page that was arriving is not left half-way over it, and
  // going back returns to the page before.
  void a_page_change_during_a_slide_lands_it_first() {
    Fixture f;
    MainWindow* w = f.make();
    w->show();
    QVERIFY(ostrel::test::window_exposed(w));
    QStackedWidget* stack = w->pages()->_stack;
    const auto settled = [&](int page) {
      return test::wait_until([&] { return f.page() == page && !w->pages()->sliding(); }, 3000);
    };
    const auto only_current_shows = [&] {
      for (int i = 0; i < stack->count(); ++i) {
        if (i != stack->currentIndex() && stack->widget(i)->isVisible()) return false;
      }
      return stack->currentWidget()->pos() == QPoint(0, 0);
    };

    // The slide is put part-way on its own clock: a late machine would find it ended or not begun.
    const auto part_way = [&] {
      if (!w->pages()->sliding()) return false;
      w->pages()->_page_slide->setCurrentTime(w->pages()->_page_slide->totalDuration() / 3);
      return w->pages()->_page_slide->state() == QAbstractAnimation::Running;
    };
    w->pages()->_show(MainWindow::P_TERMS);
    QVERIFY(part_way());
    w->pages()->_show(MainWindow::P_PORT);  // "Agree" on the arriving page
    QCOMPARE(stack->widget(MainWindow::P_TERMS)->pos(), QPoint(0, 0));
    QVERIFY(settled(MainWindow::P_PORT));
    QVERIFY(only_current_shows());

    w->pages()->_show(MainWindow::P_TERMS);
    QVERIFY(part_way());
    w->pages()->_show(MainWindow::P_PORT);  // "Back" from the arriving page: returns
    QVERIFY(w->pages()->sliding());
    QVERIFY(settled(MainWindow::P_PORT));
    QVERIFY(only_current_shows());
    QVERIFY(!stack->widget(MainWindow::P_TERMS)->isVisible());
  }

  // Closing quits, so work an editor has not saved is asked about first: Cancel keeps the
  // window and the work, Quit quits as before. (Before any test that quits: after a quit
  // every later modal loop of this process returns at once.)
  void closing_with_unsaved_work_asks_first() {
    Fixture f({{"setup_complete", true}, {"auto_connect", "false"}});
    MainWindow* w = f.make();
    f.peers->unsaved = QStringLiteral("The macro you are building has unsaved changes.");
    w->show();
    QVERIFY(ostrel::test::window_exposed(w));
    test::MessageBoxAnswerer boxes;
    boxes.answer_next(QMessageBox::Cancel);
    w->close();
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Unsaved Changes"));
    QVERIFY(boxes.seen[0].text.startsWith(f.peers->unsaved));
    QVERIFY(w->isVisible());
    QVERIFY(!w->tray()->quitting());
    QVERIFY(!f.peers->calls.contains("unload_plugins"));

    boxes.answer_next(QMessageBox::Discard);  // "Quit"
    w->close();
    QCOMPARE(boxes.seen.size(), 2);
    QVERIFY(w->tray()->quitting());
    QVERIFY(!w->isVisible());
    QVERIFY(f.peers->calls.contains("unload_plugins"));
  }

  // A desktop without a tray has no Quit to reach and no way back to a hidden window: closing
  // the window quits, through the tray's own path.
  void closing_without_a_tray_quits() {
    Fixture f({{"setup_complete", true}, {"auto_connect", "false"}});
    MainWindow* w = f.make();
    w->show();
    QVERIFY(ostrel::test::window_exposed(w));
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());  // offscreen has none
    QVERIFY(!f.settings->contains("window_geometry"));
    w->close();
    QVERIFY(w->tray()->quitting());
    QVERIFY(!w->isVisible());
    QVERIFY(f.peers->calls.contains("unload_plugins"));
    QVERIFY(f.peers->calls.contains("stop_service_clients"));
    QVERIFY(!f.settings->value("window_geometry").toByteArray().isEmpty());
  }

  void tray_menu_and_theme_refresh() {
    Fixture f({{"setup_complete", true}, {"auto_connect", "false"}});
    MainWindow* w = f.make();
    QMenu* menu = w->tray()->tray_icon()->contextMenu();
    QVERIFY(menu);
    QStringList texts;
    for (QAction* a : menu->actions()) texts << (a->isSeparator() ? QString("|") : a->text());
    QCOMPARE(texts, QStringList({"Open Ostrel Control", "|", "Quit"}));
    QCOMPARE(w->tray()->tray_icon()->toolTip(), QString("Ostrel Control"));
    w->_on_theme_changed("light");
    QVERIFY(f.peers->calls.contains("refresh_theme"));
  }
};

OSTREL_QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
