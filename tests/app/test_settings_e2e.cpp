// The settings view in the whole program's window with the fake deck on a pseudo-terminal:
// opened from the toolbar, its device actions reach the deck (or say plainly that they did
// not), Disconnect and Reconnect, Re-run Setup and Settings again afterwards; and the window
// with each settings page open, in both themes, wide and narrow, into build/screenshots.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "app/title_bar_status.h"
#include "core/paths.h"
#include "device_icons/icon_manager_dialog.h"
#include "device/cdc_reader.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/bambu_cloud_api.h"
#include "integrations/printers/printer_login_dialog.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "ui/primary_btn.h"
#include "wizard/hardware_test_page.h"
#include "support/fake_deck.h"
#include "support/message_box_answerer.h"
#include "support/silent_listener.h"
#include "support/local_favicons.h"
#include "support/contrast_kit.h"
#include "support/test_env.h"
#include "support/text_fit.h"
#include "support/window_rounds.h"
#include "support/animation_states.h"
#include "window_on_deck.h"
#include "ui/fa_icon.h"
#include "ui/icon_hover_button.h"
#include "ui/animated_combo_box.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QtTest>

#include <algorithm>

using namespace ostrel;
using namespace ostrel::test;

class TestSettingsE2E : public QObject {
  Q_OBJECT

  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src); }
  bool settled() const { return panels_settled(page()); }
  // The window and the view at rest (the view's selector and rule ease under the view itself).
  bool resting() const { return at_rest({_on.w.get(), view()}); }
  // The window at `width`, laid out: the page decides between the settings beside the faders
  // and over them from its width, once the resize has reached it.
  bool resized_to(int width) {
    _on.w->resize(width, 700);
    return wait_until([&] { return _on.w->width() == width; }, 3000) && resting();
  }
  template <class T>
  T* in_view(const char* name) const {
    return view()->_content->findChild<T*>(QString::fromLatin1(name));
  }
  // Waits, with the window's event loop running, until the deck has more than `before` of
  // the line.
  bool deck_got(const QString& line, int before, int timeout_ms) const {
    return wait_until([&] { return _on.deck.count(line) > before; }, timeout_ms);
  }
  bool connected() const {
    return wait_until([this] { return _on.w->session()->_get_active_reader() && _on.w->session()->device_connected(); },
                      10000);
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    QString why;
    QVERIFY2(_on.start({}, &why), qPrintable(why));
    QVERIFY(_on.w->title_status()->settings_button()->isVisible());
  }


  void cleanupTestCase() {
    _on.stop();
    apply_theme(QStringLiteral("dark"));
  }

  void device_page_reaches_the_deck() {
    page()->toolbar()->buttons()[3]->click();  // SETTINGS
    QVERIFY(view());
    QVERIFY(settled());
    QCOMPARE(page()->_macro_stack->currentIndex(), 2);
    view()->_tab_buttons[1]->click();
    QCOMPARE(view()->_cur_tab, 1);

    in_view<QPushButton>("s5CurveLog")->click();
    QVERIFY(deck_got(QStringLiteral("SET_CURVE,1"), 0, 5000));
    QCOMPARE(_on.settings->value(QStringLiteral("slider_curve")).toInt(), 1);

    MessageBoxAnswerer boxes;
    in_view<QPushButton>("s5CalReset")->click();  // Yes, then OK
    QVERIFY(deck_got(QStringLiteral("CAL_RESET"), 0, 5000));
    // Told once the link has written the line, which may be a moment after the deck read it.
    QVERIFY(wait_until([&] { return boxes.seen.size() == 2; }, 5000));
    QCOMPARE(boxes.seen[1].text, QStringLiteral("Slider calibration has been reset to defaults."));

    // A transfer holding the port (the reader paused) takes no line: no success is claimed,
    // and a factory reset that did not go out keeps the stored curve.
    const auto reader = _on.w->session()->_get_active_reader();
    reader->_paused.set();
    in_view<QPushButton>("s5CalReset")->click();
    in_view<QPushButton>("s5FactoryReset")->click();
    reader->_paused.clear();
    QCOMPARE(boxes.seen.size(), 6);
    QCOMPARE(boxes.seen[3].text, QStringLiteral("Could not communicate with device. Is it connected?"));
    QCOMPARE(boxes.seen[5].text, QStringLiteral("Could not communicate with device. Is it connected?"));
    QCOMPARE(_on.settings->value(QStringLiteral("slider_curve")).toInt(), 1);

    // Disconnected: the same action reaches nothing and says so.
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("DISCONNECT"));
    in_view<QPushButton>("s5Disconnect")->click();
    QVERIFY(!_on.w->session()->_get_active_reader());
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("RECONNECT"));
    QVERIFY(view()->_s5_meta->text().contains(QStringLiteral("disconnected")));
    in_view<QPushButton>("s5CalReset")->click();
    QVERIFY(wait_until([&] { return boxes.seen.size() == 8; }, 3000));
    QCOMPARE(boxes.seen[7].text, QStringLiteral("Could not communicate with device. Is it connected?"));
    QCOMPARE(_on.deck.count(QStringLiteral("CAL_RESET")), 1);
    QCOMPARE(_on.deck.count(QStringLiteral("FACTORY_RESET")), 0);

    const int dev_types = _on.deck.count(QStringLiteral("DEV_TYPE"));
    in_view<QPushButton>("s5Disconnect")->click();  // Reconnect
    QVERIFY(_on.w->title_status()->text()->text() == QStringLiteral("Reconnecting...") || connected());
    QVERIFY(connected());
    QVERIFY(wait_until([&] { return _on.deck.count(QStringLiteral("DEV_TYPE")) > dev_types; }, 10000));
    QVERIFY(wait_until([&] { return view()->_s5_meta->text().contains(QStringLiteral("connected &middot;")); }, 5000));
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("DISCONNECT"));
  }

  // The Device page's row opens the icon manager over the window, on the session's reader:
  // its streaming button gets as far as the mode picker (without a reader it would warn).
  void icon_manager_from_device_page() {
    if (!page()->settings_host()._settings_content->isVisible()) page()->_show_settings_detail();
    QVERIFY(settled());
    view()->_tab_buttons[1]->click();
    QVERIFY(connected());
    QPushButton* row = in_view<QPushButton>("s5IconManager");
    QVERIFY(row->isEnabled());

    QPointer<IconManagerDialog> seen;
    bool parent_is_window = false, picker_shown = false;
    MessageBoxAnswerer boxes;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (auto* m = qobject_cast<IconManagerDialog*>(modal)) {
        if (seen) return;
        seen = m;
        parent_is_window = m->parentWidget() == _on.w.get();
        QTimer::singleShot(0, m, [m] { m->_stream_btn->click(); });
      } else if (auto* p = qobject_cast<_StreamModePickerDialog*>(modal)) {
        picker_shown = true;
        p->_cancel_btn->click();
        QTimer::singleShot(50, seen.data(), [m = seen] { m->reject(); });
      }
    });
    driver.start();
    row->click();  // returns once the manager closed
    driver.stop();
    QVERIFY(parent_is_window);
    QVERIFY(picker_shown);
    QVERIFY(boxes.seen.isEmpty());
    QTRY_VERIFY(seen.isNull());  // deleted on close
    QCOMPARE(view()->_cur_tab, 1);
  }

  void screenshots() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      if (!page()->settings_host()._settings_content->isVisible()) page()->_show_settings_detail();
      QVERIFY(settled());
      view()->_switch_page(0);
      // The theme through the view's own switch, as a user changes it.
      in_view<S5Toggle>("s5DarkMode")->setChecked(theme == QLatin1String("dark"));
      {
        // The title bar's logo follows: its ink is dark on the light theme, light on the dark.
        auto* logo = _on.w->findChild<QLabel*>(QStringLiteral("title_logo"));
        QVERIFY(logo && !logo->pixmap(Qt::ReturnByValue).isNull());
        const QImage ink = logo->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32);
        double lightest = 0.0, darkest = 1.0;
        for (int y = 0; y < ink.height(); ++y)
          for (int x = 0; x < ink.width(); ++x) {
            const QColor c = ink.pixelColor(x, y);
            if (c.alphaF() < 0.9) continue;
            lightest = std::max(lightest, c.lightnessF());
            darkest = std::min(darkest, c.lightnessF());
          }
        if (theme == QLatin1String("light")) QVERIFY2(darkest < 0.2, qPrintable(QString::number(darkest)));
        else QVERIFY2(lightest > 0.8, qPrintable(QString::number(lightest)));
      }
      for (int width : {1060, 720}) {
        page()->_close_detail();
        QVERIFY(settled());
        QVERIFY(resized_to(width));
        page()->_show_settings_detail();
        QVERIFY(settled());
        for (int tab = 0; tab < SettingsDialog::kTabCount; ++tab) {
          view()->_tab_buttons[tab]->click();
          QVERIFY(resting());
          const QString name = QStringLiteral("settings_%1_%2_%3.png").arg(theme).arg(width).arg(tab);
          QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(name)));
        }
      }
    }
    in_view<S5Toggle>("s5DarkMode")->setChecked(true);
    page()->_close_detail();
    QVERIFY(settled());
    QVERIFY(resized_to(1060));
  }

  // At the window's default size no text is cut (every tab, the header's readout with its
  // port, the Plugins page's empty state), and the inline service forms read in both themes:
  // their placeholders dim, their fields boxed, their Test Connection buttons and the cause of
  // a failed test legible.
  void nothing_cut_and_forms_read() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QVERIFY(connected());
    QVERIFY(resized_to(1060));
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      if (!page()->settings_host()._settings_content->isVisible()) page()->_show_settings_detail();
      QVERIFY(settled());
      view()->_switch_page(0);
      in_view<S5Toggle>("s5DarkMode")->setChecked(theme == QLatin1String("dark"));
      for (int tab = 0; tab < SettingsDialog::kTabCount; ++tab) {
        view()->_tab_buttons[tab]->click();
        QVERIFY(resting());
        const QStringList cut = cut_texts(view()->_content);
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1 tab %2: %3").arg(theme).arg(tab).arg(cut.join("; "))));
      }
      QVERIFY(view()->_s5_meta->text().contains(QStringLiteral("connected &middot;")));

      // The Home Assistant form inline: dim placeholders, boxed fields, a legible test button
      // and a failure that says why.
      view()->_tab_buttons[2]->click();
      view()->connections()->_open_ha_login();
      auto* ha = qobject_cast<HALoginDialog*>(view()->connections()->active_dialog());
      QVERIFY(ha);
      ha->_url_edit->clear();
      ha->_url_edit->setReadOnly(true);  // no cursor in the measurement
      ha->_url_edit->setText(QString());
      QVERIFY(resting());
      QImage img = _on.w->grab().toImage().convertToFormat(QImage::Format_RGB32);
      img.save(QDir(dir).filePath(QStringLiteral("settings_ha_form_%1.png").arg(theme)));
      const QRect url = rect_in(_on.w.get(), ha->_url_edit);
      const double placeholder = ink_contrast(img, url.adjusted(10, 6, -10, -6));
      QVERIFY2(box_contrast(img, url) >= 1.15, qPrintable(theme));
      QVERIFY2(ink_contrast(img, rect_in(_on.w.get(), ha->_test_btn)) >= 3.0, qPrintable(theme));
      ha->_url_edit->setText(QStringLiteral("http://192.168.1.100:8123"));
      QVERIFY(resting());
      img = _on.w->grab().toImage().convertToFormat(QImage::Format_RGB32);
      const double typed = ink_contrast(img, url.adjusted(10, 6, -10, -6));
      QVERIFY2(placeholder >= 1.5 && placeholder < typed * 0.75,
               qPrintable(QStringLiteral("%1: placeholder %2, text %3").arg(theme).arg(placeholder).arg(typed)));
      ha->_url_edit->setReadOnly(false);
      ha->_url_edit->setText(QStringLiteral("http://127.0.0.1:%1").arg(free_tcp_port()));
      ha->_token_edit->setText(QStringLiteral("tok"));
      QTest::ignoreMessage(QtWarningMsg, QRegularExpression("not HTTPS"));
      ha->_test_btn->click();
      QVERIFY(wait_until([&] { return ha->_status_lbl->text().startsWith(QStringLiteral("Connection failed")); }, 10000));
      QCOMPARE(ha->_status_lbl->text(), QStringLiteral("Connection failed: connection refused"));
      QVERIFY(resting());
      img = _on.w->grab().toImage().convertToFormat(QImage::Format_RGB32);
      img.save(QDir(dir).filePath(QStringLiteral("settings_ha_failed_%1.png").arg(theme)));
      QVERIFY2(ink_contrast(img, rect_in(_on.w.get(), ha->_status_lbl)) >= 3.0,
               qPrintable(QStringLiteral("%1: %2 in %3,%4 %5x%6 on %7, sheet %8")
                              .arg(theme)
                              .arg(ink_contrast(img, rect_in(_on.w.get(), ha->_status_lbl)))
                              .arg(rect_in(_on.w.get(), ha->_status_lbl).x())
                              .arg(rect_in(_on.w.get(), ha->_status_lbl).y())
                              .arg(ha->_status_lbl->width())
                              .arg(ha->_status_lbl->height())
                              .arg(ground(img, rect_in(_on.w.get(), ha->_status_lbl)).name())
                              .arg(ha->_status_lbl->styleSheet())));
      view()->connections()->_conn_editor_back();

      view()->connections()->_open_obs_login();
      auto* obs = qobject_cast<OBSLoginDialog*>(view()->connections()->active_dialog());
      QVERIFY(obs);
      QVERIFY(resting());
      img = _on.w->grab().toImage().convertToFormat(QImage::Format_RGB32);
      img.save(QDir(dir).filePath(QStringLiteral("settings_obs_form_%1.png").arg(theme)));
      QVERIFY2(ink_contrast(img, rect_in(_on.w.get(), obs->_test_btn)) >= 3.0, qPrintable(theme));
      view()->connections()->_conn_editor_back();

      // The printer form inline while its requests wait on a printer and a cloud that never
      // answer: each says what it waits for, legibly.
      {
        SilentListener silent;
        BambuRegion where;
        where.api_base = silent.base();
        _set_bambu_region(QStringLiteral("global"), where);
        view()->connections()->_open_printer_login();
        auto* printer = qobject_cast<PrinterLoginDialog*>(view()->connections()->active_dialog());
        QVERIFY(printer);
        printer->_type_combo->setCurrentIndex(0);
        printer->_host_edit->setText(silent.base());
        printer->_api_key_edit->setText(QStringLiteral("key"));
        struct Busy {
          int type;
          QPushButton* button;
          const char* shot;
        };
        for (const Busy& b : {Busy{0, printer->_test_btn, "testing"}, Busy{3, printer->_fetch_btn, "fetching"}}) {
          printer->_type_combo->setCurrentIndex(b.type);
          printer->_token_edit->setText(QStringLiteral("tok"));
          b.button->click();
          // Busy from the click until the silent peer's time-out, seconds away.
          QVERIFY(!b.button->isEnabled());
          QVERIFY(resting());
          // The status line, below the cloud's longer form.
          for (QScrollArea* scroll : _on.w->findChildren<QScrollArea*>()) {
            if (scroll->isVisible() && scroll->widget() && scroll->widget()->isAncestorOf(printer->_status))
              scroll->ensureWidgetVisible(printer->_status, 0, 40);
          }
          QVERIFY(resting());
          QVERIFY(!b.button->isEnabled());
          img = _on.w->grab().toImage().convertToFormat(QImage::Format_RGB32);
          img.save(QDir(dir).filePath(QStringLiteral("settings_printer_%1_%2.png").arg(QLatin1String(b.shot), theme)));
          const QRect status = rect_in(_on.w.get(), printer->_status);
          QVERIFY2(ink_contrast(img, status) >= 4.5,
                   qPrintable(QStringLiteral("%1 %2: %3").arg(theme, printer->_status->text()).arg(ink_contrast(img, status))));
        }
        view()->connections()->_conn_editor_back();  // gives up the request still out
        _reset_bambu_regions();
      }

      // The Plugins page with nothing installed.
      page()->_close_detail();
      QVERIFY(settled());
      page()->_open_manage_plugins();
      QVERIFY(settled());
      QVERIFY(resting());
      QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("plugins_empty_%1.png").arg(theme))));
      QWidget* empty = view()->_content->findChild<QWidget*>(QStringLiteral("s5PluginsEmpty"));
      QVERIFY(empty && empty->isVisible());
      const QStringList cut = cut_texts(empty);
      QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1 plugins: %2").arg(theme, cut.join("; "))));
      page()->_close_detail();
      QVERIFY(settled());
    }
    if (!page()->settings_host()._settings_content->isVisible()) page()->_show_settings_detail();
    QVERIFY(settled());
    in_view<S5Toggle>("s5DarkMode")->setChecked(true);
    page()->_close_detail();
    QVERIFY(settled());
  }

  // Every text of every tab is whole at each split a user reaches: the settings beside the
  // faders with the splitter dragged from its widest down to where the view takes the whole
  // body (the two-column pages turn side by side on the way), and the view over the whole body
  // of the window at its narrowest, in both themes. The port and Disconnect beside it were cut
  // once, the page's two columns each given half the width whatever their rows needed, and the
  // header's port ran past the readout's edge in the narrowest pane.
  void texts_whole_at_every_split() {
    QVERIFY(connected());
    page()->_close_detail();
    QVERIFY(settled());
    QVERIFY(resized_to(1300));
    page()->_show_settings_detail();
    QVERIFY(settled());
    SettingsInlineHost& host = page()->settings_host();
    QVERIFY(host._settings_inpanel);
    QSplitter* split = page()->_body_split;
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QStringList faults;
    const auto walk = [&](const QString& where) {
      if (!resting()) {
        faults << QStringLiteral("%1: never at rest").arg(where);
        return;
      }
      const QStringList cut = cut_texts(view()->_content) + text_faults(view()->_content);
      if (!cut.isEmpty()) faults << QStringLiteral("%1: %2").arg(where, cut.join("; "));
    };
    // The handle dragged as a user drags it: pressed, moved, let go.
    const auto drag_right_pane_to = [&](int width) {
      QSplitterHandle* handle = split->handle(1);
      const QPoint at = handle->rect().center();
      const QPoint to = at - QPoint(width - split->sizes().value(1), 0);
      const auto send = [&](QEvent::Type type, const QPoint& pos, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, pos, handle->mapToGlobal(pos), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &e);
      };
      send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
      send(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
      send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    };
    // From the widest the faders leave down to the narrowest before the view takes the body.
    QList<int> widths;
    for (int w = split->width() - split->handleWidth() - SettingsInlineHost::kSliderMin; w > SettingsInlineHost::kSoftLimit; w -= 8)
      widths << w;
    widths << SettingsInlineHost::kSoftLimit;
    for (int tab = 0; tab < SettingsDialog::kTabCount; ++tab) {
      view()->_tab_buttons[tab]->click();
      for (int width : widths) {
        drag_right_pane_to(width);
        QVERIFY(settled());
        QVERIFY(host._settings_inpanel);
        QCOMPARE(split->sizes().value(1), width);
        walk(QStringLiteral("tab %1 beside the faders at %2 px").arg(tab).arg(width));
        if (tab == 1 && (width == widths.first() || width == widths.last()))
          QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("settings_device_beside_%1.png").arg(width))));
      }
    }
    // The window at its narrowest with the view open: the view takes the body.
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      view()->_switch_page(0);
      in_view<S5Toggle>("s5DarkMode")->setChecked(theme == QLatin1String("dark"));
      QVERIFY(resized_to(_on.w->minimumWidth()));
      QVERIFY(wait_until([&] { return host._settings_expanded; }, 3000));
      QVERIFY(settled());
      for (int tab = 0; tab < SettingsDialog::kTabCount; ++tab) {
        view()->_tab_buttons[tab]->click();
        walk(QStringLiteral("%1, tab %2 over the body at %3 px").arg(theme).arg(tab).arg(split->width()));
      }
      view()->_tab_buttons[1]->click();
      QVERIFY(resting());
      QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("settings_device_narrowest_%1.png").arg(theme))));
    }
    for (const QString& f : faults) qWarning("%s", qPrintable(f));
    QVERIFY2(faults.isEmpty(), qPrintable(QStringLiteral("%1 cut (each named above), first: %2").arg(faults.size()).arg(faults.value(0))));
    page()->_close_detail();
    QVERIFY(settled());
    QVERIFY(resized_to(1060));
  }

  // The setup run again from the settings stores the Log curve on its Response page; the
  // Device page, built long before, shows the stored curve when it is shown next.
  void rerun_setup_then_settings_again() {
    page()->_show_settings_detail();
    QVERIFY(settled());
    SettingsDialog* before = view();
    view()->_tab_buttons[1]->click();
    in_view<QPushButton>("s5CurveLinear")->click();
    QCOMPARE(_on.settings->value(QStringLiteral("slider_curve")).toInt(), 0);
    const QString chosen = in_view<QPushButton>("s5CurveLinear")->styleSheet();
    const QString other = in_view<QPushButton>("s5CurveLog")->styleSheet();
    QVERIFY(chosen != other);
    view()->_tab_buttons[0]->click();
    const int reboots = _on.deck.count(QStringLiteral("REBOOT"));
    in_view<QPushButton>("s5RerunSetup")->click();
    QVERIFY(deck_got(QStringLiteral("REBOOT"), reboots, 5000));
    QCOMPARE(_on.deck.count(QStringLiteral("REBOOT")), reboots + 1);
    QTRY_COMPARE_WITH_TIMEOUT(_on.w->pages()->current_page(), int(MainWindow::P_WELCOME), 3000);  // after its slide
    QVERIFY(!_on.settings->contains(QStringLiteral("setup_complete")));
    QVERIFY(!_on.w->title_status()->settings_button()->isVisible());
    QVERIFY(settled());
    QCOMPARE(page()->_macro_stack->currentIndex(), 0);  // the settings detail is closed

    // The Response page: Log chosen there reaches the deck and is stored by Continue. It is
    // chosen at once, while the page's link may still be opening the port: the choice once
    // went nowhere then, and the deck's earlier curve came back on the cards.
    _on.w->pages()->_show(MainWindow::P_HWTEST, false);
    auto* response = _on.w->findChild<HardwareTestPage*>();
    QVERIFY(response);
    const int logs = _on.deck.count(QStringLiteral("SET_CURVE,1"));
    response->_cards->setCurrentIndex(1, false, true);
    QVERIFY(deck_got(QStringLiteral("SET_CURVE,1"), logs, 5000));
    QVERIFY(wait_until([&] { return _on.deck.curve() == 1; }, 5000));
    QCOMPARE(response->_mode, 1);
    QCOMPARE(response->_cards->currentIndex(), 1);
    response->_continue_btn->click();
    QCOMPARE(_on.settings->value(QStringLiteral("slider_curve")).toInt(), 1);
    _on.w->pages()->_finish_setup();
    QVERIFY(connected());
    QTRY_VERIFY_WITH_TIMEOUT(_on.w->title_status()->settings_button()->isVisible(), 5000);
    _on.w->title_status()->settings_button()->click();
    QVERIFY(settled());
    QCOMPARE(view(), before);  // the same view, still working
    QCOMPARE(page()->_macro_stack->currentIndex(), 2);
    view()->_tab_buttons[1]->click();
    QCOMPARE(in_view<QPushButton>("s5CurveLog")->styleSheet(), chosen);
    QCOMPARE(in_view<QPushButton>("s5CurveLinear")->styleSheet(), other);

    // Kept open on the Device page, the view shows a value stored meanwhile when it opens
    // again.
    page()->_close_detail();
    QVERIFY(settled());
    _on.settings->setValue(QStringLiteral("slider_curve"), 0);
    _on.settings->setValue(QStringLiteral("default_volume"), 35);
    page()->_show_settings_detail();
    QVERIFY(settled());
    QCOMPARE(view()->_cur_tab, 1);
    QCOMPARE(in_view<QPushButton>("s5CurveLinear")->styleSheet(), chosen);
    QCOMPARE(in_view<QWidget>("s5DefaultVolume")->findChild<QLabel*>(QStringLiteral("s5StepValue"))->text(),
             QStringLiteral("35%"));
    const int linear = _on.deck.count(QStringLiteral("SET_CURVE,0"));
    in_view<QPushButton>("s5CurveLinear")->click();
    QVERIFY(deck_got(QStringLiteral("SET_CURVE,0"), linear, 5000));
  }

  // The deck is pulled out while the Device page is open: the page follows the link, as the
  // title bar does, though the session still holds the reader that lost its port.
  void device_page_follows_an_unplugged_deck() {
    QVERIFY(connected());
    page()->_show_settings_detail();
    QVERIFY(settled());
    view()->_tab_buttons[1]->click();
    const auto texts = [&] {
      QStringList out;
      for (QLabel* l : view()->_content->findChild<QWidget*>(QStringLiteral("s5Device"))->findChildren<QLabel*>()) {
        if (l->isVisible() && !l->text().isEmpty()) out << l->text();
      }
      return out;
    };
    QVERIFY(wait_until([&] { return texts().join('|').contains(QStringLiteral("connected via ") + _on.deck.path()); },
                       5000));
    QVERIFY(texts().contains(QStringLiteral("Connected")));
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("DISCONNECT"));

    _on.deck.unplug();
    QVERIFY(wait_until([&] { return !_on.w->session()->device_connected(); }, 10000));
    QVERIFY(wait_until([&] { return texts().contains(QStringLiteral("not connected")); }, 5000));
    QVERIFY(_on.w->session()->_get_active_reader());  // left over, its port gone
    QVERIFY(!texts().join('|').contains(QStringLiteral("connected via")));
    QVERIFY(!texts().contains(QStringLiteral("Connected")));
    QVERIFY(texts().contains(QStringLiteral("Unknown")));
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("RECONNECT"));
    QVERIFY(view()->_s5_meta->text().contains(QStringLiteral("disconnected")));
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      view()->_on_theme_toggle(theme == QLatin1String("dark"));
      QVERIFY(resting());
      QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("settings_unplugged_%1.png").arg(theme))));
    }
    // The button asks for the link again (not a Disconnect of the reader left over).
    const auto left_over = _on.w->session()->_get_active_reader();
    in_view<QPushButton>("s5Disconnect")->click();
    QVERIFY(wait_until([&] {
      const auto now = _on.w->session()->_get_active_reader();
      return now && now != left_over;  // a new attempt on the port
    }, 5000));
    QVERIFY(!_on.w->session()->device_connected());
    QCOMPARE(in_view<QPushButton>("s5Disconnect")->text(), QStringLiteral("RECONNECT"));
  }
};

OSTREL_QTEST_MAIN(TestSettingsE2E)
#include "test_settings_e2e.moc"
