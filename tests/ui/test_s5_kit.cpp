// The 5A switch, backdrop and service card.
#include "support/test_env.h"
#include "ui/palette.h"
#include "ui/s5_screen_bg.h"
#include "ui/s5_service_card.h"
#include "ui/s5_toggle.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;

namespace {
// ARGB32 keeps the alpha of the fill, which the transparent and faint cases rely on; a new QImage
// holds undefined pixels until filled.
QImage filled(int w, int h, QColor c) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(c);
  return img;
}
}  // namespace

class TestS5Kit : public QObject {
  Q_OBJECT
 private slots:
  void toggle_can_move_silently_and_clicks_always_emit() {
    S5Toggle t(false);
    QCOMPARE(t.size(), QSize(48, 27));
    QSignalSpy spy(&t, &S5Toggle::toggled);
    t.setChecked(true, false);
    QVERIFY(t.isChecked());
    QCOMPARE(spy.count(), 0);
    // The checked state is read at once, but the knob's position is polled for up to 2 s while the
    // event loop runs.
    QTRY_COMPARE_WITH_TIMEOUT(t.knobx(), S5Toggle::_ON_X, 2000);
    // The toggle is already on, so this call changes nothing and the count stays 0, though signals
    // are not turned off here.
    t.setChecked(true);
    QCOMPARE(spy.count(), 0);
    t.setChecked(false);
    QCOMPARE(spy.count(), 1);
    // The press alone flips the toggle, with no release sent. It was off after the last call, so
    // the second emission, at index 1, carries true.
    QTest::mousePress(&t, Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toBool(), true);
    QCOMPARE(S5Toggle(true).knobx(), S5Toggle::_ON_X);
  }

  void toggle_paints_white_track_when_on() {
    S5Toggle on(true);
    QImage img(48, 27, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    on.render(&img);
    // Both samples sit at mid-height, row 13 of 27, on either side of the centre column 24: white
    // on the left, near-black on the right.
    QCOMPARE(img.pixelColor(10, 13), QColor(S5_WHITE));
    QCOMPARE(img.pixelColor(34, 13), QColor(0x11, 0x11, 0x14));
  }

  void backdrop_lets_the_mouse_through() {
    _S5ScreenBg bg;
    QVERIFY(bg.testAttribute(Qt::WA_TransparentForMouseEvents));
  }

  void dark_icon_detection() {
    // Black glyph on transparency: dark. Mid grey (mean 72): not dark. Fully transparent: not dark.
    QImage black = filled(32, 32, Qt::transparent);
    {
      // The inner block ends the painter before the image is read.
      QPainter p(&black);
      p.fillRect(8, 8, 16, 16, Qt::black);
    }
    QVERIFY(_S5ServiceCard::_is_dark_icon(black));
    QVERIFY(!_S5ServiceCard::_is_dark_icon(filled(16, 16, QColor(72, 72, 72))));
    // One grey level below the 72 above is already dark, so the limit lies between 71 and 72.
    QVERIFY(_S5ServiceCard::_is_dark_icon(filled(16, 16, QColor(71, 71, 71))));
    QVERIFY(!_S5ServiceCard::_is_dark_icon(filled(16, 16, Qt::transparent)));
    // Faint pixels (alpha 40) do not count.
    QVERIFY(!_S5ServiceCard::_is_dark_icon(filled(16, 16, QColor(0, 0, 0, 40))));
    QCOMPARE(_S5ServiceCard::_icon_pixmap(black).size(), QSize(40, 40));
    // The glyph starts at row 8 of 32, while row 2 of 40 is close to the top edge: white is
    // expected where the source was transparent.
    QCOMPARE(_S5ServiceCard::_icon_pixmap(black).toImage().pixelColor(20, 2), QColor(S5_WHITE));
    // The longer side becomes 36 and the ratio is kept: 64x32 shrinks by 0.5625 to 36x18. The
    // 16x16 image below is enlarged to 36x36 by the same rule.
    QCOMPARE(_S5ServiceCard::_icon_pixmap(filled(64, 32, Qt::white)).size(), QSize(36, 18));
    QCOMPARE(_S5ServiceCard::_icon_pixmap(filled(16, 16, Qt::transparent)).size(), QSize(36, 36));
  }

  void card_states_and_icon() {
    QTemporaryDir dir;
    const QString light_png = dir.filePath(QStringLiteral("light.png"));
    const QString junk = dir.filePath(QStringLiteral("junk.png"));
    filled(48, 48, QColor(240, 200, 10)).save(light_png);
    QFile f(junk);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not an image");
    f.close();

    int clicks = 0;
    // The handler holds clicks by reference, so clicks is declared first and outlives the card.
    _S5ServiceCard card(light_png, QStringLiteral("Spotify"), QStringLiteral("Now playing"), [&] { ++clicks; });
    card.resize(600, 80);
    card.show();
    QCOMPARE(card.objectName(), QStringLiteral("s5svc"));
    // isVisibleTo asks whether the button would show if the card did, so the result does not hang
    // on the window being on screen.
    QVERIFY(card._connect_btn->isVisibleTo(&card));
    QVERIFY(!card._edit_btn->isVisibleTo(&card));
    QVERIFY(!card._status->isVisibleTo(&card));
    QCOMPARE(card._connect_btn->text(), QStringLiteral("CONNECT"));
    auto* fx = qobject_cast<QGraphicsOpacityEffect*>(card.graphicsEffect());
    QVERIFY(fx);
    QCOMPARE(fx->opacity(), 0.78);
    QTRY_COMPARE_WITH_TIMEOUT(card._icon->pixmap(Qt::ReturnByValue).size(), QSize(36, 36), 10000);
    QTest::mouseClick(card._connect_btn, Qt::LeftButton);

    card.set_connected(true);
    QVERIFY(!card._connect_btn->isVisibleTo(&card));
    QVERIFY(card._edit_btn->isVisibleTo(&card));
    QVERIFY(card._status->isVisibleTo(&card));
    // Qt deletes an effect when it is taken off its widget, so fx must not be used from here on.
    QVERIFY(!card.graphicsEffect());
    QTest::mouseClick(card._edit_btn, Qt::LeftButton);
    // One click came from each button, so both run the same handler.
    QCOMPARE(clicks, 2);

    // Unreadable, missing or empty paths keep the icon.
    const qint64 before = card._icon->pixmap(Qt::ReturnByValue).cacheKey();
    card.set_icon(junk);
    card.set_icon(dir.filePath(QStringLiteral("missing.png")));
    card.set_icon(QString());
    // Comparing earlier could miss a load that was still to replace the icon.
    QTRY_VERIFY_WITH_TIMEOUT(!card.icon_pending(), 10000);
    // An equal cache key means the pixmap itself was kept, not swapped for one that looks alike.
    QCOMPARE(card._icon->pixmap(Qt::ReturnByValue).cacheKey(), before);

    // Passing true here gives a card without the dimming effect from the start, and the custom
    // label is shown in capitals.
    _S5ServiceCard custom(QString(), QStringLiteral("OBS"), QString(), {}, true, QStringLiteral("Sign in"));
    QCOMPARE(custom._connect_btn->text(), QStringLiteral("SIGN IN"));
    QVERIFY(!custom.graphicsEffect());
    QTest::mouseClick(custom._edit_btn, Qt::LeftButton);  // no handler: nothing happens
  }
};

OSTREL_QTEST_MAIN(TestS5Kit)
#include "test_s5_kit.moc"
