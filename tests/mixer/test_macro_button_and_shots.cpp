// The macro tile's input rules, its symbol table, and screenshots of the page in both themes.
#include "core/file_config.h"
#include "mixer/lvgl_symbols.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QDir>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

// Sends hand-made mouse, drag and menu input straight to a macro tile and reads, through signal
// spies, what the tile asks of its owner. Looks and motion are checked from the outside too:
// labels by scanning rendered pixels, the flash by setting its animation's clock, the whole page
// by saving pictures of it. The icon fonts are loaded once before the first test. The tests hand
// no widgets to one another, but the theme is shared by the process, so the screenshot test picks
// its own and ends on dark.
class TestMacroButtonAndShots : public QObject {
  Q_OBJECT

  static bool drop(MacroButton& b, const QByteArray& payload, const QString& format = QString::fromLatin1(MacroButton::MIME)) {
    // Plays a drag in the order Qt delivers it: the drop is sent only if the enter was accepted.
    // False therefore means that the tile refused at either stage.
    QMimeData mime;
    mime.setData(format, payload);
    QDragEnterEvent enter(QPoint(50, 50), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&b, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent ev(QPointF(50, 50), Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&b, &ev);
    return ev.isAccepted();
  }

 private slots:
  void initTestCase() { _load_icon_fonts(); }

  void drops_ask_for_a_swap_only_between_two_slots() {
    MacroButton t;
    t.set_global_idx(20);
    QSignalSpy spy(&t, &MacroButton::swapRequested);
    QVERIFY(drop(t, "3"));
    QCOMPARE(spy.count(), 1);
    // The signal carries the source slot first and the receiving tile's slot second, here 3 and
    // 20.
    QCOMPARE(spy.at(0).at(0).toInt(), 3);
    QCOMPARE(spy.at(0).at(1).toInt(), 20);
    QVERIFY(drop(t, "20"));  // itself: accepted, nothing asked
    QCOMPARE(spy.count(), 1);
    // The payload has to be a slot number that is not negative, and it has to come under the
    // tile's own MIME type: a plain "3" as text is refused.
    QVERIFY(!drop(t, "x1"));
    QVERIFY(!drop(t, "-1"));
    QVERIFY(!drop(t, "3", QStringLiteral("text/plain")));
    QCOMPARE(spy.count(), 1);
    MacroButton unset;
    QSignalSpy none(&unset, &MacroButton::swapRequested);
    // The result is ignored on purpose: for a tile without a slot number the test only requires
    // that no swap is asked for.
    drop(unset, "3");
    QCOMPARE(none.count(), 0);
  }

  void short_move_is_a_click() {
    MacroButton t(QStringLiteral("A"));
    t.set_global_idx(1);
    QSignalSpy edit(&t, &MacroButton::editRequested);
    QTest::mousePress(&t, Qt::LeftButton, {}, QPoint(50, 50));
    // One pixel each way is a Manhattan length of 2, well below Qt's default drag distance of 10.
    // The left button goes in the held buttons, since a move event has no button of its own.
    QMouseEvent move(QEvent::MouseMove, QPoint(51, 51), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&t, &move);
    QTest::mouseRelease(&t, Qt::LeftButton, {}, QPoint(51, 51));
    QCOMPARE(edit.count(), 1);
  }

  void menu_entries_emit_and_leave_the_tile_alone() {
    MacroButton t(QStringLiteral("Keep"), QStringLiteral("#30d158"));
    QSignalSpy edit(&t, &MacroButton::editRequested);
    QSignalSpy del(&t, &MacroButton::deleteRequested);
    // The menu is built but not opened, so nothing blocks, and its actions are triggered directly.
    // The test deletes it at the end.
    QMenu* menu = t._build_menu();
    QCOMPARE(menu->actions().size(), 2);
    QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("Edit"));
    QCOMPARE(menu->actions().at(1)->text(), QStringLiteral("Delete Macro"));
    menu->actions().at(1)->trigger();
    menu->actions().at(0)->trigger();
    QCOMPARE(del.count(), 1);
    QCOMPARE(edit.count(), 1);
    QCOMPARE(t.label(), QStringLiteral("Keep"));
    delete menu;
  }

  void every_device_symbol_has_a_glyph() {
    for (const LvglSymbol& s : _LVGL_SYMBOLS) {
      const QString icon = QString::fromLatin1(s.icon);
      // A codepoint of 0 means that the icon name was not found; the message names the symbol
      // whose table entry is at fault.
      QVERIFY2(_fa_codepoint(icon) != 0, qPrintable(QString::fromLatin1(s.name) + QStringLiteral(" -> ") + icon));
    }
    QCOMPARE(_LVGL_SYM_FA(QStringLiteral("USB")), QStringLiteral("fa5b.usb"));
    QCOMPARE(_LVGL_SYM_FA(QStringLiteral("NOPE")), QString());
  }

  void icons_that_cannot_load_draw_like_none() {
    MacroButton sym(QStringLiteral("Play"), QString(), QStringLiteral("SYM:NOPE"));
    QVERIFY(!sym.has_icon_image());
    MacroButton file(QStringLiteral("x"), QString(), QStringLiteral("missing_icon"));
    QVERIFY(!file.has_icon_image());
    file.setIconName(QString());
    QCOMPARE(file.iconName(), QString());
  }

  // The flash's clock is held near the top of its rise, so a second flash meets the tile lit
  // however late this process runs.
  void flash_rises_from_where_it_is() {
    MacroButton t;
    t.flash();
    QAbstractAnimation* first = running_animation_of(&t, "flashLevel");
    QVERIFY(first);
    first->pause();
    // Setting the time updates the level even while the animation is paused, and the pause keeps
    // it there until the second flash.
    first->setCurrentTime(100);
    const double mid = t.flashLevel();
    QVERIFY2(mid > 0.5, qPrintable(QString::number(mid)));
    t.flash();
    QVERIFY(running_animation_of(&t, "flashLevel"));
    // A restart from zero would fail here; 0.05 leaves room for rounding and a first small step.
    QVERIFY(t.flashLevel() >= mid - 0.05);
    QTRY_COMPARE_WITH_TIMEOUT(t.flashLevel(), 0.0, 2000);
  }

  // A label wider than its place loses its end ("…"), never both ends: its ink keeps clear of
  // both edges of the fader's chip or the tile.
  void long_labels_lose_their_end_data() {
    QTest::addColumn<int>("kind");
    QTest::newRow("fader") << 0;
    QTest::newRow("tile") << 1;
    QTest::newRow("tile with a symbol") << 2;
  }
  void long_labels_lose_their_end() {
    QFETCH(int, kind);
    const QString text = QStringLiteral("Background Music Channel Number Two");
    std::unique_ptr<QWidget> w;
    QRect band;
    if (kind == 0) {
      auto* fader = new VerticalSlider(text, 50);
      fader->resize(80, 300);
      // Rounds the rectangle outwards to whole pixels, so no part of the label's place is left out
      // of the scan.
      band = fader->label_rect().toAlignedRect();
      w.reset(fader);
    } else {
      auto* tile = new MacroButton(text, QString(), kind == 2 ? QStringLiteral("SYM:HOME") : QString());
      const int h = tile->height();
      // A strip 20 pixels high where the text is expected. With a tile height of 100 it starts at
      // 40 for a plain label and at 56 below a symbol.
      band = kind == 1 ? QRect(0, h / 2 - 10, tile->width(), 20) : QRect(0, h / 2 + 6, tile->width(), 20);
      w.reset(tile);
    }
    QImage img(w->size(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    // Without the window background flag, the black fill stays wherever the widget paints nothing,
    // so light text stands out.
    w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    // Both start outside the image, so the first bright pixel sets them; if none is found, right
    // stays -1 and the check after the loop fails.
    int left = img.width();
    int right = -1;
    for (int y = std::max(0, band.top()); y <= std::min(img.height() - 1, band.bottom()); ++y) {
      for (int x = std::max(0, band.left()); x <= std::min(img.width() - 1, band.right()); ++x) {
        if (qGray(img.pixel(x, y)) < 100) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    QVERIFY(right >= 0);
    // In a band from 0 to 79 the ink has to lie within 3 to 76. Text cut at both sides would run
    // up to the left edge.
    QVERIFY2(left >= band.left() + 3 && right <= band.right() - 3,
             qPrintable(QStringLiteral("ink %1..%2 in %3..%4").arg(left).arg(right).arg(band.left()).arg(band.right())));
  }

  // The page as users first see it, written under the build folder for a look.
  void screenshots_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<int>("width");
    QTest::newRow("dark default") << "dark" << 1060;
    QTest::newRow("light default") << "light" << 1060;
    QTest::newRow("dark narrow") << "dark" << 720;
    QTest::newRow("light narrow") << "light" << 720;
  }
  void screenshots() {
    QFETCH(QString, theme);
    QFETCH(int, width);
    fresh_stores();
    _mac_set_many({{"mac_label_0", "Mute Mic"}, {"mac_icon_0", "SYM:MUTE"}, {"mac_color_0", "#ff453a"},
                   {"mac_label_1", "Stream"}, {"mac_color_1", "#bf5af2"},
                   {"mac_label_2", "Next"}, {"mac_icon_2", "SYM:NEXT"},
                   {"mac_label_5", "USB"}, {"mac_icon_5", "SYM:USB"}});
    // Comes before the frame's style sheet, which copies the value of BG once and does not follow
    // a later theme change.
    apply_theme(theme);
    QWidget frame;
    frame.setObjectName(QStringLiteral("shotFrame"));
    frame.setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(BG));
    frame.resize(width, 700 - 44);
    auto* lay = new QVBoxLayout(&frame);
    lay->setContentsMargins(0, 0, 0, 0);
    FakeMixerHost host;
    host.state.connected = true;
    host.state.type = QStringLiteral("Ostrel Deck R5K");
    auto* page = new MixerPage;
    page->set_host(&host);
    lay->addWidget(page);
    frame.show();
    page->_refresh_status_dashboard();
    page->fader(1)->set_meter(0.6);
    // Stepped by hand, so the meter in the picture does not depend on how much time has passed.
    for (int i = 0; i < 20; ++i) page->fader(1)->_ease_meter();
    QVERIFY(settled_for_picture(&frame));
    const QImage img = frame.grab().toImage();
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    // Theme and width are both in the name, as in mixer_dark_1060.png, so the four rows do not
    // overwrite one another.
    const QString path = QDir(dir).filePath(QStringLiteral("mixer_%1_%2.png").arg(theme).arg(width));
    QVERIFY(img.save(path));
    // A grab is measured in device pixels, so this holds at a device pixel ratio of 1.
    QVERIFY(img.width() == width);
    apply_theme(QStringLiteral("dark"));
  }
};

// The moc file is included after this because the Q_OBJECT class is defined in a source file, not
// in a header.
OSTREL_QTEST_MAIN(TestMacroButtonAndShots)
#include "test_macro_button_and_shots.moc"
