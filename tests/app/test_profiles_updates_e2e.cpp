// The whole program's window with the fake deck on a pseudo-terminal: the toolbar's Profiles
// entry opens the App profiles page, whose switch starts the foreground watcher that then
// switches profiles (the deck hears the new active index); the settings view's update rows
// ask a loopback maker service; a firmware image chosen in the file dialog reaches the deck.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "audio/foreground_watcher.h"
#include "core/json.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/settings.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/vertical_slider.h"
#include "mixer/settings_inline_host.h"
#include "settings/settings_dialog.h"
#include "support/fake_deck.h"
#include "support/file_dialog_answerer.h"
#include "support/http_fake_server.h"
#include "support/local_favicons.h"
#include "support/message_box_answerer.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "ui/fa_icon.h"
#include "ui/s5_toggle.h"
#include "support/animation_states.h"
#include "window_on_deck.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <functional>

using namespace ostrel;
using namespace ostrel::test;

// Qt Test runs the private slots in the order they are declared, and they share one window, deck,
// maker service and profiles.json, so order matters. The clicking test expects the two profiles
// written by initTestCase and deletes the third it makes. The firmware test presses a button in
// the settings view without opening it: it relies on the Device tab that the update test leaves
// showing.
class TestProfilesUpdatesE2E : public QObject {
  Q_OBJECT

  WindowOnDeck _on;
  // Lives from before the window starts, because its address goes into the settings first, until
  // after the window has stopped.
  std::unique_ptr<HttpFakeServer> _maker;
  // The system browser: a fake xdg-open first on PATH records every address it is given.
  QTemporaryDir _bin;
  // Holds one address per line, appended by the script. The update test removes it before its
  // first press, so what is read there comes from that test.
  QString opened_file() const { return _bin.filePath(QStringLiteral("opened.txt")); }
  // The addresses opened so far, once there are at least `at_least` (the opener runs detached).
  QList<QUrl> opened(int at_least = 1) const {
    QList<QUrl> out;
    // The file is read again from its start on each try, so the list is emptied first; otherwise
    // an address seen on two tries would be counted twice. If the wait runs out, whatever was
    // found is returned, possibly nothing, which is why the caller reads it with value(0).
    wait_until([&] {
      out.clear();
      QFile f(opened_file());
      if (f.open(QIODevice::ReadOnly))
        for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) out << QUrl(l);
      return out.size() >= at_least;
    }, 5000);
    return out;
  }
  // Atomic because the server's handler reads it on a server thread while the test sets it on the
  // main one.
  std::atomic<bool> _up_to_date{false};  // what the maker service answers the update check

  MixerPage* page() const { return _on.page(); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src); }
  bool settled() const { return panels_settled(page()); }
  template <class T>
  T* in_view(const char* name) const {
    // Needs the settings view to exist already, since view() is not checked here. A wrong name or
    // type gives null.
    return view()->_content->findChild<T*>(QString::fromLatin1(name));
  }
  // Take `before` from count() ahead of the action under test. Only a count above it passes, so
  // the same line sent earlier in the run cannot satisfy the wait.
  bool deck_got(const QString& line, int before, int timeout_ms) const {
    return wait_until([&] { return _on.deck.count(line) > before; }, timeout_ms);
  }
  // Reads the disk afresh on every call, so the checks see what was really saved and not what the
  // page holds in memory. A missing or unparsable file reads as an empty array, and
  // profile_names() is then empty too.
  static Json profiles_file() {
    QFile f(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
    if (!f.open(QIODevice::ReadOnly)) return Json::array();
    bool ok = false;
    const Json j = json_parse(f.readAll().toStdString(), &ok);
    return ok ? j : Json::array();
  }
  static QStringList profile_names() {
    QStringList out;
    for (const Json& r : profiles_file()) out << json_text(r, "name");
    return out;
  }
  // Acts once on the first widget `find` returns, polling while modal loops run.
  static void when_shown(std::function<QWidget*()> find, std::function<void(QWidget*)> act) {
    // Call this before the press that opens the menu or dialog: a modal loop does not return to
    // the test until it is closed, but timers still fire inside it. Both functions are captured by
    // value because they outlive this call.
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, find, act] {
      if (QWidget* w = find()) {
        // Stopped before `act` runs, since `act` may spin an event loop of its own and a live
        // timer would then act a second time. deleteLater is used because the timer is still
        // emitting its signal.
        poll->stop();
        poll->deleteLater();
        act(w);
      }
    });
    poll->start();
  }
  // Presses the row's context menu entry the way a user does: right-click, then a click on
  // the entry in the menu that pops up.
  static void choose_in_row_menu(QListWidget* list, int row, const QString& entry) {
    // visualItemRect gives viewport coordinates, so the event below is sent to the viewport and
    // not to the list; the same point mapped to the screen is its global position.
    const QPoint at = list->visualItemRect(list->item(row)).center();
    when_shown([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); },
               [entry](QWidget* w) {
                 auto* menu = static_cast<QMenu*>(w);
                 for (QAction* a : menu->actions()) {
                   if (a->text() == entry) QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(a).center());
                 }
               });
    QContextMenuEvent ev(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QApplication::sendEvent(list->viewport(), &ev);
  }
  // Fills the next Save Profile dialog that opens and presses its Save.
  static void answer_save_dialog(const QString& name, const QStringList& select) {
    when_shown([] { return qobject_cast<SaveProfileDialog*>(QApplication::activeModalWidget()); },
               [name, select](QWidget* w) {
                 auto* dlg = static_cast<SaveProfileDialog*>(w);
                 dlg->_name_edit->setText(name);
                 for (int i = 0; i < dlg->_apps_list->count(); ++i) {
                   QListWidgetItem* item = dlg->_apps_list->item(i);
                   // Sets every row one way or the other, so links the dialog had already selected
                   // are dropped unless `select` names them. A name in `select` that has no row is
                   // ignored.
                   item->setSelected(select.contains(item->text()));
                 }
                 QTest::mouseClick(dlg->findChild<QPushButton*>(QStringLiteral("save_btn")), Qt::LeftButton);
               });
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    {
      QFile script(_bin.filePath(QStringLiteral("xdg-open")));
      QVERIFY(script.open(QIODevice::WriteOnly));
      // arg() fills in %1 with the path and leaves %s alone for the shell's printf. The >>
      // appends, so a second address does not wipe out the first.
      script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(opened_file()).toUtf8());
      script.close();
      // A newly written file is not executable; without the owner's execute bit it could not be
      // run as a command.
      script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      qputenv("PATH", (_bin.path() + QLatin1Char(':')).toUtf8() + qgetenv("PATH"));
    }
    _maker = std::make_unique<HttpFakeServer>([this](httplib::Server& s) {
      s.Get("/dashboard/api/check-update.php", [this](const httplib::Request& r, httplib::Response& res) {
        // The flag decides only the software check. Other actions, the firmware check among them,
        // fall through to the last reply and hear that there is no update.
        if (r.get_param_value("action") == "check_software" && !_up_to_date) {
          // The download address names a different host on purpose: the update test checks that
          // the browser is sent to the maker's own /download instead.
          res.set_content(R"({"success":true,"update_available":true,"latest_version":"5.2.0",)"
                          R"("download_url":"https://elsewhere.example/app.exe"})",
                          "application/json");
        } else if (r.get_param_value("action") == "check_software") {
          res.set_content(R"({"success":true,"update_available":false})", "application/json");
        } else {
          res.set_content(R"({"update_available":false})", "application/json");
        }
      });
    });
    {
      auto shared = open_settings();  // where the maker address is read
      shared->setValue(QString::fromLatin1(MAKER_BASE_URL_KEY), _maker->base());
      // Written out before the window starts, so that its own settings object finds the loopback
      // address.
      shared->sync();
    }
    QDir().mkpath(CONFIG_DIR());
    QFile f(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Gaming is the second entry, so its index is 1. Its link is spelled Game.exe, while the tests
    // report game.exe and GAME.exe to show that case does not matter.
    f.write(R"([{"name":"Default"},{"name":"Gaming","linked_apps":["Game.exe"]}])");
    f.close();

    QString why;
    QVERIFY2(_on.start({}, &why), qPrintable(why));
  }

  void cleanupTestCase() {
    // The window goes before the server, so the service outlasts whatever might still ask it.
    _on.stop();
    _maker.reset();
  }

  void app_profiles_page_switches_on_the_foreground_application() {
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Default"));
    page()->toolbar()->buttons()[0]->click();  // PROFILES
    QVERIFY(settled());
    QWidget* shown = page()->settings_host()._profiles_full;
    QVERIFY2(shown, "the settings view's own App profiles page");
    auto* auto_switch = shown->findChild<S5Toggle*>(QStringLiteral("s5AutoSwitch"));
    QVERIFY(auto_switch && auto_switch->isVisible());
    QVERIFY(!page()->foreground_watcher()->is_running());

    QString front;
    // `front` is captured by reference: assigning to it changes what the next poll sees. The test
    // calls _poll() itself and so need not wait for the watcher's own interval.
    page()->foreground_watcher()->set_name_source([&] { return front; });
    auto_switch->setChecked(true);
    QVERIFY(page()->foreground_watcher()->is_running());
    QCOMPARE(_on.settings->value(QStringLiteral("auto_switch_profiles")).toString(), QStringLiteral("true"));

    // Counted before the switch, for deck_got() to compare with. The 1 is Gaming's zero-based
    // place in the profile list.
    const int actives = _on.deck.count(QStringLiteral("PC_PROFILE_ACTIVE,1"));
    front = QStringLiteral("game.exe");
    page()->foreground_watcher()->_poll();
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Gaming"));
    QVERIFY(deck_got(QStringLiteral("PC_PROFILE_ACTIVE,1"), actives, 5000));

    // A delay set on the page: leaving and coming back within it switches nothing.
    auto* plus = shown->findChild<QWidget*>(QStringLiteral("s5AutoSwitchDelay"))->findChild<QPushButton*>(
        QStringLiteral("s5StepPlus"));
    // Twenty presses must bring the stored delay to 2000. Until now a poll switched the profile at
    // once; from here on it starts a timer instead.
    for (int i = 0; i < 20; ++i) plus->click();
    QCOMPARE(_on.settings->value(QStringLiteral("auto_switch_delay")).toInt(), 2000);
    // notepad.exe is linked to no profile, so leaving the game only starts the delay. The return
    // to GAME.exe stops the timer before it runs out, and Gaming stays active throughout.
    front = QStringLiteral("notepad.exe");
    page()->foreground_watcher()->_poll();
    QVERIFY(page()->switch_delay_timer().isActive());
    front = QStringLiteral("GAME.exe");
    page()->foreground_watcher()->_poll();
    QVERIFY(!page()->switch_delay_timer().isActive());
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Gaming"));

    // Also ends the polls before `front`, which the name source reads by reference, goes out of
    // scope.
    auto_switch->setChecked(false);
    QVERIFY(!page()->foreground_watcher()->is_running());
    page()->_close_detail();
    QVERIFY(settled());
  }

  // The toolbar's Profiles entry shows the profile list and its buttons above the
  // auto-switch rows: a profile is made, renamed and linked, updated and deleted by clicking.
  void profiles_are_made_and_managed_by_clicking() {
    // Fixed names replace the system's answers, so the dialog's list does not depend on what runs
    // on this machine.
    profile_app_lookup() = {[] { return QStringList{QStringLiteral("Editor.exe"), QStringLiteral("Game.exe")}; },
                            [] { return QStringLiteral("Editor.exe"); }};
    page()->toolbar()->buttons()[0]->click();  // PROFILES
    QVERIFY(settled());
    QWidget* shown = page()->detail().content();
    // The toolbar's entry must show the very widget the settings host owns, not a second copy of
    // the page.
    QCOMPARE(shown, page()->settings_host()._profiles_full.data());
    auto* list = shown->findChild<QListWidget*>(QStringLiteral("profiles_list"));
    auto* save = shown->findChild<QPushButton*>(QStringLiteral("prof_save_btn"));
    auto* del = shown->findChild<QPushButton*>(QStringLiteral("prof_del_btn"));
    auto* auto_switch = shown->findChild<S5Toggle*>(QStringLiteral("s5AutoSwitch"));
    QVERIFY(list && save && del && auto_switch);
    QVERIFY(list->isVisible() && save->isVisible() && del->isVisible() && auto_switch->isVisible());
    // Both corners are mapped to the same page, because the two widgets may sit in different
    // parents and their own y values could not be compared.
    QVERIFY(list->mapTo(shown, QPoint(0, 0)).y() < auto_switch->mapTo(shown, QPoint(0, 0)).y());
    // One Auto-Switch switch on screen: the page's.
    QVERIFY(!shown->findChild<QWidget*>(QStringLiteral("prof_head"))->isVisible());
    // This system never reports the application in front, and the page says so.
    auto* note = shown->findChild<QLabel*>(QStringLiteral("s5NoForeground"));
    QVERIFY(note && note->isVisible());
    QCOMPARE(list->count(), 2);

    // Make.
    answer_save_dialog(QStringLiteral("Music"), {QStringLiteral("Editor.exe")});
    // The dialog's answer is already armed, so this click opens the dialog, the poll fills and
    // saves it, and the file can be checked as soon as the click returns.
    QTest::mouseClick(save, Qt::LeftButton);
    QCOMPARE(profile_names(), (QStringList{"Default", "Gaming", "Music"}));
    QCOMPARE(profiles_file()[2]["linked_apps"], Json::array({"Editor.exe"}));
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Music"));
    QCOMPARE(list->count(), 3);
    QVERIFY(list->item(2)->font().bold());

    // Rename and link, through the row's menu.
    answer_save_dialog(QStringLiteral("Studio"), {QStringLiteral("Editor.exe"), QStringLiteral("Game.exe")});
    // Two polls wait at once here: one for the popup menu, the other for the Save Profile dialog
    // that its entry opens. Each looks for its own type, so neither acts on the other's widget.
    choose_in_row_menu(list, 2, QStringLiteral("Edit Link"));
    QCOMPARE(profile_names(), (QStringList{"Default", "Gaming", "Studio"}));
    QCOMPARE(profiles_file()[2]["linked_apps"], Json::array({"Editor.exe", "Game.exe"}));
    // The edit renames the entry in place: it keeps row 2 and stays the active profile under its
    // new name.
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Studio"));

    // Update: the faders as they are now.
    page()->fader(0)->setValue(33);
    // Update opens no dialog, so only the menu needs answering. The 33 just set on the first fader
    // must replace the value saved with the profile.
    choose_in_row_menu(list, 2, QStringLiteral("Update"));
    QCOMPARE(profiles_file()[2]["sliders"][0]["value"].get<int>(), 33);

    // Delete: the row, then the button.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(2)).center());
    QCOMPARE(list->currentRow(), 2);
    QTest::mouseClick(del, Qt::LeftButton);
    QCOMPARE(profile_names(), (QStringList{"Default", "Gaming"}));
    QCOMPARE(list->count(), 2);
    // Deleting the active profile leaves none active; it does not fall back to Default.
    QCOMPARE(page()->active_profile_name(), QString());

    // A double click applies a row.
    const QPoint first = list->visualItemRect(list->item(0)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, first);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first);
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Default"));
    page()->_close_detail();
    QVERIFY(settled());
  }

  // The App profiles page as the toolbar's Profiles entry shows it, in both themes.
  void screenshots() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    // Dark comes last, so the tests after this one run in the dark theme.
    for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      page()->_show_settings_detail();
      QVERIFY(settled());
      // The Dark Mode switch is on the settings view's first page, so each round goes there,
      // closes the view and only then opens App profiles.
      view()->_switch_page(0);
      in_view<S5Toggle>("s5DarkMode")->setChecked(theme == QLatin1String("dark"));
      page()->_close_detail();
      QVERIFY(settled());
      page()->toolbar()->buttons()[0]->click();
      QVERIFY(settled());
      // Waits for the animations of both the window and the settings view, or the picture could
      // catch a half-finished change of theme.
      QVERIFY(at_rest({_on.w.get(), dynamic_cast<QObject*>(page()->settings_host()._settings_src)}));
      QVERIFY(_on.w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("app_profiles_%1.png").arg(theme))));
      page()->_close_detail();
      QVERIFY(settled());
    }
  }

  void update_rows_ask_the_maker_service() {
    page()->_show_settings_detail();
    QVERIFY(settled());
    view()->_tab_buttons[0]->click();
    // Clears earlier addresses, so the first one read below belongs to this press.
    QFile::remove(opened_file());
    in_view<QPushButton>("s5AppUpdate")->click();
    QTRY_COMPARE(in_view<QLabel>("s5UpdateStatus")->text(), QStringLiteral("update available \u2014 v5.2.0"));
    QCOMPARE(_on.settings->value(QStringLiteral("app_update_version")).toString(), QStringLiteral("5.2.0"));
    QCOMPARE(opened().value(0).toString(), _maker->url(QStringLiteral("/download")));  // not the other host
    // The mixer page's marks follow the answer at once, not at the next start.
    auto* toast = page()->findChild<QPushButton*>(QStringLiteral("discoverToast"));
    QCOMPARE(toast->text(), QStringLiteral("Update"));
    QVERIFY(page()->toolbar()->update_dot()->isVisibleTo(page()->toolbar()));
    // The same button is pressed again with the opposite answer: the stored version, the toast's
    // text and the toolbar's dot must all be taken back, not just the status line.
    _up_to_date = true;
    in_view<QPushButton>("s5AppUpdate")->click();
    QTRY_VERIFY(in_view<QLabel>("s5UpdateStatus")->text().startsWith(QStringLiteral("up to date")));
    QVERIFY(!_on.settings->contains(QStringLiteral("app_update_version")));
    QCOMPARE(toast->text(), QStringLiteral("Discover"));
    QVERIFY(!page()->toolbar()->update_dot()->isVisibleTo(page()->toolbar()));
    _up_to_date = false;

    view()->_tab_buttons[1]->click();
    in_view<QPushButton>("s5FwCheck")->click();
    // The reply to the firmware check carries no version, so the v1.4.0 shown does not come from
    // it.
    QTRY_COMPARE(in_view<QLabel>("s5FwCheckStatus")->text(), QStringLiteral("up to date \u00B7 v1.4.0"));
  }

  void firmware_from_a_file_reaches_the_deck() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.bin"));
    QByteArray image(256 * 1024, Qt::Uninitialized);
    // Gives 3, 10, 17 and so on, wrapping past 255 (i = 36 gives 255, i = 37 gives 6).
    // Neighbouring bytes always differ, so a shifted or swapped byte shows in the final
    // comparison.
    for (int i = 0; i < image.size(); ++i) image[i] = char((i * 7 + 3) & 0xff);
    {
      // The inner scope closes the file, so all its bytes are written before the dialog picks it.
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(image);
    }
    MessageBoxAnswerer boxes;
    bool saw_progress = false;
    // Keeps a true once seen: the progress dialog is gone again by the time of the check below,
    // and a later call that finds it hidden must not undo the result.
    FileDialogAnswerer pick(path, [&] {
      if (auto* p = _on.w->findChild<QProgressDialog*>()) saw_progress = saw_progress || p->isVisible();
    });
    in_view<QPushButton>("s5FwBrowse")->click();
    // The picked file is read beside the window: the update starts once it is in.
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 30000);
    QVERIFY(saw_progress);
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Update complete. The device is rebooting."));
    const auto payloads = _on.deck.payloads();
    QVERIFY(!payloads.isEmpty());
    // The header announces the image's size in bytes: 256 * 1024 = 262144.
    QCOMPARE(payloads.last().header, QStringLiteral("FW_UPDATE,262144"));
    QVERIFY(payloads.last().data == image);
  }
};

OSTREL_QTEST_MAIN(TestProfilesUpdatesE2E)
#include "test_profiles_updates_e2e.moc"
