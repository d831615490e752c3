// The progress bar, the welcome page with its fonts and intro, the terms page's ready rule,
// and the MIDI page: its QR code read back with a real decoder, the reveal and the how-to.
#include "core/paths.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"
#include "wizard/midi_setup_page.h"
#include "wizard/terms_page.h"
#include "wizard/welcome_page.h"
#include "wizard/wizard_progress.h"
#include "wizard/wizard_style.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;
using test::wait_until;

namespace {

QString resources() { return test::source_dir() + QStringLiteral("/resources"); }

// A resource folder holding only a terms file with `text` (none when null).
QString terms_folder(QTemporaryDir& dir, const QString& text) {
  QDir(dir.path()).mkpath("assets");
  if (!text.isNull()) {
    QFile f(dir.filePath("assets/terms.txt"));
    f.open(QIODevice::WriteOnly);
    f.write(text.toUtf8());
  }
  return dir.path();
}

// What zbarimg reads in the code as the window shows it: the widget's pixels over the
// theme's window ground (the widget is transparent where it draws nothing), nothing added.
QString decode_as_shown(const QImage& widget_pixels) {
  QImage shown(widget_pixels.size(), QImage::Format_RGB32);
  shown.fill(QColor(BG));
  QPainter p(&shown);
  p.drawImage(0, 0, widget_pixels);
  p.end();
  const QString path = QDir::home().filePath("qr.png");
  shown.save(path);
  QProcess zbar;
  zbar.start("zbarimg", {"--raw", "-q", path});
  zbar.waitForFinished(20000);
  return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

QImage revealed(_MidiQR& qr) {
  qr.show();
  for (int i = 0; i < _MidiQR::kTicks; ++i) qr._tick();
  return qr.grab().toImage();
}

}  // namespace

class TestWizardPages : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { _reset_paths_for_tests(resources()); }

  void progress_bar() {
    WizardProgress bar;
    bar.resize(560, 52);
    QCOMPARE(bar.height(), 52);
    bar.set_step(-3);
    QCOMPARE(bar.step(), 0);
    bar.set_step(9);
    QCOMPARE(bar.step(), 6);
    bar.set_step(2);
    // Seven segments over the width less 20 px margins and six 3 px gaps.
    const QRectF s0 = WizardProgress::_segment_rect(0, 560), s6 = WizardProgress::_segment_rect(6, 560);
    QCOMPARE(s0.x(), 20.0);
    QCOMPARE(s0.y(), 10.0);
    QCOMPARE(s0.height(), 3.0);
    QCOMPARE(s6.right(), 540.0);
    QCOMPARE(WizardProgress::_STEP_LABELS.at(3), QString("Firmware"));

    // Steps reached in a shade of the accent, the steps to come in another tone; each stands
    // out 3:1 from the hardest ground that shows under the bar, in both themes.
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      const QImage img = bar.grab().toImage();
      auto at = [&](int i) { return QColor(img.pixel(int(WizardProgress::_segment_rect(i, 560).center().x()), 11)); };
      QCOMPARE(at(0), at(2));
      QVERIFY2(at(3) != at(2), qPrintable(theme));
      QCOMPARE(at(3), at(6));
      QCOMPARE(at(0).toHsl().hslHue(), QColor(ACCENT).toHsl().hslHue());
      for (int i : {0, 3})
        QVERIFY2(_contrast_ratio(at(i), _wz_top_ground()) >= 3.0,
                 qPrintable(QStringLiteral("%1 segment %2: %3 on %4").arg(theme).arg(i).arg(at(i).name(), _wz_top_ground().name())));
    }
    apply_theme(QStringLiteral("dark"));

    // Labels fade in under the pointer and out after it, from wherever they are.
    // The fade's clock is held part way in, so the pointer leaves while the labels are half
    // shown however late this process runs.
    QCOMPARE(bar.labelOpacity(), 0.0);
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QCoreApplication::sendEvent(&bar, &enter);
    auto* fade = bar.findChild<QPropertyAnimation*>();
    QVERIFY(fade);
    QCOMPARE(fade->state(), QAbstractAnimation::Running);
    fade->pause();
    fade->setCurrentTime(fade->duration() / 3);
    const qreal mid = bar.labelOpacity();
    QVERIFY2(mid > 0.0 && mid < 1.0, qPrintable(QString::number(mid)));
    QCoreApplication::sendEvent(&bar, &leave);
    QCOMPARE(fade->state(), QAbstractAnimation::Running);
    QCOMPARE(fade->startValue().toReal(), mid);
    QCOMPARE(fade->endValue().toReal(), 0.0);
    QCOMPARE(bar.labelOpacity(), mid);
    QVERIFY(wait_until([&] { return bar.labelOpacity() == 0.0; }, 2000));
    QCoreApplication::sendEvent(&bar, &enter);
    QVERIFY(wait_until([&] { return bar.labelOpacity() == 1.0; }, 2000));
  }

  void welcome_fonts_and_intro() {
    QStringList calls;
    WelcomePage page([&] { calls << "next"; }, [&] { calls << "skip"; });
    QVERIFY(WelcomePage::_brand_fonts_loaded());
    QVERIFY(QFontDatabase().families().contains("Bricolage Grotesque"));
    QVERIFY(QFontDatabase().families().contains("Playfair Display"));
    QVERIFY(WelcomePage::_load_brand_fonts().isEmpty());  // once per process
    QCOMPARE(QFontInfo(page._headline->font()).family(), QString("Bricolage Grotesque"));

    page.resize(560, 728);
    {
      // The intro: every item transparent at first, in place at the end. Its clock is held,
      // so the first state lasts until the test moves the clock, however late it looks.
      test::HeldAnimationClock clock;
      page.show();
      QVERIFY(wait_until([&] { return page._skip_btn->graphicsEffect() != nullptr; }, 1000));
      for (QWidget* item : QList<QWidget*>{page._eyebrow, page._headline, page._text, page._button_row})
        QVERIFY(item->graphicsEffect() != nullptr);
      clock.advance_by(5000);
      QVERIFY(wait_until([&] { return page._skip_btn->graphicsEffect() == nullptr; }, 3000));
      QVERIFY(page._eyebrow->graphicsEffect() == nullptr);
    }
    QVERIFY(page._intro_played());
    // Shown again (Back, setup run again): nothing plays.
    page.hide();
    page.show();
    QTest::qWait(120);
    QVERIFY(page._headline->graphicsEffect() == nullptr);

    QTest::mouseClick(page._start_btn, Qt::LeftButton);
    QTest::mouseClick(page._skip_btn, Qt::LeftButton);
    QCOMPARE(calls, QStringList({"next", "skip"}));
  }

  void terms_ready_after_the_end_is_reached() {
    QStringList calls;
    TermsPage page([&] { calls << "agree"; }, [&] { calls << "back"; });
    page.resize(560, 728);
    page.show();
    QScrollBar* sb = page._box->verticalScrollBar();
    QVERIFY(wait_until([&] { return sb->maximum() > 40; }, 5000));  // laid out at the shown size
    QVERIFY(!page._is_ready());
    QCOMPARE(page._primary->text(), QString("Scroll to bottom"));
    QVERIFY(page._primary->isDimmed());
    QVERIFY(page._primary->isEnabled());

    // By hand: five short of the end is not there, four is.
    sb->setValue(sb->maximum() - 5);
    QVERIFY(!page._is_ready());
    sb->setValue(sb->maximum() - 4);
    QVERIFY(page._is_ready());
    QCOMPARE(page._primary->text(), QString("I Agree & Continue"));
    QVERIFY(!page._primary->isDimmed());
    // Ready for good.
    sb->setValue(0);
    QVERIFY(page._is_ready());
    QTest::mouseClick(page._primary, Qt::LeftButton);
    QTest::mouseClick(page._back_btn, Qt::LeftButton);
    QCOMPARE(calls, QStringList({"agree", "back"}));
  }

  void terms_button_scrolls_to_the_end() {
    QStringList calls;
    TermsPage page([&] { calls << "agree"; }, [] {});
    page.resize(560, 728);
    page.show();
    QVERIFY(wait_until([&] { return page._box->verticalScrollBar()->maximum() > 40; }, 5000));
    QTest::mouseClick(page._primary, Qt::LeftButton);
    QVERIFY(!page._is_ready());  // the scroll has only begun
    QVERIFY(calls.isEmpty());
    QVERIFY(wait_until([&] { return page._is_ready(); }, 3000));
    QVERIFY(page._box->verticalScrollBar()->value() >= page._box->verticalScrollBar()->maximum() - 4);
    QTest::mouseClick(page._primary, Qt::LeftButton);
    QCOMPARE(calls, QStringList{"agree"});

    struct Case {
      int distance, ms;
    } cases[] = {{1, 600}, {545, 600}, {546, 600}, {1000, 1100}, {1364, 1500}, {100000, 1500}};
    for (const Case& c : cases) QCOMPARE(TermsPage::_scroll_ms(c.distance), c.ms);
  }

  void short_or_missing_terms() {
    {
      QTemporaryDir dir;
      _reset_paths_for_tests(terms_folder(dir, "Short terms.\n"));
      int agreed = 0;
      TermsPage page([&] { ++agreed; }, [] {});
      page.resize(560, 728);
      page.show();
      QVERIFY(wait_until([&] { return page._is_ready(); }, 1000));  // nothing to scroll
      QTest::mouseClick(page._primary, Qt::LeftButton);
      QCOMPARE(agreed, 1);
    }
    {
      QTemporaryDir dir;
      _reset_paths_for_tests(terms_folder(dir, QString()));
      TermsPage page([] {}, [] {});
      QCOMPARE(page._box->toPlainText(),
               QString("Terms of Service\n\nUnable to load the terms text. Please review them at ostrel.io/terms before "
                       "continuing."));
    }
    _reset_paths_for_tests(resources());
    // Our own text ships beside the program.
    QVERIFY(TermsPage::_terms_text(_BASE_DIR() + "/assets/terms.txt").startsWith("Ostrel Control"));
  }

  void qr_code_reads_back_as_the_guide() {
    OSTREL_REQUIRE_TOOL("zbarimg");
    QCOMPARE(_midi_guide_url(), QString("https://ostrel.io/midisetup"));
    _MidiQR qr;
    QVERIFY(!qr._matrix.isEmpty());
    // No quiet zone: the first row starts with a finder pattern's seven dark modules.
    for (int x = 0; x < 7; ++x) QVERIFY(qr._matrix[0][x]);
    QVERIFY(!qr._matrix[0][7]);
    // The smallest symbol for 27 bytes at level M is version 3 (29 modules).
    QCOMPARE(qr._matrix.size(), 29);

    // In both themes: dark modules on a light plate, four modules of it around the code.
    for (const char* theme : {"dark", "light"}) {
      apply_theme(theme);
      _MidiQR shown;
      const QImage px = revealed(shown);
      QCOMPARE(decode_as_shown(px), shown._URL);
      const double cell = 140.0 / (29 + 2 * _MidiQR::_QUIET);
      const int quiet = int(std::floor((140 - cell * 29) / 2.0));
      QVERIFY(quiet >= int(4 * cell));
      // The quiet zone is light all round (corners left aside for the plate's rounding).
      for (int i = 8; i < 140 - 8; ++i) {
        for (const QPoint pt : {QPoint(i, quiet - 1), QPoint(i, 140 - quiet), QPoint(quiet - 1, i),
                                QPoint(140 - quiet, i)}) {
          QVERIFY2(QColor(px.pixel(pt)).lightness() > 200,
                   qPrintable(QStringLiteral("%1 %2,%3").arg(theme).arg(pt.x()).arg(pt.y())));
        }
      }
    }
    apply_theme("dark");
  }

  void qr_reveal() {
    _MidiQR qr;
    // The middle of the top-left finder pattern's corner module, always dark.
    const QPoint module(17, 17);
    QImage before = qr.grab().toImage();  // never shown: nothing drawn
    QCOMPARE(qAlpha(before.pixel(module)), 0);
    qr.show();
    QVERIFY(qr._timer.isActive());
    QCOMPARE(qr._reveal, 0.0);
    // The module revealed last still ends fully drawn.
    std::fill(qr._delays.begin(), qr._delays.end(), 0.999);
    for (int i = 0; i < _MidiQR::kTicks - 1; ++i) qr._tick();
    QVERIFY(qr._timer.isActive());
    const int plate = QColor(_MidiQR::_PLATE).lightness();
    const int ink = QColor(_MidiQR::_INK).lightness();
    const int partial = QColor(qr.grab().toImage().pixel(module)).lightness();
    QVERIFY2(partial > ink && partial < plate, qPrintable(QString::number(partial)));
    qr._tick();
    QVERIFY(!qr._timer.isActive());
    QCOMPARE(qr._reveal, 1.14);
    QCOMPARE(QColor(qr.grab().toImage().pixel(module)).lightness(), ink);
    // Every show replays it with new delays.
    qr.hide();
    qr.show();
    QCOMPARE(qr._reveal, 0.0);
    QVERIFY(qr._delays.first() != 0.999 || qr._delays.last() != 0.999);
  }

  void midi_page_without_a_code_and_its_how_to() {
    _MidiQR none(nullptr, QString(4000, 'x'));  // too long for any symbol
    QVERIFY(none._matrix.isEmpty());
    none.show();
    const QImage img = none.grab().toImage();
    QCOMPARE(QColor(img.pixel(10, 70)), QColor(CARD));

    int done = 0;
    MidiSetupPage page([&] { ++done; });
    page.resize(560, 728);
    page.show();
    QCOMPARE(page._link->text(), QString("ostrel.io/midisetup"));
    QCOMPARE(page._howto_btn->text(), QString("How to enable MIDI mode   \u25BE"));
    QVERIFY(page._howto_block->isHidden());
    QTest::mouseClick(page._howto_btn, Qt::LeftButton);
    QCOMPARE(page._howto_btn->text(), QString("How to enable MIDI mode      \u25B4"));
    QVERIFY(!page._howto_block->isHidden());
    QTest::mouseClick(page._howto_btn, Qt::LeftButton);
    QCOMPARE(page._howto_btn->text(), QString("How to enable MIDI mode      \u25BE"));
    QVERIFY(page._howto_block->isHidden());
    QTest::mouseClick(page._done_btn, Qt::LeftButton);
    QCOMPARE(done, 1);
  }
};

OSTREL_QTEST_MAIN(TestWizardPages)
#include "test_wizard_pages.moc"
