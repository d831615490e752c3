// The toolkit's file chooser on a real X11 screen of 1280x720 with a window manager, whose
// frame adds a title bar that only shows once the manager has taken the window: the first time
// a fresh configuration opens it and again after, it lies within the screen's free area, title
// bar included, over the window that opened it. (The program's own forms that grow while
// shown: test_growing_forms_x11.)
#include "support/modal_dialogs.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "support/wm_state.h"
#include "ui/screen_fit.h"
#include "ui/standard_dialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestDialogPlacementX11 : public QObject {
  Q_OBJECT

  QWidget* _main = nullptr;

  QRect free_area() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720));
    _keep_windows_on_screen();
    _theme_standard_dialogs();
    _main = new QWidget;
    _main->setWindowTitle(QStringLiteral("Ostrel Control"));
    _main->resize(1060, 700);
    _main->show();
    QVERIFY(window_exposed(_main));
    settled_frame(_main);
  }
  void cleanupTestCase() { delete _main; }

  // The chooser, the first time this configuration opens one (no size of its own remembered
  // yet) and then twice more: every time all of it on the screen, its title bar too, over the
  // window that asked for it.
  void file_chooser_lies_within_the_screen_from_its_first_opening() {
    for (int round = 1; round <= 3; ++round) {
      QRect frame, area, inner;
      bool framed = false;
      when_dialog_opens<QFileDialog>([&](QFileDialog* d) {
        // As the X server shows it, title bar included, once the window manager has framed it
        // and nothing moves it any more.
        const WmState wm;
        framed = wait_until([&] { return wm.frame_of(d->winId()).height() > d->height(); }, 10000);
        frame = settled_rect([&] { return wm.frame_of(d->winId()); });
        inner = d->geometry();
        area = free_area();
        d->reject();
      });
      const QString chosen = _choose_open_file(_main, QStringLiteral("Choose a picture"),
                                               QStringLiteral("Images (*.png *.jpg *.jpeg *.bmp *.gif)"));
      QVERIFY(chosen.isEmpty());
      QVERIFY2(framed, qPrintable(QStringLiteral("the window manager never framed the chooser: %1 in %2").arg(rect_text(inner), rect_text(frame))));
      const QString where = QStringLiteral("opening %1: chooser at %2 on %3").arg(round).arg(rect_text(frame), rect_text(area));
      QVERIFY2(area.contains(frame), qPrintable(where));
      QVERIFY2(_main->frameGeometry().contains(frame.center()), qPrintable(where));
    }
  }
};

OSTREL_QTEST_MAIN(TestDialogPlacementX11)
#include "test_dialog_placement_x11.moc"
