// Desktop screenshots on a private 1920 x 1080 X server filled by a window of known colour,
// with the fake deck: the capture on the clipboard (read back by xclip), the preview's
// pixels, the status line, saving, the big view, and the crop overlay driven by QTest.
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/rgb565_image.h"
#include "feeds/screenshot_feed.h"
#include "feeds/screenshot_widgets.h"
#include "picture_helpers.h"
#include "support/test_env.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QtTest>

using namespace ostrel;

namespace {

const QColor kFill(200, 40, 120);

struct ShotRig {
  test::TestEnv env;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::shared_ptr<CDCReader> reader;
  std::unique_ptr<ScreenshotFeed> feed;
  QDateTime now = QDateTime(QDate(2026, 3, 4), QTime(10, 11, 12));
  QStringList status;
  QWidget fill;

  bool open() {
    if (!c.open()) return false;
    reader = std::shared_ptr<CDCReader>(c.reader.get(), [](CDCReader*) {});
    ScreenshotOptions o;
    o.now = [this] { return now; };
    o.show_status = [this](const QString& t, int) { status << t; };
    feed = std::make_unique<ScreenshotFeed>([this] { return reader; }, settings.get(), o);
    feed->reader_started(reader);
    fill.setWindowFlags(Qt::FramelessWindowHint);
    fill.setAutoFillBackground(true);
    QPalette pal = fill.palette();
    pal.setColor(QPalette::Window, kFill);
    fill.setPalette(pal);
    // Its own sheet: the themes' application-wide sheet must not paint over it.
    fill.setObjectName("fill");
    fill.setStyleSheet(QStringLiteral("#fill { background: %1; }").arg(kFill.name()));
    fill.setGeometry(QGuiApplication::primaryScreen()->geometry());
    fill.show();
    if (!ostrel::test::window_exposed(&fill)) return false;
    // Captures measure the fill: the screen shows it, corner to corner, before any is taken.
    return test::wait_until(
        [] {
          const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
          return screen.pixelColor(0, 0) == kFill && screen.pixelColor(960, 540) == kFill &&
                 screen.pixelColor(screen.width() - 1, screen.height() - 1) == kFill;
        },
        5000, 100);
  }
  QList<test::FakeDeck::Payload> payloads(const QString& prefix) const {
    QList<test::FakeDeck::Payload> out;
    for (const auto& p : c.deck.payloads())
      if (p.header.startsWith(prefix)) out << p;
    return out;
  }
  ~ShotRig() {
    if (feed) feed->quitting();
    feed.reset();
    c.stop();
  }
};

bool wait_line(const test::FakeDeck& deck, const QString& text, int ms) {
  return test::wait_until([&] { return deck.count(text) > 0; }, ms);
}

// Drives the crop overlay once it is up: `act` gets it.
void when_overlay_up(const std::function<void(ScreenshotRegionOverlay*)>& act) {
  auto* t = new QTimer;
  t->setInterval(50);
  QObject::connect(t, &QTimer::timeout, [t, act] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* o = qobject_cast<ScreenshotRegionOverlay*>(w);
      if (o && o->isVisible()) {
        t->stop();
        t->deleteLater();
        act(o);
        return;
      }
    }
  });
  t->start();
}

QString shots_dir() {
  const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots"));
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

class TestScreenshotsX11 : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { OSTREL_REQUIRE_TOOL("xclip"); }

  void full_capture_clipboard_preview_and_save() {
    ShotRig rig;
    QVERIFY(rig.open());
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1920, 1080));
    const QString dir = rig.env.home() + "/shots";
    rig.settings->setValue("widget_screenshot_dir", dir);

    // Before any capture the big view does nothing: by the time the capture asked for after
    // it is on the deck, it has been handled.
    rig.c.deck.send_line("SHOT_BIG");
    rig.c.deck.send_line("SHOT_FULL");
    QVERIFY(wait_line(rig.c.deck, "SHOTMETA=10:11:12|1920x1080|Copied", 10000));
    QVERIFY(rig.payloads("SHOTBIG").isEmpty());
    const auto previews = rig.payloads("SHOTIMG,");
    QCOMPARE(previews.size(), 1);
    QCOMPARE(previews.first().header, QString("SHOTIMG,240,140,67200"));
    // The status line comes after the preview released the link.
    double t_meta = 0;
    for (const auto& l : rig.c.deck.lines())
      if (l.text.startsWith("SHOTMETA=")) t_meta = l.t;
    QVERIFY(t_meta >= previews.first().t_end);
    const int want = _rgb565_value(kFill.red(), kFill.green(), kFill.blue());
    QCOMPARE(test::px(previews.first().data, 240, 120, 70), want);
    QCOMPARE(test::px(previews.first().data, 240, 0, 0), want);

    // The clipboard holds the capture: read back by another X client.
    QProcess xclip;
    xclip.start("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
    QVERIFY(test::wait_until([&] { return xclip.state() == QProcess::NotRunning; }, 10000));
    QImage clip;
    QVERIFY(clip.loadFromData(xclip.readAllStandardOutput(), "PNG"));
    QCOMPARE(clip.size(), QSize(1920, 1080));
    QCOMPARE(clip.pixelColor(960, 540), kFill);

    // The toast: picture, size and time; Save writes the PNG and tells the deck.
    QVERIFY(test::wait_until([&] { return rig.feed->_shot_toast && rig.feed->_shot_toast->isVisible(); }, 3000));
    QCOMPARE(rig.feed->_shot_toast->findChild<QLabel*>("toastSubtitle")->text(), QString("1920x1080  ·  10:11:12"));
    rig.feed->_shot_toast->grab().save(QDir(shots_dir()).filePath("screenshot_toast_dark.png"));
    apply_theme("light");
    rig.feed->_shot_toast->grab().save(QDir(shots_dir()).filePath("screenshot_toast_light.png"));
    apply_theme("dark");
    QPointer<ScreenshotToast> toast = rig.feed->_shot_toast;
    test::find_button(toast, "Save PNG")->click();
    QVERIFY(test::wait_until([&] { return !toast || !toast->isVisible(); }, 2000));
    const QString first = dir + "/ostrel_20260304_101112.png";
    QVERIFY(QFile::exists(first));
    QCOMPARE(QImage(first).size(), QSize(1920, 1080));
    QVERIFY(wait_line(rig.c.deck, "SHOTMETA=10:11:12|1920x1080|Saved", 5000));
    QVERIFY(rig.status.contains("Screenshot saved: " + first));
    // A second save within the same second takes the next free name.
    QCOMPARE(rig.feed->save_last_shot(), dir + "/ostrel_20260304_101112_1.png");
    QVERIFY(test::wait_until([&] { return rig.c.deck.count("SHOTMETA=10:11:12|1920x1080|Saved") == 2; }, 5000));

    // The big view: fitted into 400 x 250, no status line.
    const int metas = rig.c.deck.line_texts().filter("SHOTMETA=").size();
    rig.c.deck.send_line("SHOT_BIG");
    QVERIFY(test::wait_until([&] { return rig.payloads("SHOTBIG").size() == 1; }, 10000));
    QCOMPARE(rig.payloads("SHOTBIG").first().header, QString("SHOTBIG,400,225,180000"));
    QTest::qWait(200);
    QCOMPARE(rig.c.deck.line_texts().filter("SHOTMETA=").size(), metas);
  }

  void crop_overlay() {
    ShotRig rig;
    QVERIFY(rig.open());
    // A drag of 3 x 50 is no selection.
    when_overlay_up([](ScreenshotRegionOverlay* o) {
      QTest::mousePress(o, Qt::LeftButton, {}, QPoint(100, 100));
      QTest::mouseMove(o, QPoint(103, 150));
      QTest::mouseRelease(o, Qt::LeftButton, {}, QPoint(103, 150));
    });
    rig.c.deck.send_line("SHOT_CROP");
    QVERIFY(wait_line(rig.c.deck, "SHOTMETA=Ready||", 10000));
    // Esc cancels.
    when_overlay_up([](ScreenshotRegionOverlay* o) { QTest::keyClick(o, Qt::Key_Escape); });
    rig.c.deck.send_line("SHOT_CROP");
    QVERIFY(test::wait_until([&] { return rig.c.deck.count("SHOTMETA=Ready||") == 2; }, 10000));
    QVERIFY(rig.feed->_last_shot.isNull());
    // The window under the closed overlay repaints before the next capture.
    rig.fill.showNormal();
    rig.fill.raise();
    rig.fill.update();
    QVERIFY(test::wait_until([] {
      return QGuiApplication::primaryScreen()->grabWindow(0).toImage().pixelColor(500, 400) == kFill;
    }, 5000, 100));

    // A real drag: the selection, outlined, then the capture of that area.
    when_overlay_up([](ScreenshotRegionOverlay* o) {
      QCOMPARE(o->geometry(), QRect(0, 0, 1920, 1080));
      QTest::mousePress(o, Qt::LeftButton, {}, QPoint(300, 200));
      // Handed to the overlay itself, like the press: a warp of the real pointer reaches
      // whichever window the window manager has put on top, at its own time.
      QMouseEvent move(QEvent::MouseMove, QPoint(700, 500), o->mapToGlobal(QPoint(700, 500)), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(o, &move);
      for (const char* theme : {"dark", "light"}) {
        apply_theme(theme);
        o->grab().scaled(960, 540, Qt::KeepAspectRatio, Qt::SmoothTransformation)
            .save(QDir(shots_dir()).filePath(QStringLiteral("screenshot_crop_overlay_%1.png").arg(theme)));
      }
      apply_theme("dark");
      QTest::mouseRelease(o, Qt::LeftButton, {}, QPoint(700, 500));
    });
    rig.c.deck.send_line("SHOT_CROP");
    QVERIFY(wait_line(rig.c.deck, "SHOTMETA=10:11:12|400x300|Copied", 10000));
    QCOMPARE(rig.feed->_last_shot.size(), QSize(400, 300));
    QCOMPARE(rig.feed->_last_shot.pixelColor(10, 10), kFill);
    QCOMPARE(rig.payloads("SHOTIMG,").size(), 1);
  }

  void selection_clamp_data() {
    QTest::addColumn<QRect>("sel");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("inside") << QRect(10, 20, 30, 40) << QRect(10, 20, 30, 40);
    QTest::newRow("beyond the right and bottom") << QRect(1900, 1000, 100, 200) << QRect(1900, 1000, 20, 80);
    QTest::newRow("last column") << QRect(1919, 0, 0, 10) << QRect(1919, 0, 1, 10);
    QTest::newRow("negative origin") << QRect(-50, -50, 100, 100) << QRect(0, 0, 50, 50);
    QTest::newRow("past the image") << QRect(5000, 5000, 10, 10) << QRect(1919, 1079, 1, 1);
  }
  void selection_clamp() {
    QFETCH(QRect, sel);
    QFETCH(QRect, expected);
    QCOMPARE(_clamp_shot_selection(sel, 1920, 1080), expected);
  }
};

OSTREL_QTEST_MAIN(TestScreenshotsX11)
#include "test_screenshots_x11.moc"
