// The page's skeleton, the macro grid and the profiles, with a recording window side.
#include "ui/elided_label.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_channels.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "support/unreadable_file.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {
// JSON written with single quotes (keeps the test source free of escaped quotes).
Json J(const char* text) { return Json::parse(QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"')).toStdString()); }
}  // namespace

class TestMixerPage : public QObject {
  Q_OBJECT

  QString conn_text(MixerPage& p) { return p.findChild<QLabel*>(QStringLiteral("dashConn"))->text(); }

 private slots:
  void init() { fresh_stores(); }

  void status_line_states() {
    FakeMixerHost host;
    MixerPage page;
    QCOMPARE(conn_text(page), QStringLiteral("Disconnected"));
    QCOMPARE(page._dash_profile->full_text(), QStringLiteral("Active profile: Default"));
    page.set_host(&host);
    host.state.connected = true;
    host.state.type = QStringLiteral("Ostrel Deck R5K");
    host.state.serial = QStringLiteral("SN1");
    host.state.firmware = QStringLiteral("1.4.0");
    page._refresh_status_dashboard();
    QCOMPARE(conn_text(page), QStringLiteral("Connected \u00B7 Ostrel Deck R5K \u00B7 USB"));
    page._toggle_conn_detail();
    QCOMPARE(conn_text(page), QStringLiteral("Connected \u00B7 Ostrel Deck R5K \u00B7 USB \u00B7 SN1 \u00B7 fw 1.4.0"));
    host.state.frozen = true;
    page._refresh_status_dashboard();
    QCOMPARE(conn_text(page), QStringLiteral("Not responding \u00B7 Ostrel Deck R5K"));
    host.state.frozen = false;
    host.state.type.clear();
    host.state.serial.clear();
    page._refresh_status_dashboard();
    QCOMPARE(conn_text(page), QStringLiteral("Connected \u00B7 Device \u00B7 USB \u00B7 fw 1.4.0"));
    page._toggle_conn_detail();
    QCOMPARE(conn_text(page), QStringLiteral("Connected \u00B7 Device \u00B7 USB"));
  }

  void initial_split_and_update_toast_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("left");
    QTest::newRow("1200") << 1224 << 420;
    QTest::newRow("700") << 724 << 350;
  }
  void initial_split_and_update_toast() {
    QFETCH(int, width);
    QFETCH(int, left);
    QSettings s(QDir(CONFIG_ROOT()).filePath(QStringLiteral("t.ini")), QSettings::IniFormat);
    s.setValue(QStringLiteral("app_update_version"), QStringLiteral("9.9"));
    MixerPage page(&s);
    page.resize(width, 700);
    page.show();
    QTRY_COMPARE(page._body_split->sizes().value(0), left);
    QCOMPARE(page._body_split->sizes().value(0) + page._body_split->sizes().value(1) + 12,
             page._body_split->width());
    QCOMPARE(page._discover_toast->text(), QStringLiteral("Update"));
    QVERIFY(page._settings_update_dot->isVisible());
    page.clear_toast(QStringLiteral("app_update"));
    QCOMPARE(page._discover_toast->text(), QStringLiteral("Discover"));
  }

  // A page first shown narrow (the setup's window) that then grows to the mixer's size takes
  // the split of a page shown at that size; once the user drags the split, it stays.
  void initial_split_follows_the_size_until_the_user_moves_it() {
    QSettings s(QDir(CONFIG_ROOT()).filePath(QStringLiteral("t.ini")), QSettings::IniFormat);
    MixerPage page(&s);
    page.resize(560, 700);
    page.show();
    QVERIFY(ostrel::test::window_exposed(&page));
    for (int width : {760, 900, 1060}) {
      page.resize(width, 700);
      const int w = page._body_split->width();
      QTRY_COMPARE(page._body_split->sizes().value(0), std::min(420, w / 2));
    }
    page._body_split->setSizes({380, page._body_split->width() - 380});
    emit page._body_split->splitterMoved(380, 1);
    const int narrower = page._body_split->width();
    page.resize(1200, 700);
    // The split has taken the new width, and what its resize queued has run: the user's split
    // is still there.
    QTRY_VERIFY(page._body_split->width() > narrower);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(page._body_split->sizes().value(0), 380);
  }

  void visible_pages_and_peeks_data() {
    QTest::addColumn<int>("avail");
    QTest::addColumn<int>("page");
    QTest::addColumn<int>("visible");
    QTest::addColumn<int>("vp");
    QTest::addColumn<int>("spacer");
    QTest::newRow("1047 three") << 1047 << 0 << 3 << 778 << 1;
    QTest::newRow("1048 four") << 1048 << 0 << 4 << 1048 << 1;
    QTest::newRow("508 two") << 508 << 0 << 2 << 508 << 1;
    QTest::newRow("507 one") << 507 << 0 << 1 << 238 + 134 << 134;
    QTest::newRow("300 no sliver") << 300 << 0 << 1 << 238 << 1;
    QTest::newRow("400 page 0") << 400 << 0 << 1 << 319 << 81;
    QTest::newRow("400 page 1") << 400 << 1 << 1 << 400 << 1;
  }
  void visible_pages_and_peeks() {
    QFETCH(int, avail);
    QFETCH(int, page);
    QFETCH(int, visible);
    QFETCH(int, vp);
    QFETCH(int, spacer);
    MixerPage p;
    p._macro_grid_view->setFixedWidth(avail + 8);
    p._macro_page = page;
    p._relayout_macro_grid();
    QCOMPARE(p._mac_blocks_visible, visible);
    QCOMPARE(p._mac_viewport->width(), vp);
    QCOMPARE(p._mac_balance_l->width(), spacer);
  }

  void two_pages_on_page_three_dim_the_first_two() {
    MixerPage p;
    p._macro_grid_view->setFixedWidth(516);
    p._relayout_macro_grid();
    p._change_macro_page(3);
    QCOMPARE(p._display_start(), 2);
    QCOMPARE(p._mac_page_dots[2]->width(), 22);
    QCOMPARE(p._mac_page_dots[3]->width(), 22);
    QCOMPARE(p._mac_page_dots[0]->width(), 10);
    QCOMPARE(p._macros[0]->page_dim(), 0.45);
    QCOMPARE(p._macros[12]->page_dim(), 1.0);
    QCOMPARE(p._mac_holder->x(), -2 * 270);
  }

  void page_keys_clamp_and_announce() {
    RecordingBackend audio;
    MacroConfigManager mgr;
    MacroExecutor exec(&audio, nullptr, &mgr);
    MixerPage p(nullptr, &audio, &exec, &mgr);
    QSignalSpy spy(&p, &MixerPage::macro_page_changed);
    p.on_page_changed(QStringLiteral("LEFT"));
    QCOMPARE(spy.count(), 0);
    p.on_page_changed(QStringLiteral("UP"));  // anything else steps right
    QCOMPARE(p._macro_page, 1);
    QCOMPARE(exec.current_page(), 1);
    p._change_macro_page(3);
    p.on_page_changed(QStringLiteral("RIGHT"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toInt(), 3);
  }

  void release_never_flashes_and_press_flashes_current_page() {
    MixerPage p;
    p._change_macro_page(1);
    p.on_cdc_macro(5, false);
    QCOMPARE(p._macros[11]->flashLevel(), 0.0);
    QVERIFY(!running_animation_of(p._macros[11], "flashLevel"));
    // Read before the event loop runs again: the flash is short, and a loaded machine may
    // play it through before a later look.
    p.on_cdc_macro(5, true);
    QVERIFY(running_animation_of(p._macros[11], "flashLevel"));
    QVERIFY(!running_animation_of(p._macros[5], "flashLevel"));
    QCOMPARE(p._macros[5]->flashLevel(), 0.0);
  }

  void drag_dwell_flips_pages() {
    MixerPage p;
    p._macro_grid_view->setFixedWidth(300);
    p._relayout_macro_grid();
    p._on_viewport_drag_move(20);  // left edge of page 0: nothing to aim at
    QVERIFY(!p._mac_dwell_timer.isActive());
    const int right = p._mac_viewport->width() - 5;
    p._on_viewport_drag_move(right);
    QVERIFY(p._mac_dwell_timer.isActive());
    QTRY_COMPARE_WITH_TIMEOUT(p._macro_page, 1, 2000);
    p._on_viewport_drag_move(p._mac_viewport->width() - 5);
    QTRY_COMPARE_WITH_TIMEOUT(p._macro_page, 2, 2000);
    p._on_viewport_drag_move(p._mac_viewport->width() / 2);  // the middle stops the dwell
    QVERIFY(!p._mac_dwell_timer.isActive());
    QVERIFY(!p._mac_dwell_target_page.has_value());
  }

  void swap_across_pages_sends_both_rows_on_r5k() {
    _mac_set_many({{"mac_label_2", "Two"}, {"mac_action_2", "macro:abc"}, {"mac_color_2", "#30d158"}});
    FakeMixerHost host;
    host.state.type = QStringLiteral("R5K");
    MixerPage p;
    p.set_host(&host);
    p._swap_macros(2, 20);
    QCOMPARE(_mac_get("mac_label_20"), Json("Two"));
    QCOMPARE(_mac_get("mac_action_20"), Json("macro:abc"));
    QCOMPARE(_mac_get("mac_label_2"), Json(""));
    QCOMPARE(_mac_get("mac_action_2"), Json(""));
    QCOMPARE(p._macros[20]->label(), QStringLiteral("Two"));
    QCOMPARE(p._macros[2]->label(), QString());
    QCOMPARE(host.queues.size(), 1);
    QCOMPARE(host.queues.at(0), (QStringList{"MCSET 0 2\n", "MCSET 3 2\n"}));
    host.state.type = QStringLiteral("Other");
    p._swap_macros(20, 2);
    QCOMPARE(host.queues.size(), 1);
    p._swap_macros(3, 3);
    p._swap_macros(-1, 3);
    p._swap_macros(3, 24);
    QCOMPARE(_mac_get("mac_label_2"), Json("Two"));
  }

  void quick_delete_keeps_a_macro_file_another_slot_uses() {
    MacroConfigManager mgr;
    Json m = {{"name", "Shared"}, {"steps", Json::array()}};
    const QString id = mgr.save_macro(m);
    const std::string action = ("macro:" + id).toStdString();
    _mac_set_many({{"mac_action_0", action}, {"mac_label_0", "A"}, {"mac_action_7", action}});
    FakeMixerHost host;
    host.state.type = QStringLiteral("R5K");
    MixerPage p(nullptr, nullptr, nullptr, &mgr);
    p.set_host(&host);
    p._delete_macro_quick(0);
    QVERIFY(mgr.load_macro(id).has_value());  // slot 7 still runs it
    QCOMPARE(_mac_get("mac_action_0"), Json("none"));
    QCOMPARE(host.queues.at(0), QStringList{"MCSET 0 0\n"});
    p._delete_macro_quick(7);
    QVERIFY(!mgr.load_macro(id).has_value());  // the last user took the file with it

    // Colour only: cleared, no library file touched; empty slot: only a flash.
    _mac_set("mac_color_4", "#ff0000");
    p._delete_macro_quick(4);
    QCOMPARE(_mac_get("mac_color_4"), Json(""));
    const int queued = host.queues.size();
    p._delete_macro_quick(5);
    QCOMPARE(host.queues.size(), queued);
    QVERIFY(running_animation_of(p._macros[5], "flashLevel"));
  }

  // Profiles count as users too: a macro that another profile puts on a slot keeps its file,
  // or switching to that profile would bring back a slot with nothing to run. The active
  // profile's own record does not count: the slots on screen are its state.
  void quick_delete_keeps_a_macro_file_a_profile_uses() {
    MacroConfigManager mgr;
    MacroRecord kept_record = {{"name", "Kept"}, {"steps", Json::array()}};
    MacroRecord gone_record = {{"name", "Gone"}, {"steps", Json::array()}};
    const QString kept = mgr.save_macro(kept_record);
    const QString gone = mgr.save_macro(gone_record);
    const std::string kept_action = ("macro:" + kept).toStdString();
    const std::string gone_action = ("macro:" + gone).toStdString();
    write_profiles(Json::array({{{"name", "Default"}, {"macros", Json::array({{{"action", gone_action}}})}},
                                {{"name", "Work"}, {"macros", Json::array({Json::object(), Json::object(),
                                                                           {{"action", " " + kept_action}}})}}}));
    MixerPage p(nullptr, nullptr, nullptr, &mgr);
    p.profiles().apply_default_profile();
    QCOMPARE(_mac_get("mac_action_0"), Json(gone_action));
    _mac_set_many({{"mac_action_5", kept_action}, {"mac_label_5", "K"}});
    p._delete_macro_quick(5);
    QVERIFY(mgr.load_macro(kept).has_value());  // "Work" still has it on slot 2
    QCOMPARE(_mac_get("mac_action_5"), Json("none"));
    p._delete_macro_quick(0);
    QVERIFY(!mgr.load_macro(gone).has_value());  // only the active profile's own record had it
  }

  // A store that cannot be written: the operation is not lost halfway, the tiles show what
  // the store holds, and nothing escapes.
  void failed_store_write_during_swap_and_delete() {
    _mac_set_many({{"mac_label_1", "One"}});
    MixerPage p;
    const QString path = _mac_cfg().path();
    QFile::remove(path);
    QVERIFY(QDir().mkpath(path));  // a folder where the file should be: every write fails
    p._swap_macros(1, 9);
    QCOMPARE(p._macros[9]->label(), QStringLiteral("One"));
    QCOMPARE(p._macros[1]->label(), json_to_qstring(_mac_get("mac_label_1")));
    // A delete that cannot be written changes nothing (its macro's file is removed only once
    // the store no longer names it): the tile keeps its button.
    p._delete_macro_quick(9);
    QCOMPARE(p._macros[9]->label(), QStringLiteral("One"));
    QCOMPARE(_mac_get("mac_label_9"), Json("One"));
    QDir(path).removeRecursively();
  }

  void new_install_gets_default_and_broken_file_is_moved_aside() {
    {
      MixerPage p;
      QCOMPARE(read_profiles(), J("[{'name':'Default','sliders':[],'macros':[]}]"));
      QCOMPARE(p._profiles_list->count(), 1);
    }
    const QString file = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("{\"name\": \"Gaming\"}");
    f.close();
    MixerPage p;
    const QStringList aside = QDir(CONFIG_DIR()).entryList({QStringLiteral("profiles.json.corrupt-*")});
    QCOMPARE(aside.size(), 1);
    QCOMPARE(read_profiles().size(), size_t(1));

    write_profiles(J("[{'name':'Default','linked_apps':['x.exe']}, {'name':'Work'}]"));
    MixerPage q;
    const Json now = read_profiles();
    QCOMPARE(now.size(), size_t(3));
    QCOMPARE(now[0]["name"], Json("Default"));
    QVERIFY(!now[0].contains("linked_apps"));
    QCOMPARE(q._profiles_list->item(1)->text(), QStringLiteral("Default  (x.exe)"));
  }

  // profiles.json that exists but cannot be opened (left owned by root after a run under
  // sudo) is not an empty list: it is never replaced by one holding only "Default", nothing
  // is saved over it, a macro one of its profiles may use keeps its file, and the window says
  // which file it leaves alone.
  void unopenable_profiles_are_left_as_they_are() {
    MacroConfigManager mgr;
    MacroRecord rec = {{"name", "Clip"}, {"steps", Json::array()}};
    const std::string action = ("macro:" + mgr.save_macro(rec)).toStdString();
    write_profiles(Json::array({{{"name", "Default"}}, {{"name", "Work"}, {"macros", Json::array({{{"action", action}}})}}}));
    const QString file = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray mine = f.readAll();
    f.close();
    _mac_set_many({{"mac_action_3", action}, {"mac_label_3", "Clip"}});
    const QString shots = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(shots);
    {
      UnreadableFile locked(file);
      QVERIFY2(locked.ok(), "profiles.json can still be opened: the test proves nothing");
      for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
        apply_theme(theme);
        QWidget frame;
        frame.setObjectName(QStringLiteral("shotFrame"));
        frame.setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(BG));
        frame.resize(1060, 656);
        auto* lay = new QVBoxLayout(&frame);
        lay->setContentsMargins(0, 0, 0, 0);
        auto* p = new MixerPage(nullptr, nullptr, nullptr, &mgr);
        lay->addWidget(p);
        frame.show();
        p->apply_default_profile();
        QCOMPARE(p->_profiles_list->count(), 1);  // only the working copy's Default
        QTRY_COMPARE(p->_discover_toast->text(), QStringLiteral("Files Unreadable"));
        QVERIFY(settled_for_picture(&frame));
        QVERIFY(frame.grab().save(QDir(shots).filePath(QStringLiteral("held_files_toast_%1.png").arg(theme))));

        QString told;
        int seen = 0;
        QTimer answer;
        answer.setInterval(30);
        connect(&answer, &QTimer::timeout, [&] {
          auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
          if (!box || ++seen < 3) return;  // a few turns to lay it out before the picture
          answer.stop();
          // The words as shown: a long path carries break points the reader does not see.
          told = box->windowTitle() + ": " + QString(box->text()).remove(QChar(0x200B));
          box->grab().save(QDir(shots).filePath(QStringLiteral("held_files_message_%1.png").arg(theme)));
          box->button(QMessageBox::Ok)->click();
        });
        answer.start();
        QTest::mouseClick(p->_discover_toast, Qt::LeftButton);
        QVERIFY2(told.startsWith(QStringLiteral("Files Unreadable: ")), qPrintable(told));
        QVERIFY(told.contains(file));

        QVERIFY(!p->profiles().append_record(Json{{"name", "New"}}));
        p->profiles()._do_autosave_active_profile();
        p->_delete_macro_quick(3);
        QVERIFY(mgr.load_macro(QString::fromStdString(action.substr(6))).has_value());
      }
      apply_theme(QStringLiteral("dark"));
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), mine);
    QVERIFY(QDir(CONFIG_DIR()).entryList({QStringLiteral("profiles.json*")}, QDir::Files | QDir::Hidden) ==
            QStringList{QStringLiteral("profiles.json")});
  }

  void apply_writes_channels_removes_stale_keys_and_returns_to_page_zero() {
    _sl_set_many({{"midi_port_1", "old"}, {"plugin_gone_level_3", 5}, {"ch_mode_3", "gone_mode"}, {"plugin_keep_x_2", 1}});
    RecordingBackend audio;
    FakeMixerHost host;
    host.state.type = QStringLiteral("R5K");
    MixerPage p(nullptr, &audio);
    p.set_host(&host);
    p._change_macro_page(2);
    QSignalSpy changed(&p, &MixerPage::profile_changed);
    const Json record = J("{'name':'Gaming','sliders':[         {'label':'A','value':10},         {'label':'B','value':20,'mode':'midi'},         {'value':30,'midi_port':''},         {'mode':'gone_mode','plugin_data':{'gone':{'level':9}}}],       'macros':[{'label':'M0'},{'label':'M1','action':'macro:zz','color':'#30d158','icon':'SYM:PLAY'}]}");
    p._apply_profile(record);
    QVERIFY(!_sl_cfg().contains("midi_port_1"));
    QCOMPARE(_sl_get("midi_port_2", Json("x")), Json(""));
    QCOMPARE(_sl_get("ch_mode_3"), Json("apps"));
    QCOMPARE(_sl_get("plugin_gone_level_3"), Json(9));
    QVERIFY(!_sl_cfg().contains("plugin_keep_x_2"));
    QCOMPARE(p._sliders[1]->color(), ORANGE);
    QCOMPARE(p._sliders[2]->label(), QStringLiteral("Browser"));
    QCOMPARE(p._sliders[2]->value(), 30);
    QCOMPARE(p._macro_page, 0);
    QCOMPARE(p._macros[1]->iconName(), QStringLiteral("SYM:PLAY"));
    QCOMPARE(_mac_get("mac_action_0"), Json("none"));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Gaming"));
    QCOMPARE(host.resyncs, 1);
    QVERIFY(!p._profiles->autosave_scheduled());  // the apply's own changes are not saved back
    QCOMPARE(p._dash_profile->full_text(), QStringLiteral("Active profile: Gaming"));
  }

  void device_selection_is_exact_and_takes_the_first() {
    write_profiles(J("[{'name':'Default'},{'name':'Dup','sliders':[{'value':11}]},                                   {'name':'Dup','sliders':[{'value':22}]}]"));
    MixerPage p;
    p.on_pc_profile_select(QStringLiteral("dup"));
    QCOMPARE(p.active_profile_name(), QString());
    p.on_pc_profile_select(QStringLiteral("Dup"));
    QCOMPARE(p._sliders[0]->value(), 11);
  }

  void default_profile_at_start_applies_its_saved_faders() {
    write_profiles(J("[{'name':'Default','sliders':[{'value':12},{'value':34}]}]"));
    RecordingBackend audio;
    MixerPage p(nullptr, &audio);
    p.apply_default_profile();
    QCOMPARE(p.active_profile_name(), QStringLiteral("Default"));
    QCOMPARE(p._sliders[1]->value(), 34);
    QTRY_COMPARE_WITH_TIMEOUT(audio.calls().size(), 2, 2000);
    QVERIFY(p._profiles_list->item(0)->font().bold());
  }
};

OSTREL_QTEST_MAIN(TestMixerPage)
#include "test_mixer_page.moc"
