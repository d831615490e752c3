// The settings view's shell and control kit: fits to the panel it is given, the tab bar's
// collapse, the lazy pages, the header readout, the closing rules and the kit's builders.
#include "core/paths.h"
#include "fake_settings_host.h"
#include "settings/settings_dialog.h"
#include "ui/legible.h"
#include "support/animation_states.h"
#include "support/message_box_answerer.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextDocument>
#include <QVariantAnimation>
#include <QRegularExpression>
#include <QtTest>

#include <cstdlib>

#include <memory>
#include <stdexcept>

using namespace ostrel;
using namespace ostrel::test;

namespace {

std::unique_ptr<QSettings> fresh_view_settings() {
  auto s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("view.ini")),
                                       QSettings::IniFormat);
  s->clear();
  return s;
}

int spacing_at(QVBoxLayout* lay, int idx) { return lay->itemAt(idx)->spacerItem()->sizeHint().height(); }

// The view held in a shown panel 620 x 360, its body laid out in it as the mixer page lays it.
struct HeldView {
  std::unique_ptr<QSettings> s = fresh_view_settings();
  FakeSettingsHost host;
  QWidget holder;
  QPointer<SettingsDialog> view;
  HeldView() {
    auto* lay = new QVBoxLayout(&holder);
    lay->setContentsMargins(0, 0, 0, 0);
    view = new SettingsDialog(s.get(), &host, {}, &holder);
    view->set_held(true);
    lay->addWidget(view->_content);
    holder.resize(620, 360);
    holder.show();
  }
  ~HeldView() { delete view.data(); }
};
}  // namespace

class TestSettingsShell : public QObject {
  Q_OBJECT

 private slots:
  void vertical_fit_data() {
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("title_pt");
    QTest::addColumn<int>("button_h");
    QTest::addColumn<int>("bar_h");
    QTest::addColumn<int>("row_min");
    QTest::addColumn<int>("top");
    QTest::addColumn<int>("bottom");
    QTest::newRow("compact") << 400 << 12 << 24 << 34 << 30 << 6 << 6;
    QTest::newRow("460") << 460 << 12 << 24 << 34 << 30 << 6 << 6;
    QTest::newRow("halfway rounds to even") << 510 << 16 << 28 << 39 << 36 << 13 << 11;
    QTest::newRow("560") << 560 << 21 << 32 << 44 << 42 << 20 << 16;
    QTest::newRow("tall") << 900 << 21 << 32 << 44 << 42 << 20 << 16;
  }
  void vertical_fit() {
    QFETCH(int, height);
    QFETCH(int, title_pt);
    QFETCH(int, button_h);
    QFETCH(int, bar_h);
    QFETCH(int, row_min);
    QFETCH(int, top);
    QFETCH(int, bottom);
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    QFrame* early_row = view._s5_row(QStringLiteral("Early"));
    view._apply_v_compact(height);
    QCOMPARE(view._s5_title->font().pointSize(), title_pt);
    QCOMPARE(view._tab_buttons[0]->maximumHeight(), button_h);
    QCOMPARE(*view._s5_tab_h, bar_h);
    QCOMPARE(view._s5_tab_scroll->maximumHeight(), bar_h);
    QCOMPARE(view._s5_row_min, row_min);
    QCOMPARE(early_row->minimumHeight(), row_min);
    // A row built after the fit starts at the floor.
    QCOMPARE(view._s5_row(QStringLiteral("Late"))->minimumHeight(), row_min);
    QCOMPARE(view._root->contentsMargins().top(), top);
    QCOMPARE(view._root->contentsMargins().bottom(), bottom);
  }

  void same_fit_changes_nothing() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    view._apply_v_compact(600);
    view._s5_set_plugins_only(false);  // sets the three spacings to 10
    view._apply_v_compact(700);        // same nine values: nothing is redone
    QCOMPARE(spacing_at(view._root, view._header_spacing_idx), 10);
    QCOMPARE(spacing_at(view._root, view._tabs_spacing_idx), 10);
    view._apply_v_compact(500);
    QCOMPARE(spacing_at(view._root, view._tabs_spacing_idx), 9);
  }

  void narrow_keeps_labels() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    for (int w : {429, 430}) {
      view._content->resize(w, 600);
      view._apply_narrow(w < 430);
      QCOMPARE(*view._nav_compact, w < 430);
      QCOMPARE(view._tab_buttons[2]->text(), QStringLiteral("CONNECTIONS"));
    }
  }

  void tab_bar_collapses_while_scrolling() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    view._apply_v_compact(600);
    view._s5_on_page_scroll(40);
    QVERIFY(!view._s5_nav_collapsed);
    view._s5_on_page_scroll(50);
    QVERIFY(view._s5_nav_collapsed);
    QVERIFY(wait_until([&] { return view._s5_tab_scroll->maximumHeight() == 0; }, 2000));
    view._s5_on_page_scroll(38);  // back by 12
    QVERIFY(view._s5_nav_collapsed);
    view._s5_on_page_scroll(25);  // back by 13
    QVERIFY(!view._s5_nav_collapsed);
    QVERIFY(wait_until([&] { return view._s5_tab_scroll->maximumHeight() == 44; }, 2000));
    // Plugins-only never collapses.
    view._s5_set_plugins_only(true);
    view._s5_on_page_scroll(200);
    QVERIFY(!view._s5_nav_collapsed);
  }

  // In use: the tabs come back whenever the page is at its top, however slowly it was
  // scrolled up; a page that cannot scroll shows them; pages scrolled outside the view (App
  // profiles, Widgets) never hide them.
  void tab_bar_returns_at_the_top() {
    HeldView held;
    QVERIFY(ostrel::test::window_exposed(&held.holder));
    QWidget& holder = held.holder;
    QPointer<SettingsDialog>& view = held.view;
    view->_switch_page(1);  // the Device page, two columns stacked at this width
    QScrollBar* bar = view->_current_page_bar();
    QVERIFY(bar);
    QVERIFY2(wait_until([&] { return bar->maximum() > 120; }, 2000), qPrintable(QString::number(bar->maximum())));
    const int full = view->_s5_tab_scroll->height();
    QVERIFY(full > 0);
    const auto shown = [&] { return wait_until([&] { return view->_s5_tab_scroll->height() == full; }, 2000); };
    const auto hidden = [&] { return wait_until([&] { return view->_s5_tab_scroll->height() == 0; }, 2000); };

    bar->setValue(60);
    QVERIFY(view->_s5_nav_collapsed);
    QVERIFY(hidden());
    for (int v = bar->value() - 5; v >= 0; v -= 5) bar->setValue(v);  // a slow drag up
    QVERIFY(!view->_s5_nav_collapsed);
    QVERIFY(shown());

    // Another page, at its top: the tabs show.
    bar->setValue(60);
    QVERIFY(hidden());
    view->_switch_page(2);
    QVERIFY(!view->_s5_nav_collapsed);
    QVERIFY(shown());
    view->_switch_page(1);
    QVERIFY(!view->_s5_nav_collapsed);  // back on a page left scrolled: the tabs stay

    // A page that grows too short to scroll (a taller panel) shows them.
    bar->setValue(0);
    bar->setValue(60);
    QVERIFY(hidden());
    holder.resize(620, 2400);
    QVERIFY(wait_until([&] { return bar->maximum() == 0; }, 2000));
    QVERIFY(!view->_s5_nav_collapsed);
    QVERIFY(shown());

    // Pages the mixer page shows outside the view scroll without touching its tabs; and a
    // view opened again finds them there.
    holder.resize(620, 360);
    QWidget* tall = new QWidget;
    tall->setMinimumHeight(2000);
    QScrollArea* outside = view->_s5_wrap(tall);
    outside->resize(400, 300);
    outside->show();
    outside->verticalScrollBar()->setValue(200);
    QVERIFY(!view->_s5_nav_collapsed);
    delete outside;
    bar->setValue(60);
    QVERIFY(hidden());
    holder.hide();
    bar->setValue(0);
    holder.show();
    QVERIFY(!view->_s5_nav_collapsed);
    QVERIFY(shown());
  }

  // The collapse gives a page scrolled to its end more room, and its end comes down with it.
  // Frames that come late (a busy machine) move it by more than a scroll-up's threshold in one
  // step: the tabs still stay hidden, and a real scroll-up from there still brings them back.
  void tab_bar_stays_hidden_while_its_collapse_pulls_the_page_end() {
    HeldView held;
    QVERIFY(ostrel::test::window_exposed(&held.holder));
    QPointer<SettingsDialog>& view = held.view;
    view->_switch_page(1);
    QScrollBar* bar = view->_current_page_bar();
    QVERIFY(bar);
    QVERIFY2(wait_until([&] { return bar->maximum() > 120; }, 2000), qPrintable(QString::number(bar->maximum())));
    // The page restacks its columns to this width in posted layout passes that the wait may
    // return before: its end is where they leave it.
    QCoreApplication::sendPostedEvents();
    const int full = view->_s5_tab_scroll->height();
    const int step0 = bar->pageStep();
    QVERIFY(full > 2 * 12);

    bar->setValue(bar->maximum());
    QVERIFY(view->_s5_nav_collapsed);
    QPointer<QVariantAnimation> anim = view->_collapse_anim;
    QVERIFY(anim);
    anim->pause();  // its frames are driven by hand from here: two, each half the way
    for (int t : {anim->duration() / 2, anim->duration()}) {
      const int before = bar->value();
      anim->setCurrentTime(t);
      const int gained = full - view->_s5_tab_scroll->height();
      QVERIFY(wait_until([&] { return bar->pageStep() == step0 + gained; }, 2000));
      QCOMPARE(bar->value(), bar->maximum());
      QVERIFY2(before - bar->value() > 12, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(bar->value())));
      QVERIFY(view->_s5_nav_collapsed);
    }
    QCOMPARE(view->_s5_tab_scroll->height(), 0);

    bar->setValue(bar->value() - 13);  // the user's scroll-up
    QVERIFY(!view->_s5_nav_collapsed);
    QVERIFY(wait_until([&] { return view->_s5_tab_scroll->height() == full; }, 2000));
  }

  void pages_build_lazily_one_per_turn() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    QVERIFY(view._page_loaded[0]);
    QVERIFY(!view._page_loaded[1]);
    QCoreApplication::processEvents();
    QVERIFY(view._page_loaded[1]);
    QVERIFY(!view._page_loaded[2]);
    QVERIFY(wait_until([&] { return view._page_loaded[3]; }, 2000));
  }

  void failing_page_is_retried() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    int attempts = 0;
    SettingsExtensions ext;
    ext.plugins_page = [&attempts](SettingsDialog& v) -> QWidget* {
      if (++attempts < 3) throw std::runtime_error("plugins page not ready");
      return v._s5_wrap(new QLabel(QStringLiteral("plugins")));
    };
    SettingsDialog view(s.get(), &host, ext);
    QVERIFY(wait_until([&] { return attempts == 1; }, 2000));  // the prebuild tried and stopped
    QVERIFY(wait_until([&] { return view._idle.empty(); }, 5000));  // every prebuild step ran
    QCOMPARE(attempts, 1);
    view._switch_page(3);  // fails again: the empty placeholder shows
    QCOMPARE(attempts, 2);
    QCOMPARE(view._stack->currentIndex(), 3);
    QVERIFY(!view._page_loaded[3]);
    view._switch_page(0);
    view._switch_page(3);
    QVERIFY(view._page_loaded[3]);
    QCOMPARE(attempts, 3);
  }

  void plugins_page_keeps_selector_and_docks_switcher_once() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsExtensions ext;
    QWidget* seg = nullptr;
    ext.plugins_page = [&seg](SettingsDialog& v) -> QWidget* {
      auto [page, lay] = v._s5_page();
      auto* row = new QHBoxLayout;
      seg = new QLabel(QStringLiteral("INSTALLED | DISCOVER"));
      row->addWidget(seg);
      lay->addLayout(row);
      v._s5_seg_box = seg;
      v._s5_plug_seg_row = row;
      return v._s5_wrap(page);
    };
    SettingsDialog view(s.get(), &host, ext);
    view._content->resize(800, 600);
    view._switch_page(1);
    // Under DEVICE (a pixel of rounding aside while the loaded machine lays the bar out late),
    // once its slide and the lead's have ended however slowly the machine runs them.
    auto under = [&view](int tab) { return std::abs(view._selector->x() - view._tab_buttons[tab]->x()) <= 1; };
    QTRY_VERIFY_WITH_TIMEOUT(under(1), 3000);
    QVERIFY(at_rest({&view}));
    QVERIFY(under(1));
    const QPoint lead = view._rule_lead->pos();
    view._switch_page(3);
    QCOMPARE(view._cur_tab, 3);
    QVERIFY(at_rest({&view}));
    // Still under DEVICE, also when the tab bar was laid out again meanwhile.
    QVERIFY(under(1));
    QCOMPARE(view._rule_lead->pos(), lead);
    view._content->resize(700, 600);
    QTRY_VERIFY_WITH_TIMEOUT(under(1), 2000);

    view._s5_set_plugins_only(true);
    QCOMPARE(view._header_row->indexOf(seg), view._dock_slot);
    const int header_count = view._header_row->count();
    view._s5_set_plugins_only(true);
    QCOMPARE(view._header_row->count(), header_count);
    QCOMPARE(view._s5_title->text(), QStringLiteral("PLUGINS"));
    QVERIFY(!view._s5_tab_scroll->isVisibleTo(view._content));
    QCOMPARE(view._root->contentsMargins().left(), 12);
    QCOMPARE(view._root->contentsMargins().bottom(), 0);
    view._s5_set_plugins_only(false);
    QCOMPARE(view._header_row->indexOf(seg), -1);
    QCOMPARE(view._s5_plug_seg_row->indexOf(seg), 0);
    QCOMPARE(view._s5_title->text(), QStringLiteral("SETTINGS"));
    QVERIFY(view._s5_back_btn->isVisibleTo(view._content));  // stays from the first call on
  }

  void update_dot_only_from_construction() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    {
      SettingsDialog view(s.get(), &host);
      QVERIFY(!view._update_dot->isVisibleTo(view._tab_buttons[0]));
      s->setValue(QStringLiteral("app_update_version"), QStringLiteral("5.2.0"));
      QVERIFY(!view._update_dot->isVisibleTo(view._tab_buttons[0]));
    }
    SettingsDialog view(s.get(), &host);
    QVERIFY(view._update_dot->isVisibleTo(view._tab_buttons[0]));
  }

  void header_readout() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    QVERIFY(view._s5_meta->text().startsWith(QStringLiteral("R5K DESKTOP &middot; V5.1<br>")));
    QVERIFY(view._s5_meta->text().contains(QStringLiteral("disconnected")));
    host.device.connected = true;
    host.selected = QStringLiteral("/dev/ttyACM<b>0</b>");
    view._s5_refresh_meta();
    // A port name is shown as text.
    QVERIFY(view._s5_meta->text().contains(QStringLiteral("connected &middot; /dev/ttyACM&lt;b&gt;0&lt;/b&gt;")));
    host.reader = true;
    host.port = QStringLiteral("/dev/ttyACM1");
    view._s5_refresh_meta();
    QVERIFY(view._s5_meta->text().contains(QStringLiteral("/dev/ttyACM1")));
    host.device.frozen = true;
    view._s5_refresh_meta();
    QVERIFY(view._s5_meta->text().contains(QStringLiteral("not responding")));
    QVERIFY(view._s5_meta->text().contains(S5_ORANGE));
  }

  // A long port name gives up its middle to the room beside the title: the header stays inside
  // the view, the title whole, the whole name in the readout's tooltip; with room enough a name
  // shows whole, and no tooltip repeats it.
  void a_long_port_fits_the_header() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    host.device.connected = true;
    host.reader = true;
    const QString port = QStringLiteral("/dev/serial/by-id/usb-Ostrel_Works_R5K_Desktop_OSTREL-FAKE-0001-if00");
    host.port = port;
    SettingsDialog view(s.get(), &host);
    auto holder = std::make_unique<QWidget>();
    QWidget* content = view._content;
    content->setParent(holder.get());
    BodyGivenBack give_back{content, &view};
    holder->resize(600, 600);
    content->resize(600, 600);
    holder->show();
    content->show();
    QVERIFY(ostrel::test::window_exposed(holder.get()));
    view._s5_refresh_meta();
    QLabel* meta = view._s5_meta;
    // Measured once laid out at the shown size.
    QVERIFY(wait_until(
        [&] {
          return meta->geometry().right() < content->width() &&
                 view._s5_title->width() >= view._s5_title->sizeHint().width();
        },
        3000));
    QTextDocument shown;
    shown.setHtml(meta->text());
    const QStringList lines = shown.toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines[1].contains(QChar(0x2026)) && lines[1].endsWith(QStringLiteral("if00")), qPrintable(lines[1]));
    QVERIFY2(meta->fontMetrics().horizontalAdvance(lines[1]) <= meta->width(), qPrintable(lines[1]));
    QCOMPARE(meta->toolTip(), port);

    host.port = QStringLiteral("/dev/ttyACM0");
    holder->resize(860, 600);
    content->resize(860, 600);
    QVERIFY(wait_until([&] { return content->width() == 860; }, 3000));
    QVERIFY(at_rest({holder.get(), &view}));
    view._s5_refresh_meta();
    QVERIFY2(meta->text().contains(QStringLiteral("connected &middot; /dev/ttyACM0")), qPrintable(meta->text()));
    QVERIFY(meta->toolTip().isEmpty());
  }

  // The readout is fitted to its width however the view comes to be shown: built and sized
  // before it is ever shown (the host's warm-up), then shown with no status redraw, and again
  // after a theme switch restyles the view. Its port line ends in an ellipsis, never cut off
  // mid-letter at the label's edge.
  void the_port_fits_when_first_shown_and_after_a_theme_switch() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    host.device.connected = true;
    host.reader = true;
    host.port = QStringLiteral("/dev/serial/by-id/usb-Ostrel_Works_R5K_Desktop_OSTREL-FAKE-0001-if00");
    SettingsDialog view(s.get(), &host);
    auto holder = std::make_unique<QWidget>();
    QWidget* content = view._content;
    content->setParent(holder.get());
    BodyGivenBack give_back{content, &view, true};
    holder->resize(600, 600);
    content->resize(600, 600);
    // Once the line is laid out at its new size, however late that comes.
    auto port_line_fits = [&](const char* when) -> bool {
      QLabel* meta = view._s5_meta;
      QStringList lines;
      const auto fits = [&] {
        QTextDocument shown;
        shown.setHtml(meta->text());
        lines = shown.toPlainText().split(QLatin1Char('\n'));
        return lines.size() == 2 && meta->fontMetrics().horizontalAdvance(lines[1]) <= meta->width();
      };
      QCoreApplication::sendPostedEvents();  // the layout a change asked for runs first
      if (wait_until(fits, 3000)) return true;
      qWarning("%s: \"%s\" in %d px", when, qPrintable(lines.value(1)), meta->width());
      return false;
    };
    // Laid out while hidden, as the warm-up renders it.
    content->ensurePolished();
    content->layout()->activate();
    holder->show();
    content->show();
    QVERIFY(ostrel::test::window_exposed(holder.get()));
    QVERIFY(port_line_fits("first shown"));
    view._on_theme_toggle(false);
    QVERIFY(port_line_fits("light theme"));
    view._on_theme_toggle(true);
    QVERIFY(port_line_fits("dark theme again"));
  }

  void held_view_is_never_closed() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    auto* holder = new QWidget;
    holder->resize(800, 600);
    QPointer<SettingsDialog> view = new SettingsDialog(s.get(), &host, {}, holder);
    view->set_held(true);
    QPointer<QWidget> content = view->_content;
    content->setParent(holder);
    holder->show();
    content->show();
    int closes = 0;
    view->set_back_cb([&closes] { ++closes; });
    view->accept();
    view->done(QDialog::Rejected);
    view->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(view);
    QVERIFY(content);
    QCOMPARE(closes, 3);
    // Not held: the dialog form closes and deletes itself, and its body with it.
    view->set_held(false);
    view->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!view);
    QVERIFY(!content);
    delete holder;
  }

  void firmware_upload_blocks_closing() {
    auto s = fresh_view_settings();
    FakeSettingsHost host;
    bool uploading = true;
    SettingsExtensions ext;
    ext.ota_running = [&uploading] { return uploading; };
    QPointer<SettingsDialog> view = new SettingsDialog(s.get(), &host, ext);
    MessageBoxAnswerer boxes;
    boxes.answer_next(QMessageBox::Ok);
    view->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(view);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Firmware Update In Progress"));
    uploading = false;
    view->reject();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!view);
  }
};

class TestSettingsKit : public QObject {
  Q_OBJECT

 private slots:
  // Side by side from 620 px, each column half the width; a column whose text needs more than
  // half stays stacked until both halves hold it, and stacks again when its text grows.
  void two_columns_reflow_at_620() {
    auto s = fresh_view_settings();
    SettingsDialog view(s.get(), nullptr);
    SettingsDialog::TwoCol tc = view._s5_twocol();
    auto* left = new QLabel(QStringLiteral("left"));
    tc.left->addWidget(left);
    tc.right->addWidget(new QLabel(QStringLiteral("r")));
    auto* box = qobject_cast<QBoxLayout*>(tc.container->layout());
    const auto at = [&](int width) {
      tc.container->resize(width, 300);
      QCoreApplication::processEvents();
      box->activate();
      return box->direction();
    };
    tc.container->show();
    QCOMPARE(at(619), QBoxLayout::TopToBottom);
    QCOMPARE(box->spacing(), 10);
    QCOMPARE(at(620), QBoxLayout::LeftToRight);
    QCOMPARE(box->spacing(), 28);
    QWidget* l = tc.left->parentWidget();
    QWidget* r = tc.right->parentWidget();
    QCOMPARE(l->width(), r->width());
    QCOMPARE(l->width() + r->width() + 28, 620);

    // Wider than half of 620: whole in one column above the other, side by side only where
    // half the width holds it.
    left->setText(QStringLiteral("a very long left column text that is wider than half of the body"));
    const int need = left->minimumSizeHint().width();
    QVERIFY(need > (620 - 28) / 2);
    QVERIFY(wait_until([&] { return box->direction() == QBoxLayout::TopToBottom; }, 2000));  // at 620 still
    QCOMPARE(at(2 * need + 27), QBoxLayout::TopToBottom);
    QVERIFY(left->width() >= need);
    QCOMPARE(at(2 * need + 28), QBoxLayout::LeftToRight);
    QVERIFY(left->width() >= need);
    delete tc.container;
  }

  void stepper_edges() {
    auto s = fresh_view_settings();
    SettingsDialog view(s.get(), nullptr);
    QList<int> seen;
    QWidget* st = view._s5_stepper(120, [&](int v) { seen << v; }, 0, 100, 5, QStringLiteral("%"));
    auto* value = st->findChild<QLabel*>(QStringLiteral("s5StepValue"));
    auto* plus = st->findChild<QPushButton*>(QStringLiteral("s5StepPlus"));
    auto* minus = st->findChild<QPushButton*>(QStringLiteral("s5StepMinus"));
    QCOMPARE(value->text(), QStringLiteral("120%"));  // shown unclamped until the first press
    plus->click();
    QCOMPARE(value->text(), QStringLiteral("100%"));
    plus->click();  // at the maximum it still reports
    minus->click();
    QCOMPARE(seen, (QList<int>{100, 100, 95}));
    QWidget* wide = view._s5_stepper(500, {}, 100, 10000, 100, QStringLiteral(" ms"));
    auto* wv = wide->findChild<QLabel*>(QStringLiteral("s5StepValue"));
    QVERIFY(wv->width() >= QFontMetrics(wv->font()).horizontalAdvance(QStringLiteral("10000 ms")) + 10);
    delete st;
    delete wide;
  }

  void collapse_header_flips_its_target() {
    auto s = fresh_view_settings();
    SettingsDialog view(s.get(), nullptr);
    QWidget parent;
    auto* lay = new QVBoxLayout(&parent);
    auto* target = new QLabel(QStringLiteral("body"));
    QWidget* head = view._s5_collapse_header(QStringLiteral("Startup"), target, false);
    lay->addWidget(head);
    lay->addWidget(target);
    parent.show();
    QVERIFY(!target->isVisible());
    auto* caret = head->findChild<QLabel*>(QStringLiteral("s5Caret"));
    QCOMPARE(caret->text(), QStringLiteral("\u25B8"));
    QTest::mouseClick(head, Qt::LeftButton);
    QVERIFY(target->isVisible());
    QCOMPARE(caret->text(), QStringLiteral("\u25BE"));
    QTest::mouseClick(head, Qt::LeftButton);
    QVERIFY(!target->isVisible());
  }

  void button_kinds() {
    auto s = fresh_view_settings();
    SettingsDialog view(s.get(), nullptr);
    std::unique_ptr<QPushButton> odd(view._s5_button(QStringLiteral("odd"), QStringLiteral("sparkle")));
    std::unique_ptr<QPushButton> ghost(view._s5_button(QStringLiteral("x"), QStringLiteral("ghost")));
    QCOMPARE(odd->text(), QStringLiteral("ODD"));
    QCOMPARE(odd->styleSheet(), ghost->styleSheet());
    QVERIFY(odd->styleSheet().contains(QStringLiteral("rgba(255,255,255,0.08)")));
    // The restyle's ghost is the card look, not the button's ghost.
    view._s5_restyle_button(ghost.get(), QStringLiteral("Reconnect"), QStringLiteral("ghost"));
    QCOMPARE(ghost->text(), QStringLiteral("RECONNECT"));
    QVERIFY(ghost->styleSheet().contains(S5_CARD2));
    view._s5_restyle_button(ghost.get(), QStringLiteral("Disconnect"), QStringLiteral("danger"));
    QVERIFY(ghost->styleSheet().contains(QStringLiteral("background: transparent")));
    // Its red keeps the hue, moved to read on the panel at its lightest (S5_RED did not).
    const QRegularExpression ink(QStringLiteral("color: (#[0-9a-fA-F]{6})"));
    const QColor red(ink.match(ghost->styleSheet()).captured(1));
    QVERIFY2(red.isValid() && qAbs(red.hslHue() - QColor(S5_RED).hslHue()) <= 2, qPrintable(ghost->styleSheet()));
    QVERIFY(_contrast_ratio(red, QColor(S5_PANEL_LIGHTEST)) >= 4.5);
  }
};

OSTREL_TEST_MAIN_BEGIN(TestSettingsView) {
  ::ostrel::test::TestEnv env;
  QApplication app(argc, argv);
  app.setAttribute(Qt::AA_Use96Dpi, true);
  ::ostrel::test::use_test_screen();
  ostrel::test::keep_favicons_local();
  int rc = 0;
  {
    TestSettingsShell shell;
    rc |= QTest::qExec(&shell, argc, argv);
  }
  {
    TestSettingsKit kit;
    rc |= QTest::qExec(&kit, argc, argv);
  }
  ::ostrel::test::end_of_program();
  return rc;
}
OSTREL_TEST_MAIN_END(TestSettingsView)

#include "test_settings_view.moc"
