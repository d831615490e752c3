// Dialogs on a real X11 screen of 1280x720 with a window manager, whose frames add a title bar
// that only shows once the manager has taken the window: the toolkit's file chooser, the first
// time a fresh configuration opens it and again after, and a form that grows while shown
// (a status line that wraps, a note that appears) each lie within the screen's free area, title
// bar included, over the window that opened them.
#include "support/deadline.h"
#include "support/modal_dialogs.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "support/wm_state.h"
#include "ui/frameless_dialog.h"
#include "ui/screen_fit.h"
#include "ui/standard_dialogs.h"

#include <QFileDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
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

  // A form drawn for a fixed size that grows while shown, again and again, as a status line
  // wraps to more lines: it stays over its window, within the screen, and never goes to the
  // screen's corner.
  void a_growing_form_stays_over_its_window() {
    auto* d = new FramelessDialog(QStringLiteral("Discord"), _main);
    d->setFixedSize(440, 220);
    d->set_grow_to_contents(true);
    auto* lay = new QVBoxLayout(d->_content);
    lay->addWidget(new QLineEdit);
    auto* status = new QLabel;
    status->setWordWrap(true);
    lay->addWidget(status);
    lay->addWidget(new QPushButton(QStringLiteral("Save")));
    d->show();
    QVERIFY(window_exposed(d));
    const QRect opened = settled_frame(d);
    const QRect over = _main->frameGeometry();
    QVERIFY2(over.contains(opened.center()), qPrintable(rect_text(opened)));
    QString line = QStringLiteral("Waiting for Discord to answer the authorization request.");
    for (int step = 1; step <= 6; ++step) {
      line += QStringLiteral(" Discord asked again, and the answer it gave was not yet the one the form waits for.");
      status->setText(line);
      // Grown to show every line of it, or scrolling once the screen holds no more.
      QVERIFY(wait_until([&] { return status->height() >= status->heightForWidth(status->width()) || d->_body_scroll; },
                         3000));
      const QRect now = settled_frame(d);
      const QString where = QStringLiteral("step %1: form at %2, window at %3").arg(step).arg(rect_text(now), rect_text(over));
      QVERIFY2(free_area().contains(now), qPrintable(where));
      QVERIFY2(over.contains(now.center()), qPrintable(where));
      QVERIFY2(std::abs(now.center().x() - opened.center().x()) <= 2, qPrintable(where));
    }
    d->close();
  }
};

OSTREL_QTEST_MAIN(TestDialogPlacementX11)
#include "test_dialog_placement_x11.moc"
