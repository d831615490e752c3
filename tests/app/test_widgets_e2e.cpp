// The whole program's window with the fake deck on a pseudo-terminal: the toolbar's Widgets
// entry opens the settings view's Widgets page, whose clock switch reaches the deck's clock
// line at once, whose demo and progress-bar buttons write their lines, and whose Music Source
// follows a source the deck switches to; screenshots of the page in the window, both themes.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/paths.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "settings/settings_dialog.h"
#include "support/fake_deck.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "support/text_fit.h"
#include "support/window_rounds.h"
#include "ui/fa_icon.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"
#include "support/animation_states.h"
#include "window_on_deck.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QStackedWidget>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestWidgetsE2E : public QObject {
  Q_OBJECT

  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  bool settled() const { return panels_settled(page()); }
  // The window and the settings view behind the Widgets page at rest.
  bool resting() const { return at_rest({_on.w.get(), dynamic_cast<QObject*>(page()->settings_host()._settings_src)}); }
  QWidget* widgets_page() const { return page()->settings_host()._widgets_full; }
  template <class T>
  T* in_page(const char* name) const {
    return widgets_page()->findChild<T*>(QString::fromLatin1(name));
  }
  int lines_starting(const QString& prefix) const {
    int n = 0;
    for (const QString& l : _on.deck.line_texts()) n += l.startsWith(prefix);
    return n;
  }
  QString last_line_starting(const QString& prefix) const {
    const QStringList lines = _on.deck.line_texts();
    for (int i = lines.size() - 1; i >= 0; --i)
      if (lines[i].startsWith(prefix)) return lines[i];
    return QString();
  }
  bool open_widgets() {
    page()->toolbar()->buttons()[1]->click();  // WIDGETS
    return settled() && widgets_page() && widgets_page()->isVisible();
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    QString why;
    QVERIFY2(_on.start([](QSettings& s) {
      // The clock's sun times are looked up on a port where nothing answers.
      s.setValue(QStringLiteral("ip_geolocation_base"), QStringLiteral("http://127.0.0.1:9"));
      s.setValue(QStringLiteral("weather_geocoding_base"), QStringLiteral("http://127.0.0.1:9"));
      s.setValue(QStringLiteral("weather_forecast_base"), QStringLiteral("http://127.0.0.1:9"));
      // A smart-home slot whose name is longer than its card is wide.
      s.setValue(QStringLiteral("widget_ha_entity_0"),
                 QStringLiteral("light.living_room_ceiling_light_over_the_dining_table"));
    }, &why), qPrintable(why));
  }


  void cleanupTestCase() {
    _on.stop();
  }

  void the_widgets_entry_shows_the_page_that_acts_on_the_deck() {
    QVERIFY(open_widgets());
    QCOMPARE(widgets_page()->objectName(), QStringLiteral("s5Widgets"));

    // The deck shows its clock: the 24-hour switch sends the new clock line at once.
    _on.deck.send_line(QStringLiteral("STATE,PAGE,MULTI"));
    _on.deck.send_line(QStringLiteral("STATE,WIDGET,TIME"));
    QVERIFY(wait_until([this] { return lines_starting(QStringLiteral("MULTITIME=")) > 0; }, 5000));
    QVERIFY(last_line_starting(QStringLiteral("MULTITIME=")).contains(QRegularExpression(QStringLiteral("\\|(AM|PM)\\|"))));
    const int before = lines_starting(QStringLiteral("MULTITIME="));
    in_page<S5Toggle>("widClock24h")->setChecked(true);
    QCOMPARE(_on.settings->value(QStringLiteral("widget_clock_24h")).toString(), QStringLiteral("true"));
    QVERIFY(wait_until([&] { return lines_starting(QStringLiteral("MULTITIME=")) > before; }, 3000));
    // 24-hour lines carry an empty AM/PM field.
    QVERIFY2(last_line_starting(QStringLiteral("MULTITIME=")).contains(QRegularExpression(QStringLiteral("\\|\\|[^|]*\\|[^|]*$"))),
             qPrintable(last_line_starting(QStringLiteral("MULTITIME="))));

    // Demo and progress-bar lines.
    for (QPushButton* b : widgets_page()->findChildren<QPushButton*>(QStringLiteral("widDemo"))) {
      if (b->text() != QLatin1String("LIVE + REC")) continue;
      b->click();
    }
    QVERIFY(_on.deck.wait_for_line(QStringLiteral("MULTIOBSDATA=1|1|Webcam|02:10:00|4500|30|12|1.50 GB"), 3000));
    in_page<S5Toggle>("widSpotifyBar")->setChecked(false);
    QVERIFY(_on.deck.wait_for_line(QStringLiteral("MULTISPOTBAR=0"), 3000));

    // The deck switches the now-playing source: the stored value and the choice follow.
    auto* source = in_page<QComboBox>("widSpotifySource");
    QCOMPARE(source->currentData().toString(), QStringLiteral("spotify"));
    _on.deck.send_line(QStringLiteral("MUSICMODE_REQUEST=smtc"));
    QVERIFY(wait_until([source] { return source->currentData().toString() == QLatin1String("smtc"); }, 5000));
    QCOMPARE(_on.settings->value(QStringLiteral("widget_music_source")).toString(), QStringLiteral("smtc"));

    page()->_close_detail();
    QVERIFY(settled());
  }

  // The Widgets page as the toolbar's entry shows it, in both themes.
  void screenshots() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/widgets"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      apply_theme(theme);
      _on.peers->refresh_theme();
      QVERIFY(open_widgets());
      QButtonGroup* rail = nullptr;
      for (auto* g : widgets_page()->findChildren<QButtonGroup*>()) rail = g;
      if (rail && rail->button(5)) rail->button(5)->click();  // the smart-home slots
      QVERIFY(resting());
      QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("window_widgets_home_%1.png").arg(theme))));
      // Every category at the window's default size: no text cut short, no placeholder cut by
      // its field.
      QVERIFY(rail);
      for (QAbstractButton* b : rail->buttons()) {
        b->click();
        QVERIFY(resting());
        const int k = rail->id(b);
        QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("window_widgets_%1_%2.png").arg(k).arg(theme))));
        QStackedWidget* pages = widgets_page()->findChild<QStackedWidget*>(QStringLiteral("widStack"));
        QWidget* shown = pages ? pages->currentWidget() : widgets_page();
        const QStringList cut = cut_texts(shown) + cut_placeholders(shown);
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1, page %2: %3").arg(theme).arg(k).arg(cut.join("; "))));
      }
      if (rail && rail->button(0)) rail->button(0)->click();
      page()->_close_detail();
      QVERIFY(settled());
    }
  }
};

OSTREL_QTEST_MAIN(TestWidgetsE2E)
#include "test_widgets_e2e.moc"
