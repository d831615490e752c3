// The profile panel (Save Current, Update, Edit Link, Delete, the row menu), the save dialog,
// the automatic switch on the foreground application, the settings view's App profiles page
// over it, and screenshots of the panel in both themes.
#include "ui/elided_label.h"
#include "audio/foreground_watcher.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "macros/macro_defaults.h"
#include "mixer/mixer_page.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "settings/app_profiles_page.h"
#include "settings/settings_dialog.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "support/gui_stall_probe.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

Json Jp(const char* text) {
  return Json::parse(QString::fromUtf8(text).replace(QLatin1Char('\''), QLatin1Char('"')).toStdString());
}

// Runs `act` on the next save dialog that opens modally (the page's exec() blocks the test
// until the dialog closes). `seen` counts the dialogs handled.
class DialogDriver : public QObject {
 public:
  explicit DialogDriver(std::function<void(SaveProfileDialog&)> act) : _act(std::move(act)) {
    _timer.setInterval(10);
    connect(&_timer, &QTimer::timeout, this, [this] {
      auto* dlg = qobject_cast<SaveProfileDialog*>(QApplication::activeModalWidget());
      if (!dlg || dlg == _last) return;
      _last = dlg;
      ++seen;
      _act(*dlg);
    });
    _timer.start();
  }
  int seen = 0;

 private:
  std::function<void(SaveProfileDialog&)> _act;
  QTimer _timer;
  QPointer<SaveProfileDialog> _last;
};

void fill_and_save(SaveProfileDialog& dlg, const QString& name, const QStringList& select) {
  dlg._name_edit->setText(name);
  for (int i = 0; i < dlg._apps_list->count(); ++i) {
    QListWidgetItem* item = dlg._apps_list->item(i);
    item->setSelected(select.contains(item->text()));
  }
  dlg.findChild<QPushButton*>(QStringLiteral("save_btn"))->click();
}

QStringList names_in_file() {
  QStringList out;
  for (const auto& r : read_profiles()) out << json_text(r, "name");
  return out;
}

int bold_row(QListWidget* list) {
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->font().bold()) return i;
  }
  return -1;
}

}  // namespace

class TestProfilePanel : public QObject {
  Q_OBJECT

  std::unique_ptr<QSettings> _s;

  std::unique_ptr<MixerPage> make_page() {
    auto page = std::make_unique<MixerPage>(_s.get());
    page->apply_default_profile();
    return page;
  }

 private slots:
  void initTestCase() { keep_favicons_local(); }
  void init() {
    fresh_stores();
    const QString ini = QDir(CONFIG_ROOT()).filePath(QStringLiteral("panel.ini"));
    QFile::remove(ini);
    _s = std::make_unique<QSettings>(ini, QSettings::IniFormat);
    profile_app_lookup() = {[] { return QStringList{QStringLiteral("Editor.exe"), QStringLiteral("Game.exe")}; },
                            [] { return QStringLiteral("Tool.exe"); }};
  }
  void cleanup() { _s.reset(); }

  // A new profile snapshots the page, lands after the others (a name that exists already
  // included) and becomes the active one; the first record of a name still wins lookups.
  void save_current_appends_and_applies() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','sliders':[{'value':5}]}]"));
    auto page = make_page();
    page->fader(1)->setValue(63);
    _mac_set_many({{"mac_label_7", "Clip"}});
    QSignalSpy changed(page.get(), &MixerPage::profile_changed);
    {
      DialogDriver drive([](SaveProfileDialog& d) {
        QCOMPARE(d._apps_list->count(), 2);
        d._add_current_app();  // the one in front joins the list, selected
        fill_and_save(d, QStringLiteral("  Gaming "), {QStringLiteral("Game.exe"), QStringLiteral("Tool.exe")});
      });
      page->_prof_save_btn->click();
      QCOMPARE(drive.seen, 1);
    }
    const Json file = read_profiles();
    QCOMPARE(names_in_file(), (QStringList{"Default", "Gaming", "Gaming"}));
    QCOMPARE(file[2]["linked_apps"], Jp("['Game.exe','Tool.exe']"));
    QCOMPARE(file[2]["sliders"].size(), size_t(4));
    QCOMPARE(file[2]["sliders"][1]["value"], Json(63));
    QCOMPARE(file[2]["macros"].size(), size_t(24));
    QCOMPARE(file[2]["macros"][7]["label"], Json("Clip"));
    QCOMPARE(page->_profiles_list->currentRow(), 2);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(page->active_profile_name(), QStringLiteral("Gaming"));
    // Without links the record carries none at all.
    DialogDriver plain([](SaveProfileDialog& d) { fill_and_save(d, QStringLiteral("Music"), {}); });
    page->_save_profile();
    QVERIFY(!read_profiles()[3].contains("linked_apps"));
  }

  void save_dialog_keeps_a_blank_name_open() {
    write_profiles(Jp("[{'name':'Default'}]"));
    auto page = make_page();
    bool stayed_open = false;
    DialogDriver drive([&](SaveProfileDialog& d) {
      fill_and_save(d, QStringLiteral("   "), {});
      stayed_open = d.isVisible() && d.result() != QDialog::Accepted;
      d.findChild<QPushButton*>(QStringLiteral("cancel_btn"))->click();
    });
    page->_save_profile();
    QVERIFY(stayed_open);
    QCOMPARE(names_in_file(), QStringList{"Default"});
  }

  void save_dialog_links_data() {
    QTest::addColumn<QVariant>("existing");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QStringList>("selected");
    QTest::newRow("text") << QVariant(QStringLiteral("Game.exe")) << QStringList{"Editor.exe", "Game.exe"}
                          << QStringList{"Game.exe"};
    QTest::newRow("empty text") << QVariant(QString()) << QStringList{"Editor.exe", "Game.exe"} << QStringList{};
    QTest::newRow("list with one not running")
        << QVariant(QStringList{"Old.exe", "Editor.exe"}) << QStringList{"Editor.exe", "Game.exe", "Old.exe"}
        << QStringList{"Editor.exe", "Old.exe"};
    QTest::newRow("nothing") << QVariant() << QStringList{"Editor.exe", "Game.exe"} << QStringList{};
  }
  void save_dialog_links() {
    QFETCH(QVariant, existing);
    QFETCH(QStringList, rows);
    QFETCH(QStringList, selected);
    SaveProfileDialog d(QStringLiteral("Name"), existing);
    QStringList shown, picked;
    for (int i = 0; i < d._apps_list->count(); ++i) {
      shown << d._apps_list->item(i)->text();
      if (d._apps_list->item(i)->isSelected()) picked << d._apps_list->item(i)->text();
    }
    QCOMPARE(shown, rows);
    QCOMPARE(picked, selected);
    d._add_current_app();
    d._add_current_app();  // already a row: selected, not added twice
    QCOMPARE(d._apps_list->count(), rows.size() + 1);
    d._on_save();
    QCOMPARE(d.result_link(), picked << QStringLiteral("Tool.exe"));
  }

  // The file is the single source, but the list can be stale (another window, a hand edit):
  // a write aimed at a row whose record no longer carries the listed name writes nothing.
  void positional_writes_check_the_name_data() {
    QTest::addColumn<QString>("op");
    QTest::newRow("update") << "update";
    QTest::newRow("edit link") << "edit";
    QTest::newRow("delete") << "delete";
  }
  void positional_writes_check_the_name() {
    QFETCH(QString, op);
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming'},{'name':'Music'}]"));
    auto page = make_page();
    QListWidgetItem* item = page->_profiles_list->item(1);
    // Someone else removed "Gaming": "Music" now stands at row 1.
    const Json changed = Jp("[{'name':'Default'},{'name':'Music','sliders':[{'value':9}]}]");
    write_profiles(changed);
    DialogDriver drive([](SaveProfileDialog& d) { fill_and_save(d, QStringLiteral("Renamed"), {}); });
    page->_profiles_list->setCurrentItem(item);
    page->_on_profile_menu_choice(item, op == "update" ? "Update" : op == "edit" ? "Edit Link" : "Delete");
    QCOMPARE(read_profiles(), changed);
    QCOMPARE(page->_profiles_list->count(), 2);  // reloaded from what the file holds
  }

  void update_writes_fresh_snapshots() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','linked_apps':['Game.exe'],'extra':1}]"));
    auto page = make_page();
    page->fader(2)->setValue(71);
    page->_update_profile(page->_profiles_list->item(1));
    const Json r = read_profiles()[1];
    QCOMPARE(r["sliders"][2]["value"], Json(71));
    QCOMPARE(r["macros"].size(), size_t(24));
    QCOMPARE(r["linked_apps"], Jp("['Game.exe']"));
    QCOMPARE(r["extra"], Json(1));
  }

  // Renaming the active profile keeps it active under its new name, so its autosave goes on.
  void edit_link_renames_the_active_profile() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','linked_app':'old.exe'}]"));
    auto page = make_page();
    page->_apply_profile(page->_profiles_list->item(1));
    QSignalSpy changed(page.get(), &MixerPage::profile_changed);
    {
      DialogDriver drive([](SaveProfileDialog& d) {
        QCOMPARE(d._name_edit->text(), QStringLiteral("Gaming"));
        fill_and_save(d, QStringLiteral("Play"), {QStringLiteral("Game.exe")});
      });
      page->_edit_profile_link(page->_profiles_list->item(1));
    }
    const Json r = read_profiles()[1];
    QCOMPARE(r["name"], Json("Play"));
    QCOMPARE(r["linked_apps"], Jp("['Game.exe']"));
    QVERIFY(!r.contains("linked_app"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Play"));
    QCOMPARE(changed.value(0).value(0).toString(), QStringLiteral("Play"));
    QCOMPARE(bold_row(page->_profiles_list), 1);
    QCOMPARE(page->_dash_profile->full_text(), QStringLiteral("Active profile: Play"));
    page->fader(0)->setValue(42);
    QTRY_COMPARE(read_profiles()[1]["sliders"][0]["value"], Json(42));

    // Renaming another profile leaves the active one alone.
    write_profiles(Jp("[{'name':'Default'},{'name':'Play'},{'name':'Work'}]"));
    page->profiles()._load_profiles();
    DialogDriver other([](SaveProfileDialog& d) { fill_and_save(d, QStringLiteral("Office"), {}); });
    page->_edit_profile_link(page->_profiles_list->item(2));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Play"));
    QCOMPARE(names_in_file(), (QStringList{"Default", "Play", "Office"}));
  }

  void delete_active_profile_leaves_none_active() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming'},{'name':'Music'}]"));
    auto page = make_page();
    page->_apply_profile(page->_profiles_list->item(1));
    QSignalSpy changed(page.get(), &MixerPage::profile_changed);
    page->_profiles_list->setCurrentRow(1);
    page->_prof_del_btn->click();
    QCOMPARE(names_in_file(), (QStringList{"Default", "Music"}));
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].toString(), QString());
    QCOMPARE(page->active_profile_name(), QString());
    QCOMPARE(page->_dash_profile->full_text(), QStringLiteral("Active profile: Default"));
    QCOMPARE(bold_row(page->_profiles_list), -1);
    page->fader(0)->setValue(80);
    QVERIFY(!page->profiles().autosave_scheduled());

    // The Default record is never deleted, from the button or the menu.
    page->_profiles_list->setCurrentRow(0);
    page->_delete_profile();
    QCOMPARE(names_in_file(), (QStringList{"Default", "Music"}));
  }

  void default_row_menu_offers_only_apply() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming'}]"));
    auto page = make_page();
    const auto enabled = [&](int row) {
      std::unique_ptr<QMenu> menu(page->_build_profile_menu(page->_profiles_list->item(row)));
      QStringList out;
      for (QAction* a : menu->actions()) out << QStringLiteral("%1=%2").arg(a->text()).arg(a->isEnabled());
      return out;
    };
    QCOMPARE(enabled(0), (QStringList{"Apply=1", "Update=0", "Edit Link=0", "Delete=0"}));
    QCOMPARE(enabled(1), (QStringList{"Apply=1", "Update=1", "Edit Link=1", "Delete=1"}));
  }

  // What "Save Current" does over a file that cannot be read: the file is moved aside
  // before the new one is written, so hand-edited profiles are never lost.
  void save_current_over_an_unreadable_file_keeps_it_aside() {
    write_profiles(Jp("[{'name':'Default'}]"));
    auto page = make_page();
    const QString path = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    const QByteArray broken = "[{\"name\": \"Hand edited\",]";
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write(broken);
    }
    DialogDriver drive([](SaveProfileDialog& d) { fill_and_save(d, QStringLiteral("New"), {}); });
    page->_save_profile();
    const QStringList aside = QDir(CONFIG_DIR()).entryList({QStringLiteral("profiles.json.corrupt-*")});
    QCOMPARE(aside.size(), 1);
    QFile kept(QDir(CONFIG_DIR()).filePath(aside[0]));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), broken);
    QCOMPARE(names_in_file(), (QStringList{"Default", "New"}));
    QCOMPARE(page->active_profile_name(), QStringLiteral("New"));
  }

  // With as many profiles as are read, Save Current is refused in the dialog, which says why
  // and what to remove and keeps the name typed; the file is left as it was. Once a profile
  // is deleted the same save goes in, and stays in the list at the next read.
  void save_current_at_the_bound_is_refused_in_the_dialog() {
    Json records = Json::array({Jp("{'name':'Default'}")});
    for (size_t i = 1; i < kMaxProfiles; ++i) records.push_back({{"name", "P" + std::to_string(i)}});
    write_profiles(records);
    auto page = make_page();
    const QString path = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    QString note, typed;
    {
      DialogDriver drive([&](SaveProfileDialog& d) {
        fill_and_save(d, QStringLiteral("One more"), {});
        note = d._note->text();
        typed = d._name_edit->text();
        QVERIFY(d.isVisible());
        d.findChild<QPushButton*>(QStringLiteral("cancel_btn"))->click();
      });
      page->_prof_save_btn->click();
      QCOMPARE(drive.seen, 1);
    }
    QCOMPARE(note, _profiles_full_message() + QLatin1Char('.'));
    QVERIFY(note.contains(QStringLiteral("1,000")) && note.contains(QStringLiteral("Delete a profile")));
    QCOMPARE(typed, QStringLiteral("One more"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
    f.close();

    page->_profiles_list->setCurrentRow(5);
    page->_delete_profile();
    DialogDriver again([](SaveProfileDialog& d) { fill_and_save(d, QStringLiteral("One more"), {}); });
    page->_prof_save_btn->click();
    QCOMPARE(again.seen, 1);
    QCOMPARE(read_profiles().size(), kMaxProfiles);
    QCOMPARE(json_text(read_profiles().back(), "name"), QStringLiteral("One more"));
    page->profiles()._load_profiles();
    QCOMPARE(json_text(page->profiles().records().back(), "name"), QStringLiteral("One more"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("One more"));
  }

  // --- Auto-switch ---------------------------------------------------------------------------

  void auto_switch_toggle_runs_the_watcher() {
    auto page = make_page();
    QVERIFY(!page->foreground_watcher()->is_running());
    page->_auto_switch_toggle->setChecked(true);
    QCOMPARE(_s->value("auto_switch_profiles").toString(), QStringLiteral("true"));
    QVERIFY(page->foreground_watcher()->is_running());
    QVERIFY(page->_prof_selector->isHidden());
    page->_auto_switch_toggle->setChecked(false);
    QCOMPARE(_s->value("auto_switch_profiles").toString(), QStringLiteral("false"));
    QVERIFY(!page->foreground_watcher()->is_running());
    QVERIFY(!page->_prof_selector->isHidden());
    // Stored on: the next page starts watching at once, its selector hidden.
    _s->setValue("auto_switch_profiles", "true");
    auto next = make_page();
    QVERIFY(next->foreground_watcher()->is_running());
    QVERIFY(next->_auto_switch_toggle->isChecked());
  }

  // The watcher's reports (driven here through its own poll) switch profiles: linked names
  // in any case, the Default coming back, or staying put when sticky.
  // A profile switched on the deck (or by the foreground watcher) moves the list's selection
  // with the bold mark: the orange row is always the active one.
  void selection_follows_the_active_profile() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','linked_apps':['game.exe']},{'name':'Music'}]"));
    auto page = make_page();
    QListWidget* list = page->_profiles_list;
    list->setCurrentRow(0);
    page->on_pc_profile_select(QStringLiteral("Music"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
    QCOMPARE(bold_row(list), 2);
    QCOMPARE(list->currentRow(), 2);
    _s->setValue("auto_switch_profiles", "true");
    page->_on_auto_switch_toggled(true);
    QString front = QStringLiteral("game.exe");
    page->foreground_watcher()->set_name_source([&] { return front; });
    page->foreground_watcher()->_poll();
    QCOMPARE(page->active_profile_name(), QStringLiteral("Gaming"));
    QCOMPARE(list->currentRow(), bold_row(list));
    QCOMPARE(list->currentRow(), 1);
  }

  // A file of as many profiles as are read: the list fills a slice at a time, row k showing
  // record k, the active one bold and selected once its row is there; the window answers.
  void a_long_profile_list_fills_in_slices() {
    // As many as the store reads: the longest list the window is ever given.
    constexpr int kCount = static_cast<int>(kMaxProfiles);
    Json records = Json::array();
    records.push_back(Jp("{'name':'Default'}"));
    for (int i = 1; i < kCount; ++i) records.push_back({{"name", "P" + std::to_string(i)}});
    write_profiles(records);
    auto page = make_page();
    QVERIFY(wait_until([&] { return !page->profile_list_building(); }, 60000));
    QListWidget* list = page->_profiles_list;
    const int n = static_cast<int>(page->profiles().records().size());
    QCOMPARE(n, kCount);

    GuiStallProbe probe;
    probe.start();
    page->_profile_slices.reset_figures();
    page->profiles()._load_profiles();
    QVERIFY2(list->count() < n, qPrintable(QString("%1 of %2").arg(list->count()).arg(n)));  // the top now, the rest to come
    page->on_pc_profile_select(QStringLiteral("P%1").arg(n - 1));
    QVERIFY(wait_until([&] { return !page->profile_list_building(); }, 60000));
    probe.stop();
    QCOMPARE(list->count(), n);
    QCOMPARE(list->item(n - 1)->text(), QStringLiteral("P%1").arg(n - 1));
    QCOMPARE(bold_row(list), n - 1);
    QCOMPARE(list->currentRow(), n - 1);
    // A slice at a time, however fast the machine: never more rows in one than the page
    // allows, so the event loop ran between them.
    const SliceBuilder::Figures& made = page->_profile_slices.figures();
    QVERIFY2(made.most_in_slice <= MixerPage::kProfileRowsPerSlice, qPrintable(QString::number(made.most_in_slice)));
    QVERIFY2(made.slices >= (n + MixerPage::kProfileRowsPerSlice - 1) / MixerPage::kProfileRowsPerSlice,
             qPrintable(QString::number(made.slices)));
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
  }

  void foreground_changes_switch_profiles_data() {
    QTest::addColumn<bool>("sticky");
    QTest::addColumn<QStringList>("apps");
    QTest::addColumn<QStringList>("active");
    QTest::newRow("linked, any case") << false << QStringList{"GAME.EXE", "spotify.exe"}
                                      << QStringList{"Gaming", "Music"};
    QTest::newRow("unlinked brings Default back") << false << QStringList{"game.exe", "notepad.exe"}
                                                  << QStringList{"Gaming", "Default"};
    QTest::newRow("sticky keeps the profile") << true << QStringList{"game.exe", "notepad.exe", "spotify.exe"}
                                              << QStringList{"Gaming", "Gaming", "Music"};
    QTest::newRow("first linked record wins") << false << QStringList{"both.exe"} << QStringList{"Gaming"};
  }
  void foreground_changes_switch_profiles() {
    QFETCH(bool, sticky);
    QFETCH(QStringList, apps);
    QFETCH(QStringList, active);
    write_profiles(Jp("[{'name':'Work'},{'name':'Default'},{'name':'Gaming','linked_apps':['Game.exe','both.exe']},"
                     "{'name':'Music','linked_app':'Spotify.exe'},{'name':'Both','linked_apps':['BOTH.exe']}]"));
    _s->setValue("auto_switch_sticky", sticky ? "true" : "false");
    _s->setValue("auto_switch_profiles", "true");
    auto page = make_page();
    QCOMPARE(page->active_profile_name(), QStringLiteral("Default"));
    QString front;
    page->foreground_watcher()->set_name_source([&] { return front; });
    for (int i = 0; i < apps.size(); ++i) {
      front = apps[i];
      page->foreground_watcher()->_poll();
      QCOMPARE(page->active_profile_name(), active[i]);
    }
  }

  // With a 2,000 ms delay, going to a linked application and back before it ends applies
  // nothing; staying there applies the profile as it was read at the change.
  void delayed_switch_is_cancelled_by_coming_back() {
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','linked_apps':['game.exe']}]"));
    _s->setValue("auto_switch_delay", 2000);
    auto page = make_page();
    QSignalSpy changed(page.get(), &MixerPage::profile_changed);
    emit page->foreground_watcher()->app_changed(QStringLiteral("game.exe"));
    QVERIFY(page->switch_delay_timer().isActive());
    QCOMPARE(page->switch_delay_timer().interval(), 2000);
    emit page->foreground_watcher()->app_changed(QStringLiteral("notepad.exe"));
    QVERIFY(!page->switch_delay_timer().isActive());
    page->_do_delayed_switch();  // nothing is pending any more
    QCOMPARE(changed.size(), 0);

    emit page->foreground_watcher()->app_changed(QStringLiteral("game.exe"));
    write_profiles(Jp("[{'name':'Default'}]"));  // gone from the file meanwhile: the read record still applies
    QVERIFY(changed.wait(ostrel::test::deadline_ms(4000)));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Gaming"));
    QCOMPARE(changed.size(), 1);

    // An unreadable file changes nothing, not even a waiting switch.
    write_profiles(Jp("[{'name':'Default'},{'name':'Music','linked_apps':['music.exe']}]"));
    emit page->foreground_watcher()->app_changed(QStringLiteral("music.exe"));
    QVERIFY(page->switch_delay_timer().isActive());
    QFile::remove(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
    emit page->foreground_watcher()->app_changed(QStringLiteral("notepad.exe"));
    QVERIFY(page->switch_delay_timer().isActive());
  }

  // --- The settings view's App profiles page ---------------------------------------------------

  void app_profiles_page_defaults_and_auto_switch() {
    auto page = make_page();
    SettingsDialog view(_s.get(), nullptr);
    AutoSwitchHooks hooks;
    MixerPage* p = page.get();
    hooks.set_panel_switch = [p](bool on) { p->auto_switch_toggle()->setChecked(on); };
    hooks.watcher_running = [p] { return p->foreground_watcher()->is_running(); };
    hooks.run_watcher = [p](bool on) { on ? p->foreground_watcher()->start() : p->foreground_watcher()->stop(); };
    std::unique_ptr<QWidget> built(_build_profiles_page(view, hooks));
    const auto step_text = [&](const char* name) {
      return built->findChild<QWidget*>(QLatin1String(name))->findChild<QLabel*>(QStringLiteral("s5StepValue"))->text();
    };
    auto* auto_switch = built->findChild<S5Toggle*>(QStringLiteral("s5AutoSwitch"));
    QVERIFY(!auto_switch->isChecked());
    QVERIFY(!built->findChild<S5Toggle*>(QStringLiteral("s5AutoSwitchSticky"))->isChecked());
    QVERIFY(built->findChild<S5Toggle*>(QStringLiteral("s5OverlayEnabled"))->isChecked());
    QCOMPARE(step_text("s5AutoSwitchDelay"), QStringLiteral("0 ms"));
    QCOMPARE(step_text("s5OverlayDuration"), QStringLiteral("2000 ms"));

    auto_switch->setChecked(true);
    QCOMPARE(_s->value("auto_switch_profiles").toString(), QStringLiteral("true"));
    QVERIFY(page->auto_switch_toggle()->isChecked());
    QVERIFY(page->foreground_watcher()->is_running());
    auto_switch->setChecked(false);
    QVERIFY(!page->foreground_watcher()->is_running());
    // The watcher is put right even where the panel's switch already stood there (and so did
    // not act).
    page->auto_switch_toggle()->setChecked(true);
    page->foreground_watcher()->stop();
    auto_switch->setChecked(true);
    QVERIFY(page->foreground_watcher()->is_running());
    auto_switch->setChecked(false);
    QVERIFY(!page->foreground_watcher()->is_running());
    QVERIFY(!page->auto_switch_toggle()->isChecked());
  }

  void app_profiles_steppers_hold_their_bounds_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("presses");
    QTest::addColumn<int>("bound");
    QTest::newRow("delay up") << "s5AutoSwitchDelay" << "auto_switch_delay" << "s5StepPlus" << 51 << 5000;
    QTest::newRow("delay down") << "s5AutoSwitchDelay" << "auto_switch_delay" << "s5StepMinus" << 1 << 0;
    QTest::newRow("duration up") << "s5OverlayDuration" << "profile_overlay_duration" << "s5StepPlus" << 17 << 10000;
    QTest::newRow("duration down") << "s5OverlayDuration" << "profile_overlay_duration" << "s5StepMinus" << 4 << 500;
  }
  void app_profiles_steppers_hold_their_bounds() {
    QFETCH(QString, name);
    QFETCH(QString, key);
    QFETCH(QString, button);
    QFETCH(int, presses);
    QFETCH(int, bound);
    _s->setValue(QStringLiteral("profile_overlay_duration"), QStringLiteral("soon"));  // unreadable: the default
    SettingsDialog view(_s.get(), nullptr);
    std::unique_ptr<QWidget> built(_build_profiles_page(view, {}));
    auto* stepper = built->findChild<QWidget*>(name);
    auto* b = stepper->findChild<QPushButton*>(button);
    for (int i = 0; i < presses; ++i) b->click();
    QCOMPARE(_s->value(key).toInt(), bound);
    _s->remove(key);
    b->click();  // a press at the bound still writes it
    QCOMPARE(_s->value(key).toInt(), bound);
    QCOMPARE(stepper->findChild<QLabel*>(QStringLiteral("s5StepValue"))->text(), QStringLiteral("%1 ms").arg(bound));
  }

  // --- Screenshots ---------------------------------------------------------------------------

  void screenshots_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void screenshots() {
    QFETCH(QString, theme);
    write_profiles(Jp("[{'name':'Default'},{'name':'Gaming','linked_apps':['Game.exe']},"
                     "{'name':'Music Production','linked_apps':['Ableton.exe','Reaper.exe']},{'name':'Streaming'}]"));
    apply_theme(theme);
    auto page = make_page();
    page->_apply_profile(page->_profiles_list->item(1));
    page->refresh_theme();
    QWidget frame;
    frame.setObjectName(QStringLiteral("shotFrame"));
    frame.setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(CARD));
    frame.resize(340, 380);
    auto* lay = new QVBoxLayout(&frame);
    lay->setContentsMargins(16, 16, 16, 16);
    page->_prof_content->setParent(&frame);
    lay->addWidget(page->_prof_content);
    page->_prof_content->show();
    page->_profiles_list->setCurrentRow(2);
    frame.show();
    QVERIFY(settled_for_picture(&frame));
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    QVERIFY(frame.grab().toImage().save(QDir(dir).filePath(QStringLiteral("profile_panel_%1.png").arg(theme))));

    SaveProfileDialog dlg(QStringLiteral("Gaming"), QVariant(QStringList{"Game.exe"}));
    dlg.show();
    QVERIFY(settled_for_picture(&dlg));
    QVERIFY(dlg.grab().toImage().save(QDir(dir).filePath(QStringLiteral("save_profile_dialog_%1.png").arg(theme))));
    page->_prof_content->setParent(page.get());
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestProfilePanel)
#include "test_profile_panel.moc"
