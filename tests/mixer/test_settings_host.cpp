// The mixer page's toolbar, detail pages, toasts and its host of the settings view: in-panel
// where two macro page blocks fit, a full-body takeover where they do not, the width
// watchdog's promote and demote, and the compact toolbar.
#include "core/paths.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "mixer_fixture.h"
#include "settings/settings_dialog.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "ui/inlaid_card.h"
#include "ui/palette.h"

#include <QAnimationDriver>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The animations' clock, moved by hand: a slide lands and the picture's fade-out begins, and
// nothing moves on until the test says so (a loaded machine would otherwise run the fade to its
// end, and delete the picture, between two looks).
class HeldSlideClock : public QAnimationDriver {
 public:
  HeldSlideClock() { install(); }
  ~HeldSlideClock() override { uninstall(); }
  qint64 elapsed() const override { return _now; }
  // Moves the clock on in frames of 16 ms until `done`, letting the posted events of each run.
  bool run_until(const std::function<bool()>& done, int max_ms = 5000) {
    for (int t = 0; t <= max_ms; t += 16) {
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents();
      if (done()) return true;
      _now += 16;
      advance();
    }
    return done();
  }

 private:
  qint64 _now = 0;
};

}  // namespace

class TestSettingsHost : public QObject {
  Q_OBJECT

  std::unique_ptr<QSettings> _s;

  std::unique_ptr<MixerPage> make_page(int width, bool factory = true) {
    auto page = std::make_unique<MixerPage>(_s.get());
    if (factory) {
      page->set_settings_factory([this](QWidget* parent) -> InlineSettingsView* {
        return new SettingsDialog(_s.get(), nullptr, SettingsExtensions{}, parent);
      });
    }
    page->resize(width, 640);
    page->show();
    if (!ostrel::test::window_exposed(page.get())) return nullptr;
    // The first split is set once the page shows, and the macro grid laid out for it.
    if (!wait_until([&] { return page->_initial_split_done && !page->_relayout_pending; }, 3000)) return nullptr;
    return page;
  }
  static bool settled(MixerPage& p) { return panels_settled(&p, 6000); }
  // The page has taken `width`, and every step its resize queued (where the settings decide
  // whether to move) has run: one queued now runs after them.
  static bool resized_to(MixerPage& p, int width) {
    p.resize(width, 640);
    if (!wait_until([&] { return p.width() == width; }, 3000)) return false;
    QObject context;
    bool after = false;
    QTimer::singleShot(0, &context, [&] { after = true; });
    return wait_until([&] { return after; }, 3000);
  }

 private slots:
  void init() {
    fresh_stores();
    keep_favicons_local();
    _s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("host.ini")), QSettings::IniFormat);
    _s->clear();
  }
  void cleanup() { _s.reset(); }

  // Icons and labels together only where every label fits: never below 380, and not where
  // the four labels with their icons need more than the card holds.
  void toolbar_goes_compact_where_labels_do_not_fit() {
    auto page = make_page(1060);
    QVERIFY(page);
    const int full = std::max(380, page->toolbar()->_full_width_needed() + 24);
    for (int card : {379, full - 1, full}) {
      const int left = page->_body_split->width() - 12 - card;
      page->_body_split->setSizes({left, card});
      QVERIFY(wait_until([&] { return page->_macro_card->width() == card; }, 1000));
      QCoreApplication::processEvents();
      for (QPushButton* b : page->toolbar()->buttons()) {
        QCOMPARE(b->icon().isNull(), card != full);
        QCOMPARE(b->text().startsWith(QLatin1String("  ")), card == full);
        QVERIFY2(b->fontMetrics().horizontalAdvance(b->text()) + (b->icon().isNull() ? 0 : 18) <= b->width(),
                 qPrintable(QStringLiteral("%1 at %2").arg(b->text()).arg(card)));
      }
    }
    QCOMPARE(page->toolbar()->buttons()[3]->objectName(), QStringLiteral("toolbtn_settings"));
  }

  void in_panel_where_two_blocks_fit() {
    auto page = make_page(1060);
    QVERIFY(page);
    QCOMPARE(page->macro_blocks_visible(), 2);
    const QList<int> before = page->_body_split->sizes();
    page->toolbar()->buttons()[3]->click();
    SettingsInlineHost& host = page->settings_host();
    QVERIFY(host._settings_inpanel);
    QVERIFY(!host._settings_expanded);
    QVERIFY(settled(*page));
    QCOMPARE(page->_macro_stack->currentIndex(), 2);
    QVERIFY(!page->toolbar()->isVisible());
    QVERIFY(page->_slider_card->isVisible());
    QCOMPARE(page->_body_split->sizes(), before);
    QVERIFY(host._settings_content->isVisible());
    QVERIFY(!page->detail().header()->isVisible());  // the view's own caret leads
    // The view's back caret closes the detail page and keeps the view.
    auto* view = dynamic_cast<SettingsDialog*>(host._settings_src);
    QVERIFY(view->_s5_back_btn->isVisible());
    QPointer<QWidget> content = host._settings_content;
    view->_s5_back_btn->click();
    QVERIFY(settled(*page));
    QCOMPARE(page->_macro_stack->currentIndex(), 0);
    QVERIFY(page->toolbar()->isVisible());
    QVERIFY(content);
    QVERIFY(!content->isVisible());
    QVERIFY(!host._settings_inpanel);
    // Plugins then Settings: the Plugins page alone, then General with its tabs again.
    page->toolbar()->buttons()[2]->click();
    QVERIFY(settled(*page));
    QCOMPARE(view->_cur_tab, 3);
    QCOMPARE(view->_s5_title->text(), QStringLiteral("PLUGINS"));
    page->_show_settings_detail(false);  // already open: only the page switches
    QCOMPARE(view->_cur_tab, 0);
    QVERIFY(view->_tab_buttons[0]->isChecked());
    QCOMPARE(view->_s5_title->text(), QStringLiteral("SETTINGS"));
  }

  // Settings left scrolled down, with the tabs folded away, open again at the top of their
  // page with the tabs shown: never on a page part-way down with no tabs to leave it by.
  void settings_open_again_at_the_top_with_their_tabs() {
    auto page = make_page(1060);
    QVERIFY(page);
    page->toolbar()->buttons()[3]->click();
    QVERIFY(settled(*page));
    SettingsInlineHost& host = page->settings_host();
    auto* view = dynamic_cast<SettingsDialog*>(host._settings_src);
    QVERIFY(view);
    view->_tab_buttons[1]->click();  // Device: taller than the card
    QScrollBar* bar = view->_current_page_bar();
    QVERIFY(bar);
    const int full = view->_s5_tab_scroll->height();
    QVERIFY2(wait_until([&] { return bar->maximum() > full + 10; }, 2000), qPrintable(QString::number(bar->maximum())));
    for (int v = 10; v <= bar->maximum(); v += 10) bar->setValue(v);
    QVERIFY(view->_s5_nav_collapsed);
    QVERIFY(wait_until([&] { return view->_s5_tab_scroll->height() == 0; }, 2000));

    view->_s5_back_btn->click();
    QVERIFY(settled(*page));
    page->toolbar()->buttons()[3]->click();
    QVERIFY(settled(*page));
    QCOMPARE(view->_current_page_bar()->value(), 0);
    QVERIFY(!view->_s5_nav_collapsed);
    // At the height the view's fit gives it now (a pixel or two from before).
    QVERIFY2(view->_s5_tab_scroll->height() >= full - 4, qPrintable(QString::number(view->_s5_tab_scroll->height())));
    QVERIFY(view->_s5_tab_scroll->isVisible());
  }

  void promote_at_539_and_demote_81_wider() {
    auto page = make_page(1060);
    QVERIFY(page);
    page->_show_settings_detail();
    QVERIFY(settled(*page));
    SettingsInlineHost& host = page->settings_host();
    const int left = page->_body_split->sizes()[0];
    // The window narrows until the macro column has 539 px.
    const int w = 24 + left + 12 + 539;
    page->resize(w, 640);
    QVERIFY(wait_until([&] { return host._settings_expanded; }, 2000));
    QVERIFY(host._settings_from_inpanel);
    QVERIFY(host._slider_freeze);
    QVERIFY(settled(*page));
    QCOMPARE(page->_body_split->sizes()[0], 0);
    QCOMPARE(page->_body_split->handleWidth(), 0);
    const int total = host._settings_promote_total;
    QCOMPARE(total, w - 24);
    // 80 px wider: still the takeover.
    QVERIFY(resized_to(*page, w + 80));
    QVERIFY(host._settings_expanded);
    page->resize(w + 81, 640);
    QVERIFY(wait_until([&] { return host._settings_inpanel; }, 2000));
    QVERIFY(!host._settings_expanded);
    QVERIFY(settled(*page));
    QCOMPARE(page->_body_split->handleWidth(), 12);
    QCOMPARE(page->_body_split->sizes()[1], 540);
    QVERIFY(!host._slider_freeze);
    QCOMPARE(page->_macro_stack->currentIndex(), 2);  // settings stayed open throughout
  }

  void takeover_where_one_block_fits() {
    auto page = make_page(720);
    QVERIFY(page);
    QCOMPARE(page->macro_blocks_visible(), 1);
    const QList<int> before = page->_body_split->sizes();
    page->_show_settings_detail();
    SettingsInlineHost& host = page->settings_host();
    QVERIFY(host._settings_expanded);
    QVERIFY(!host._settings_from_inpanel);
    QVERIFY(settled(*page));
    QCOMPARE(page->_body_split->sizes()[0], 0);
    QCOMPARE(page->_macro_stack->currentIndex(), 2);
    QVERIFY(!page->toolbar()->isVisible());
    page->_show_settings_detail();  // open already: nothing moves
    QVERIFY(host._settings_expanded);
    // A takeover opened directly never demotes.
    QVERIFY(resized_to(*page, 1400));
    QVERIFY(host._settings_expanded);
    QVERIFY(resized_to(*page, 720));
    page->_close_detail();
    QVERIFY(settled(*page));
    QVERIFY(!host._settings_expanded);
    QCOMPARE(page->_body_split->sizes(), before);
    QCOMPARE(page->_body_split->handleWidth(), 12);
    QCOMPARE(page->_macro_stack->currentIndex(), 0);
    QVERIFY(page->toolbar()->isVisible());
  }

  void hidden_page_switches_without_slides() {
    auto page = std::make_unique<MixerPage>(_s.get());
    page->set_settings_factory([this](QWidget* parent) -> InlineSettingsView* {
      return new SettingsDialog(_s.get(), nullptr, SettingsExtensions{}, parent);
    });
    page->_show_widgets_detail();
    QCOMPARE(page->_macro_stack->currentIndex(), 2);
    QVERIFY(!page->toolbar()->isVisibleTo(page.get()));
    QVERIFY(!page->detail().sliding());
  }

  void fallback_pages() {
    auto page = make_page(1060);
    QVERIFY(page);
    page->_show_profiles_detail();
    QVERIFY(settled(*page));
    QWidget* first = page->detail().content();
    QCOMPARE(first, page->_prof_content);  // the view has no App profiles page yet
    page->_close_detail();
    QVERIFY(settled(*page));
    page->_show_profiles_detail();
    QCOMPARE(page->detail().content(), first);
    page->_close_detail();
    QVERIFY(settled(*page));
    page->_show_widgets_detail();
    QPointer<QWidget> list = page->detail().content();
    QVERIFY(list && list->objectName() == QStringLiteral("widgetSwitchList"));
    page->_close_detail();
    QTRY_VERIFY_WITH_TIMEOUT(list.isNull(), 2000);  // rebuilt at every opening (deleted later)
  }

  // The picture that slides in is the page it lands on, in the same place: when it fades out
  // over the page no second image of the page shows beside the first.
  void the_slide_picture_lands_on_its_page_data() {
    QTest::addColumn<int>("which");
    QTest::addColumn<int>("width");
    QTest::newRow("profiles") << 0 << 1060;
    QTest::newRow("widgets") << 1 << 1060;
    QTest::newRow("settings in the panel") << 2 << 1060;
    QTest::newRow("settings taking the body") << 3 << 720;
  }
  void the_slide_picture_lands_on_its_page() {
    QFETCH(int, which);
    QFETCH(int, width);
    auto page = make_page(width);
    QVERIFY(page);
    HeldSlideClock clock;
    if (which == 0) page->_show_profiles_detail();
    if (which == 1) page->_show_widgets_detail();
    if (which >= 2) page->_show_settings_detail(false);
    QPointer<QLabel> pic;
    QWidget* target = page->_macro_stack;
    if (which == 3) {
      QVERIFY(page->settings_host()._settings_expanded);
      // Landed when the toolbar goes; the picture then fades out over the card.
      QVERIFY(clock.run_until([&] { return !page->toolbar()->isVisible(); }));
      for (QLabel* l : page->findChildren<QLabel*>(QStringLiteral("settingsSnapshot")))
        if (l->isVisible()) pic = l;
      target = page->_macro_card;
    } else {
      QVERIFY(clock.run_until([&] { return !page->detail().sliding(); }));
      for (QLabel* l : page->findChildren<QLabel*>(QStringLiteral("detailSnapshot")))
        if (l->isVisible()) pic = l;
    }
    QVERIFY(pic);
    // The landing lays the page out in posted events (the toolbar's hiding, the view's fit to
    // its new height), which Qt delivers before the next paint, a posted event of lower
    // priority. A wait whose time slice runs out on a loaded machine returns in the landing's
    // own turn, before them: the page is looked at as that paint shows it.
    QCoreApplication::sendPostedEvents();
    // Where the page is once landed: the picture covers just that.
    const QRect at(pic->mapTo(page.get(), QPoint(0, 0)), pic->size());
    QCOMPARE(at, QRect(target->mapTo(page.get(), QPoint(0, 0)), target->size()));
    // And shows it laid out as it lands: the vertical shift that best matches the picture
    // and the page (the page's own background differs from the picture's, so not the colours).
    const QImage picture = pic->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    pic->hide();
    const QImage landed = page->grab(at).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(landed.size(), picture.size());
    int best = 0;
    double best_diff = 1e18;
    for (int dy = -40; dy <= 40; ++dy) {
      double diff = 0;
      for (int y = 40; y < picture.height() - 40; y += 2) {
        const QRgb* a = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        const QRgb* b = reinterpret_cast<const QRgb*>(landed.constScanLine(y + dy));
        for (int x = 0; x < picture.width(); x += 2) diff += std::abs(qGray(a[x]) - qGray(b[x]));
      }
      if (diff < best_diff) {
        best_diff = diff;
        best = dy;
      }
    }
    QCOMPARE(best, 0);
  }

  // A slide that starts while another runs, or while the last one's picture still fades,
  // begins from where that one ends: no earlier picture stays over the new slide.
  void a_new_slide_lands_the_running_one() {
    auto page = make_page(1060);
    QVERIFY(page);
    const auto pictures = [&] {
      int n = 0;
      for (QLabel* l : page->findChildren<QLabel*>(QStringLiteral("detailSnapshot"))) n += l->isVisible() ? 1 : 0;
      return n;
    };
    page->_show_widgets_detail();
    QVERIFY(page->detail().sliding());
    page->_close_detail();  // the back caret, hit during the opening
    QCOMPARE(pictures(), 1);
    QVERIFY(settled(*page));
    QCOMPARE(page->_macro_stack->currentIndex(), 0);
    QVERIFY(page->toolbar()->isVisible());

    page->_show_widgets_detail();
    QVERIFY(wait_until([&] { return !page->detail().sliding(); }, 3000));
    QCOMPARE(pictures(), 1);  // landed: its picture fades out over the page
    page->_close_detail();
    QCOMPARE(pictures(), 1);  // only the closing slide's
    QVERIFY(settled(*page));
    QCOMPARE(pictures(), 0);
    QCOMPARE(page->_macro_stack->currentIndex(), 0);
  }

  void failing_view_leaves_buttons_inert() {
    auto page = make_page(1060, false);
    QVERIFY(page);
    page->set_settings_factory([](QWidget*) -> InlineSettingsView* { throw std::runtime_error("broken"); });
    page->toolbar()->buttons()[3]->click();
    page->toolbar()->buttons()[2]->click();
    QCOMPARE(page->_macro_stack->currentIndex(), 0);
    QVERIFY(page->toolbar()->isVisible());
    QVERIFY(!page->settings_host()._settings_src);
  }

  void toasts_by_priority() {
    auto page = make_page(1060);
    QVERIFY(page);
    QCOMPARE(page->_discover_toast->text(), QStringLiteral("Discover"));
    QVERIFY(!page->_discover_toast->styleSheet().contains(QStringLiteral("#111214")));
    page->set_toast(QStringLiteral("plugin_update"), QStringLiteral("Plugin Update"), [] {}, true, 10);
    page->set_toast(QStringLiteral("other"), QStringLiteral("Other"), [] {}, true, 10);
    QCOMPARE(page->_discover_toast->text(), QStringLiteral("Plugin Update"));
    page->set_toast(QStringLiteral("plugin_update"), QStringLiteral("Plugin Updates"), [] {}, true, 10);
    QCOMPARE(page->_discover_toast->text(), QStringLiteral("Plugin Updates"));
    QCOMPARE(page->toasts().size(), size_t(3));
    int opened = 0;
    page->set_toast(QStringLiteral("app_update"), QStringLiteral("Update"), [&opened] { ++opened; }, true, 20);
    QCOMPARE(page->_discover_toast->text(), QStringLiteral("Update"));
    QVERIFY(page->_discover_toast->styleSheet().contains(QStringLiteral("color: %1;").arg(ON_ACCENT)));
    page->_discover_toast->click();
    QCOMPARE(opened, 1);
  }
};

OSTREL_QTEST_MAIN(TestSettingsHost)
#include "test_settings_host.moc"
