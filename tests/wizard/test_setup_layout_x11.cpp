// The window's layout around setup on a real X desktop (Xvfb with a window manager): the mixer
// page first shown after the first-run setup is laid out at the mixer's size, not the setup's;
// setup run again from a configured start shows its welcome page centred and whole, and the
// window comes back to where it was after each run, however many times it is run.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "support/text_fit.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/theme.h"
#include "wizard_driver.h"

#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QtTest>

using namespace ostrel;
using test::wait_until;

namespace {

struct SetupLayoutRig {
  std::unique_ptr<test::TestEnv> env = std::make_unique<test::TestEnv>();
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MainWindow> w;

  SetupLayoutRig() {
    _reset_paths_for_tests(test::source_dir() + "/resources");
    _load_icon_fonts();
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    settings = std::make_unique<QSettings>(env->settings_file(), QSettings::IniFormat);
    settings->setValue(QStringLiteral("profile_overlay_enabled"), QStringLiteral("false"));
  }
  ~SetupLayoutRig() {
    w.reset();
    set_credential_store(nullptr);
  }
  test::WizardDriver start(const QPoint& at) {
    MainWindow::Options o;
    o.port_enumerator = [] { return QList<PortInfo>{}; };
    w = std::make_unique<MainWindow>(settings.get(), std::make_unique<AppPeers>(settings.get()), o);
    w->move(at);
    w->show();
    return test::WizardDriver{w.get()};
  }
  MixerPage* page() const { return w->findChild<MixerPage*>(); }
  // The window at `size`, its size ease over and its layouts done.
  bool at_size(const QSize& size) const {
    return wait_until([&] { return w->size() == size; }, 5000) && test::settled_for_picture(w.get());
  }
  // Through "Skip setup" and the terms to the mixer page.
  bool skip_to_mixer(test::WizardDriver& d) const {
    if (!d.on(MainWindow::P_WELCOME)) return false;
    d.click(d.page<WelcomePage>()->_skip_btn);
    return d.on(MainWindow::P_TERMS) && d.agree_to_terms() && d.on(MainWindow::P_MIXER) && at_size(QSize(1060, 700));
  }
};

// Faders whose name loses its end to an ellipsis in its chip, or too narrow for their ticks
// (which fade in between 64 and 80 px of width).
QString setup_faders_cut(MixerPage* page) {
  QStringList cut;
  for (VerticalSlider* f : page->findChildren<VerticalSlider*>()) {
    QFont font(MONO(), 9);
    font.setBold(true);
    font.setLetterSpacing(QFont::PercentageSpacing, 110);
    const int need = QFontMetrics(font).horizontalAdvance(f->label().toUpper());
    if (need > f->label_rect().width() - 8) cut << QStringLiteral("%1 (%2 px for %3)").arg(f->label()).arg(f->width()).arg(need);
    else if (f->width() < 80) cut << QStringLiteral("%1 without ticks (%2 px)").arg(f->label()).arg(f->width());
  }
  return cut.join(QStringLiteral(", "));
}

}  // namespace

class TestSetupLayoutX11 : public QObject {
  Q_OBJECT

 private slots:
  // The first mixer view after the first-run setup: the channels card takes the split of a
  // start on the mixer page (420 px at the mixer's size), and its faders' names fit.
  void the_first_mixer_view_after_setup_has_the_mixers_layout_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void the_first_mixer_view_after_setup_has_the_mixers_layout() {
    QFETCH(QString, theme);
    apply_theme(theme);
    int fresh_split = 0;
    {
      SetupLayoutRig r;
      r.settings->setValue(QStringLiteral("theme_mode"), theme);
      r.settings->setValue(QStringLiteral("setup_complete"), true);
      test::WizardDriver d = r.start(QPoint(40, 40));
      QVERIFY(d.on(MainWindow::P_MIXER));
      QVERIFY(r.at_size(QSize(1060, 700)));
      fresh_split = r.page()->body_split_sizes().value(0);
    }
    QCOMPARE(fresh_split, 420);
    SetupLayoutRig r;
    r.settings->setValue(QStringLiteral("theme_mode"), theme);
    test::WizardDriver d = r.start(QPoint(40, 40));
    QVERIFY(r.skip_to_mixer(d));
    QTRY_COMPARE(r.page()->body_split_sizes().value(0), fresh_split);
    const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots/wizard"));
    QDir().mkpath(dir);
    QVERIFY(r.w->grab().save(QDir(dir).filePath(QStringLiteral("%1-first-mixer.png").arg(theme))));
    const QString cut = setup_faders_cut(r.page());
    QVERIFY2(cut.isEmpty(), qPrintable(cut));
    apply_theme(QStringLiteral("dark"));
  }

  // Setup run again from the mixer: the welcome page's texts and buttons centred and whole
  // once the window has its setup size, and after each run the window is back where it was.
  void running_setup_again_keeps_the_window_in_place_and_the_welcome_page_whole_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void running_setup_again_keeps_the_window_in_place_and_the_welcome_page_whole() {
    QFETCH(QString, theme);
    SetupLayoutRig r;
    apply_theme(theme);
    r.settings->setValue(QStringLiteral("setup_complete"), true);
    r.settings->setValue(QStringLiteral("theme_mode"), theme);
    test::WizardDriver d = r.start(QPoint(100, 30));
    QVERIFY(d.on(MainWindow::P_MIXER));
    QVERIFY(r.at_size(QSize(1060, 700)));
    const QPoint home = r.w->pos();
    for (int run = 1; run <= 3; ++run) {
      r.w->_rerun_setup();
      QVERIFY(d.on(MainWindow::P_WELCOME));
      QVERIFY(r.at_size(QSize(560, 780)));
      // The intro, on the first run, moves its items' pictures, not their places: the picture
      // below waits for its end.
      WelcomePage* welcome = d.page<WelcomePage>();
      if (run == 1) QVERIFY(test::entrance_over(welcome, 40));
      for (QWidget* item : {static_cast<QWidget*>(welcome->_skip_btn), static_cast<QWidget*>(welcome->_button_row),
                            static_cast<QWidget*>(welcome->_headline)}) {
        const int off = item->geometry().center().x() - welcome->width() / 2;
        QVERIFY2(qAbs(off) <= 2, qPrintable(QStringLiteral("run %1: %2 off centre by %3 px")
                                                .arg(run)
                                                .arg(item->objectName().isEmpty() ? item->metaObject()->className()
                                                                                  : item->objectName())
                                                .arg(off)));
      }
      if (run == 1) {
        const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots/wizard"));
        QDir().mkpath(dir);
        QVERIFY(r.w->grab().save(QDir(dir).filePath(QStringLiteral("%1-rerun-welcome.png").arg(theme))));
      }
      const QStringList cut = test::cut_texts(welcome);
      QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("run %1: %2").arg(run).arg(cut.join("; "))));
      QVERIFY(r.skip_to_mixer(d));
      QVERIFY2((r.w->pos() - home).manhattanLength() <= 2,
               qPrintable(QStringLiteral("run %1: the window moved from (%2, %3) to (%4, %5)")
                              .arg(run)
                              .arg(home.x())
                              .arg(home.y())
                              .arg(r.w->pos().x())
                              .arg(r.w->pos().y())));
    }
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestSetupLayoutX11)
#include "test_setup_layout_x11.moc"
