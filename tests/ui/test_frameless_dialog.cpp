// The frameless dialog base: placement, keys, title-bar drag, title, look and lifetime.
#include "support/animation_states.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "ui/frameless_dialog.h"
#include "ui/icon_hover_button.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using ostrel::test::wait_until;

namespace {
// Sends one synthetic mouse event straight to `w`. The global point comes from where `w` stands at
// that moment, so once a window has moved, the same `local` gives a different global point.
void mouse(QWidget* w, QEvent::Type type, QPoint local, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, local, w->mapToGlobal(local), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

// Press at `local`, move the cursor by `delta`, release; returns how far the dialog moved.
QPoint drag(FramelessDialog* d, QPoint local, QPoint delta, Qt::MouseButton button) {
  const QPoint before = d->pos();
  const QPoint global = d->mapToGlobal(local);
  // All three events take their global points from `global`, read before the press. The release
  // therefore carries the same global point as the move, even though the dialog may have moved in
  // between, and should add no further movement.
  QMouseEvent press(QEvent::MouseButtonPress, local, global, button, button, Qt::NoModifier);
  QApplication::sendEvent(d, &press);
  // For a move Qt expects `NoButton` as the button that caused the event; the button being held is
  // passed in the mask after it.
  QMouseEvent move(QEvent::MouseMove, local + delta, global + delta, Qt::NoButton, button, Qt::NoModifier);
  QApplication::sendEvent(d, &move);
  QMouseEvent release(QEvent::MouseButtonRelease, local + delta, global + delta, button, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(d, &release);
  return d->pos() - before;
}

// Draws the dialog's own background and no children, so the title label and the buttons cannot
// cover the pixels a test samples.
QImage grab_body(FramelessDialog* d) {
  QImage img(d->size(), QImage::Format_ARGB32);
  // A new QImage has undefined pixels. Starting from full transparency makes the alpha read back
  // later the dialog's own.
  img.fill(Qt::transparent);
  d->render(&img, QPoint(), QRegion(), QWidget::DrawWindowBackground);
  return img;
}
}  // namespace

class TestFramelessDialog : public QObject {
  Q_OBJECT
 private slots:
  // QtTest calls this after each test function and each data row, also after a failed check. A
  // test that leaves the light theme on does not pass it to the next one.
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void builds_its_chrome() {
    auto* d = new FramelessDialog(QStringLiteral("Home Assistant"));
    QVERIFY(d->testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(d->testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(d->isModal());
    QVERIFY(d->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(d->_dlg_title->text(), QStringLiteral("Home Assistant"));
    QCOMPARE(d->_dlg_tb->height(), 36);
    QCOMPARE(d->_dlg_close_btn->size(), QSize(24, 24));
    QCOMPARE(d->_dlg_close_btn->iconSize(), QSize(14, 14));
    QCOMPARE(d->_outer->contentsMargins(), QMargins(1, 1, 1, 1));
    QCOMPARE(d->_dlg_title->font().pointSize(), 11);
    QVERIFY(d->_dlg_title->font().bold());
    d->setWindowTitle(QStringLiteral("OBS Studio"));
    QCOMPARE(d->_dlg_title->text(), QStringLiteral("OBS Studio"));
    QCOMPARE(d->windowTitle(), QStringLiteral("OBS Studio"));
    // QWidget's `setWindowTitle` is not virtual, so a call through the base pointer skips a
    // same-named method of the dialog. The label has to follow the window title by itself here
    // too.
    static_cast<QWidget*>(d)->setWindowTitle(QStringLiteral("Spotify"));
    QCOMPARE(d->_dlg_title->text(), QStringLiteral("Spotify"));
    // This dialog is never shown or closed, so nothing else would delete it. Tests that call
    // `close()` leave that to `WA_DeleteOnClose`.
    delete d;
  }

  void centres_on_a_visible_parent_only() {
    QWidget main;
    main.setGeometry(100, 80, 800, 600);
    main.show();
    QVERIFY(ostrel::test::window_exposed(&main));
    auto* d = new FramelessDialog(QStringLiteral("t"), &main);
    d->resize(301, 201);
    d->show();
    const QPoint c = main.geometry().center();
    // The parent's centre is (499, 379), as QRect rounds (100 + 899) / 2 and (80 + 679) / 2 down.
    // Half of 301 x 201 is 150 x 100 in whole pixels, so the dialog must open at (349, 279), with
    // its middle pixel on that centre.
    QCOMPARE(d->pos(), QPoint(c.x() - 150, c.y() - 100));
    d->close();

    // This parent is never shown, so the dialog must ignore it and stay where `move(3, 4)` put it.
    QWidget hidden;
    hidden.setGeometry(500, 500, 400, 300);
    auto* d2 = new FramelessDialog(QStringLiteral("t"), &hidden);
    d2->resize(100, 100);
    d2->move(3, 4);
    d2->show();
    QCOMPARE(d2->pos(), QPoint(3, 4));
    d2->close();
  }

  // On a 1280x720 screen, with or without a panel: a dialog over a window near the screen's
  // edge, or one taller than the screen, opens within the screen's free area with its title
  // bar on it; a body taller than that area scrolls, its last button reached by scrolling.
  void opens_within_the_screen_s_free_area_data() {
    // `free` is the part of the screen open to windows, `parent` the geometry of the window under
    // the dialog, and `size` the fixed size the dialog asks for before it may grow.
    QTest::addColumn<QRect>("free");
    QTest::addColumn<QRect>("parent");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("fields");  // rows of the body; a body of many is taller than the screen
    // The panel takes the top 32 rows, which leaves 720 - 32 = 688 rows below it.
    const QRect whole(0, 0, 1280, 720), panel(0, 32, 1280, 688);
    // Plain centring would put the dialog at about (1079, 529). Its right edge would be near 1519
    // and its bottom near 869, both past the 1280x720 screen, so it must be pushed back on both
    // axes.
    QTest::newRow("over a window at the bottom right") << whole << QRect(1000, 500, 600, 400) << QSize(440, 340) << 3;
    // The parent hangs over the top and the bottom of the screen, yet its centre is near y = 359.
    // A dialog 700 high centred there runs from about 9 to 709 and just fits.
    QTest::newRow("over a window above the top") << whole << QRect(360, -30, 560, 780) << QSize(440, 700) << 3;
    // Centring gives a top of 199 - 170 = 29, three rows under the panel, so a small push down is
    // needed.
    QTest::newRow("under a panel") << panel << QRect(200, 0, 800, 400) << QSize(440, 340) << 3;
    // Thirty fields make thirty labels, thirty inputs and a button, far more than 720 rows can
    // hold. The dialog may grow beyond 580, but the rest of the body has to scroll.
    QTest::newRow("taller than the screen") << whole << QRect(100, 50, 1060, 700) << QSize(460, 580) << 30;
    QTest::newRow("taller than the space a panel leaves") << panel << QRect(100, 40, 1060, 680) << QSize(460, 580) << 30;
  }
  void opens_within_the_screen_s_free_area() {
    QFETCH(QRect, free);
    QFETCH(QRect, parent);
    QFETCH(QSize, size);
    QFETCH(int, fields);
    QVERIFY(test::set_screen_area(QRect(0, 0, 1280, 720), free));
    // QVERIFY returns from the test when it fails, so the usual screen is restored by a
    // destructor. `back` is declared before `main` and is therefore destroyed after it, when the
    // parent window and a dialog it still owns are gone.
    struct Back {
      ~Back() { test::use_test_screen(); }
    } back;
    QWidget main;
    main.setGeometry(parent);
    main.show();
    QVERIFY(ostrel::test::window_exposed(&main));
    auto* d = new FramelessDialog(QStringLiteral("Form"), &main);
    d->setFixedSize(size);
    // Growth is switched on after the fixed size is set: that size is the starting point, and the
    // short bodies below must still have exactly it.
    d->set_grow_to_contents(true);
    auto* lay = new QVBoxLayout(d->_content);
    for (int i = 0; i < fields; ++i) {
      lay->addWidget(new QLabel(QStringLiteral("Field %1").arg(i)));
      lay->addWidget(new QLineEdit);
    }
    auto* save = new QPushButton(QStringLiteral("Save"));
    lay->addWidget(save);
    QPointer<FramelessDialog> guard(d);
    d->show();
    QVERIFY(ostrel::test::window_exposed(d));
    const QStringList faults = test::off_screen_faults(d);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    QVERIFY2(free.contains(d->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4").arg(d->x()).arg(d->y())
                                                                .arg(d->width()).arg(d->height())));
    // Every field keeps its height: what does not fit is reached by scrolling.
    for (QLineEdit* e : d->findChildren<QLineEdit*>()) QVERIFY(e->height() >= e->minimumSizeHint().height());
    auto* scroll = d->findChild<QScrollArea*>();
    // The table has bodies of 3 and of 30 fields, so 10 merely tells them apart. A short body must
    // get no scroll area at all.
    if (fields > 10) {
      QVERIFY(scroll && scroll->isAncestorOf(save));
      scroll->ensureWidgetVisible(save);
      // The button's rectangle is translated into the viewport's coordinates and must lie wholly
      // inside it. The check is repeated for up to three seconds, so the scroll position need not
      // be final at once.
      QVERIFY(test::wait_until([&] {
        const QRect shown = scroll->viewport()->rect();
        return shown.contains(QRect(save->mapTo(scroll->viewport(), QPoint(0, 0)), save->size()));
      }, 3000));
    } else {
      QVERIFY(!scroll);
      QCOMPARE(d->size(), size);
    }
    if (guard) d->close();
  }

  // A form that grows to its body: a status line that wraps to more lines while the form is
  // shown makes it taller, so the line shows whole.
  void grows_while_shown_when_its_body_needs_more() {
    QWidget main;
    main.setGeometry(100, 80, 800, 600);
    main.show();
    QVERIFY(ostrel::test::window_exposed(&main));
    auto* d = new FramelessDialog(QStringLiteral("Form"), &main);
    d->setFixedSize(440, 160);
    d->set_grow_to_contents(true);
    auto* lay = new QVBoxLayout(d->_content);
    lay->addWidget(new QLineEdit);
    auto* status = new QLabel;
    status->setWordWrap(true);
    lay->addWidget(status);
    lay->addWidget(new QPushButton(QStringLiteral("Save")));
    d->show();
    QVERIFY(ostrel::test::window_exposed(d));
    // The status label is still empty here, so this is the height of the form before the wrapped
    // text needs room.
    const int before = d->height();
    status->setText(QStringLiteral("Connection failed: the server at 192.168.100.200:8123 did not answer within "
                                   "five seconds, and the second attempt was refused as well."));
    // For a label that wraps, `heightForWidth` gives the height its text needs at the present
    // width. A smaller label would cut off the last lines.
    QVERIFY(test::wait_until([&] { return status->height() >= status->heightForWidth(status->width()); }, 3000));
    // The label could also have gained its room by squeezing the other rows, so the growth of the
    // window is checked separately.
    QVERIFY(d->height() > before);
    // Once grown it comes to rest: fitting it must not ask for yet another layout, or the
    // window's thread lays the form out for as long as it is shown.
    QVERIFY(test::layouts_run());
    d->close();
  }

  void enter_is_swallowed_escape_and_close_reject_and_close_destroys() {
    auto* d = new FramelessDialog(QStringLiteral("t"));
    auto* lay = new QVBoxLayout(d->_content);
    auto* edit = new QLineEdit;
    lay->addWidget(edit);
    // A QPointer turns null when its object is destroyed, so it can still be asked after the
    // dialog has deleted itself.
    QPointer<FramelessDialog> guard(d);
    QSignalSpy rejected(d, &QDialog::rejected);
    QSignalSpy accepted(d, &QDialog::accepted);
    d->show();
    QVERIFY(ostrel::test::window_exposed(d));
    edit->setFocus();
    // Return and the keypad's Enter are separate key codes in Qt, so both are tried. Return is
    // also sent to the dialog itself, where no field handles it first.
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);
    QTest::keyClick(d, Qt::Key_Return);
    QVERIFY(d->isVisible());
    QCOMPARE(accepted.count(), 0);
    // The key goes to the field, not to the dialog, so this also checks that the line edit lets
    // Escape through to its window.
    QTest::keyClick(edit, Qt::Key_Escape);
    QCOMPARE(rejected.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), 2000);  // deleteLater needs qWait

    auto* d2 = new FramelessDialog(QStringLiteral("t"));
    QPointer<FramelessDialog> guard2(d2);
    QSignalSpy rejected2(d2, &QDialog::rejected);
    d2->show();
    QTest::mouseClick(d2->_dlg_close_btn, Qt::LeftButton);
    QCOMPARE(rejected2.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(guard2.isNull(), 2000);
  }

  void drags_only_by_the_title_band_with_the_left_button() {
    auto* d = new FramelessDialog(QStringLiteral("t"));
    d->resize(400, 300);
    d->move(200, 200);
    d->show();
    QVERIFY(ostrel::test::window_exposed(d));
    // The pointer ends at y = 30 + 25 = 55, well below the title band. Only the press has to be in
    // the band; the drag goes on outside it.
    QCOMPARE(drag(d, QPoint(100, 30), QPoint(40, 25), Qt::LeftButton), QPoint(40, 25));
    // A value left here after the release would mean that the drag had not ended.
    QVERIFY(!d->_drag_pos.has_value());
    // The title bar is 36 high under a margin of 1, so y = 36 is its last row and still drags,
    // while the press at y = 40 below it does not.
    QCOMPARE(drag(d, QPoint(100, 36), QPoint(-10, 5), Qt::LeftButton), QPoint(-10, 5));
    QCOMPARE(drag(d, QPoint(100, 40), QPoint(40, 25), Qt::LeftButton), QPoint(0, 0));
    QCOMPARE(drag(d, QPoint(100, 20), QPoint(40, 25), Qt::RightButton), QPoint(0, 0));
    // A press on the title text drags too.
    const QPoint on_title = d->_dlg_title->mapTo(d, d->_dlg_title->rect().center());
    const QPoint before = d->pos();
    mouse(d->_dlg_title, QEvent::MouseButtonPress, d->_dlg_title->rect().center(), Qt::LeftButton, Qt::LeftButton);
    QVERIFY(d->_drag_pos.has_value());
    mouse(d, QEvent::MouseMove, on_title + QPoint(7, 7), Qt::NoButton, Qt::LeftButton);
    // The dialog has already moved by 7, so the same local point now lies 14 from the press on the
    // screen. The expected (7, 7) thus shows that a release does not move the window.
    mouse(d, QEvent::MouseButtonRelease, on_title + QPoint(7, 7), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(d->pos() - before, QPoint(7, 7));
    delete d;
  }

  void body_is_the_same_dark_glass_in_both_themes_and_chrome_stays_readable() {
    auto* dark = new FramelessDialog(QStringLiteral("Title"));
    dark->resize(200, 120);
    // Painted before the switch to the light theme, so the picture holds the dark look whatever
    // the live dialog does afterwards.
    const QImage a = grab_body(dark);
    QVERIFY(dark->_dlg_title->styleSheet().contains(QStringLiteral("#ffffff")));
    apply_theme(QStringLiteral("light"));
    auto* light = new FramelessDialog(QStringLiteral("Title"));
    light->resize(200, 120);
    const QImage b = grab_body(light);
    // Body pixel below the band, band pixel, rim pixel.
    for (const QPoint& pt : {QPoint(100, 80), QPoint(100, 20), QPoint(100, 0)}) {
      QCOMPARE(a.pixelColor(pt), b.pixelColor(pt));
    }
    // Of 255, this is about 84 percent opaque: what lies behind the window shows through a little.
    QCOMPARE(a.pixelColor(100, 80).alpha(), 214);
    // In the light theme WHITE is black, which would vanish on the dark glass.
    QVERIFY(light->_dlg_title->styleSheet().contains(S5_WHITE));
    QVERIFY(!light->_dlg_title->styleSheet().contains(QStringLiteral("#000000")));
    delete dark;
    delete light;
  }

  void light_theme_text_inside_reads_on_the_dark_glass() {
    apply_theme(QStringLiteral("light"));
    auto* d = new FramelessDialog(QStringLiteral("t"));
    d->setStyleSheet(QStringLiteral("QDialog { border: none; }"));  // what subclasses do
    auto* lay = new QVBoxLayout(d->_content);
    auto* label = new QLabel(QStringLiteral("Address"));
    auto* edit = new QLineEdit(QStringLiteral("x"));
    QLabel* caption = _section_label(QStringLiteral("SERVER"));
    lay->addWidget(caption);
    lay->addWidget(label);
    lay->addWidget(edit);
    d->resize(300, 200);
    d->show();
    QApplication::processEvents();
    // The dialog's extra rules are added after the caller's sheet, which must remain intact at the
    // front.
    QVERIFY(d->styleSheet().startsWith(QStringLiteral("QDialog { border: none; }")));
    QVERIFY(d->styleSheet().contains(S5_WHITE));
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(S5_WHITE));
    QCOMPARE(caption->palette().color(QPalette::WindowText), QColor(S5_GREY));
    // Inputs keep their own light field with dark text, and their background.
    QCOMPARE(edit->palette().color(QPalette::Text), QColor(0, 0, 0));
    QCOMPARE(edit->palette().color(QPalette::Base), QColor(QStringLiteral("#e5e5ea")));
    // Back to dark: the extra rules go away.
    apply_theme(QStringLiteral("dark"));
    QApplication::processEvents();
    QVERIFY(!d->styleSheet().contains(S5_WHITE));
    // Exact equality shows that the added rules leave nothing behind, not even white space.
    QCOMPARE(d->styleSheet(), QStringLiteral("QDialog { border: none; }"));
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(255, 255, 255));
    QCOMPARE(caption->palette().color(QPalette::WindowText), QColor(GRAY));
    // A body lifted out of the dialog into a page loses the dialog's rules.
    apply_theme(QStringLiteral("light"));
    QWidget page;
    auto* page_lay = new QVBoxLayout(&page);
    // Adding the body to another layout gives it a new parent, so the label in it no longer
    // inherits the dialog's style sheet and takes the page's black.
    page_lay->addWidget(d->_content);
    page.show();
    QApplication::processEvents();
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(0, 0, 0));
    // The body now belongs to `page`, so this deletes the dialog without it.
    delete d;
  }

  // In the light theme a text colour set to the theme's ink (black) takes the glass's caption
  // tone; a property that merely ends in "color", and a filled button, keep their black.
  // "%cap" stands for that caption tone.
  void light_theme_recolours_only_text_in_the_theme_ink_data() {
    QTest::addColumn<bool>("button");
    QTest::addColumn<QString>("sheet");
    QTest::addColumn<QString>("expected");
    QTest::newRow("label text") << false << "color: #000000; font-size: 11pt;" << "color: %cap; font-size: 11pt;";
    QTest::newRow("rule in a block") << false << "QLabel { color: #000000; }" << "QLabel { color: %cap; }";
    QTest::newRow("background-color") << false << "background-color: #000000; color: #ffffff;"
                                      << "background-color: #000000; color: #ffffff;";
    QTest::newRow("border-color beside text") << false << "border: 1px solid; border-color: #000000; color: #000000;"
                                              << "border: 1px solid; border-color: #000000; color: %cap;";
    QTest::newRow("selection-color") << false << "selection-color: #000000;" << "selection-color: #000000;";
    QTest::newRow("flat button") << true << "background: transparent; color: #000000;"
                                 << "background: transparent; color: %cap;";
    QTest::newRow("filled button") << true << "background: #ff9f0a; color: #000000;"
                                   << "background: #ff9f0a; color: #000000;";
  }
  void light_theme_recolours_only_text_in_the_theme_ink() {
    QFETCH(bool, button);
    QFETCH(QString, sheet);
    QFETCH(QString, expected);
    apply_theme(QStringLiteral("light"));
    // The sheets in the table spell the ink as a literal `#000000`. They test the recolouring only
    // while the light theme's WHITE has that very value.
    QCOMPARE(WHITE, QStringLiteral("#000000"));
    // This dialog lives on the stack and must not be closed here, since `WA_DeleteOnClose` would
    // then try to delete it.
    FramelessDialog d(QStringLiteral("t"));
    auto* lay = new QVBoxLayout(d._content);
    QWidget* w = button ? static_cast<QWidget*>(new QPushButton(QStringLiteral("Open")))
                        : static_cast<QWidget*>(new QLabel(QStringLiteral("Address")));
    w->setStyleSheet(sheet);
    lay->addWidget(w);
    d.show();
    QApplication::processEvents();
    // Rows without `%cap` pass through the replacement unchanged, so for them the sheet must come
    // back exactly as it was set.
    QCOMPARE(w->styleSheet(), expected.replace(QStringLiteral("%cap"), S5_GREY));
  }
};

OSTREL_QTEST_MAIN(TestFramelessDialog)
#include "test_frameless_dialog.moc"
