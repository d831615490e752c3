// What the user made, when the profile changes under it: an editor left open never writes one
// profile's channel or button into another, a dialog left open never writes back a stale
// record, and a change made within the autosave's half second still reaches its profile.
#include "core/file_config.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/mixer_page.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/slider_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/message_box_answerer.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

Json user_data_profiles() {
  return Json::parse(R"([
    {"name": "Default", "sliders": [], "macros": []},
    {"name": "Music",
     "sliders": [{"label": "Tunes", "mode": "apps", "app": ["spotify"], "value": 30},
                 {"label": "Chat", "mode": "apps", "app": ["discord"], "value": 40},
                 {"label": "Web", "mode": "apps", "app": ["firefox"], "value": 50}],
     "macros": [{"label": "Play", "action": "macro:mplay", "color": "#112233", "icon": ""}]},
    {"name": "Stream", "linked_apps": ["obs.exe"],
     "sliders": [{"label": "Mic", "mode": "system", "sys_target": "__mic__", "value": 60},
                 {"label": "Desk", "mode": "apps", "app": ["obs"], "value": 70},
                 {"label": "Game", "mode": "apps", "app": ["game"], "value": 80}],
     "macros": [{"label": "Scene", "action": "macro:mscene", "color": "#445566", "icon": ""}]}
  ])");
}

Json profile_named(const QString& name) {
  for (const Json& r : read_profiles()) {
    if (json_text(r, "name") == name) return r;
  }
  return Json();
}

// Runs `act` on the next profile dialog that opens modally (exec() blocks the test until then).
class ProfileDialogHand : public QObject {
 public:
  explicit ProfileDialogHand(std::function<void(SaveProfileDialog&)> act) : _act(std::move(act)) {
    _timer.setInterval(10);
    connect(&_timer, &QTimer::timeout, this, [this] {
      auto* dlg = qobject_cast<SaveProfileDialog*>(QApplication::activeModalWidget());
      if (!dlg || dlg == _last) return;
      _last = dlg;
      _act(*dlg);
    });
    _timer.start();
  }

 private:
  std::function<void(SaveProfileDialog&)> _act;
  QTimer _timer;
  QPointer<SaveProfileDialog> _last;
};

}  // namespace

class TestUserData : public QObject {
  Q_OBJECT

  std::unique_ptr<QSettings> _s;
  std::unique_ptr<MacroConfigManager> _macros;

  std::unique_ptr<MixerPage> page_on(const QString& profile) {
    write_profiles(user_data_profiles());
    _macros = std::make_unique<MacroConfigManager>();
    auto page = std::make_unique<MixerPage>(_s.get(), nullptr, nullptr, _macros.get());
    page->profiles()._load_profiles();
    page->on_pc_profile_select(profile);
    return page;
  }

 private slots:
  void init() {
    fresh_stores();
    const QString ini = QDir(CONFIG_ROOT()).filePath(QStringLiteral("user_data.ini"));
    QFile::remove(ini);
    _s = std::make_unique<QSettings>(ini, QSettings::IniFormat);
    _s->setValue(QStringLiteral("profile_overlay_enabled"), QStringLiteral("false"));
    profile_app_lookup() = {[] { return QStringList{QStringLiteral("Editor.exe")}; }, [] { return QString(); }};
  }
  void cleanup() { _s.reset(); }

  // A switch made while an editor is open (from the deck, or by the foreground application)
  // closes it first, asking when it holds unsaved edits; saved edits land in the profile they
  // were made in, and nothing of that profile reaches the next one.
  void a_profile_switch_closes_an_open_editor_data() {
    QTest::addColumn<QString>("editor");  // "channel", "button" or "builder" (over the button's editor)
    QTest::addColumn<bool>("edited");
    QTest::addColumn<int>("answer");      // QMessageBox::Save or Discard, when edited
    QTest::addColumn<QString>("by");      // "deck" or "auto-switch"
    QTest::newRow("channel editor untouched, deck") << "channel" << false << 0 << "deck";
    QTest::newRow("channel editor edited, saved, deck") << "channel" << true << int(QMessageBox::Save) << "deck";
    QTest::newRow("channel editor edited, discarded, auto-switch")
        << "channel" << true << int(QMessageBox::Discard) << "auto-switch";
    QTest::newRow("slot editor untouched, auto-switch") << "button" << false << 0 << "auto-switch";
    QTest::newRow("slot editor edited, saved, auto-switch") << "button" << true << int(QMessageBox::Save) << "auto-switch";
    QTest::newRow("slot editor edited, discarded, deck") << "button" << true << int(QMessageBox::Discard) << "deck";
    QTest::newRow("builder over the slot editor, saved, deck") << "builder" << true << int(QMessageBox::Save) << "deck";
    QTest::newRow("builder over the slot editor, discarded, auto-switch")
        << "builder" << true << int(QMessageBox::Discard) << "auto-switch";
  }
  void a_profile_switch_closes_an_open_editor() {
    QFETCH(QString, editor);
    QFETCH(bool, edited);
    QFETCH(int, answer);
    QFETCH(QString, by);
    auto page = page_on(QStringLiteral("Music"));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
    const bool channel = editor == QLatin1String("channel");
    if (channel) {
      page->_edit_slider(0);
      auto* panel = qobject_cast<SliderEditPanel*>(page->slider_editor_panel());
      QVERIFY(panel);
      QCOMPARE(panel->_label_edit->text(), QStringLiteral("Tunes"));
      if (edited) panel->_label_edit->setText(QStringLiteral("Edited"));
    } else {
      page->_edit_macro(0);
      auto* panel = qobject_cast<MacroEditPanel*>(page->macro_editor_panel());
      QVERIFY(panel);
      QCOMPARE(panel->_label_edit->text(), QStringLiteral("Play"));
      if (editor == QLatin1String("builder")) {
        panel->_new_macro();
        const auto builders = page->findChildren<MacroBuilderPanel*>();
        QCOMPARE(builders.size(), 1);
        builders.first()->_name_edit->setText(QStringLiteral("Fresh"));
        // A step, so that its Save saves (an empty macro is saved only on a second Save).
        builders.first()->_steps.push_back(Json{{"type", "delay"}, {"duration_ms", 1}});
      } else if (edited) {
        panel->_label_edit->setText(QStringLiteral("Edited"));
      }
    }

    MessageBoxAnswerer boxes;
    if (edited) boxes.answer_next(QMessageBox::StandardButton(answer));
    if (by == QLatin1String("deck")) {
      page->on_pc_profile_select(QStringLiteral("Stream"));
    } else {
      page->_on_foreground_app_changed(QStringLiteral("obs.exe"));
    }
    QCOMPARE(page->active_profile_name(), QStringLiteral("Stream"));

    // Whatever is still open now is saved, as a user pressing Save would: it must not carry
    // Music's channel or button into Stream.
    if (auto* still = qobject_cast<SliderEditPanel*>(page->slider_editor_panel())) still->_save();
    if (auto* still = qobject_cast<MacroEditPanel*>(page->macro_editor_panel())) still->_save();
    page->profiles()._do_autosave_active_profile();
    QCOMPARE(_sl_get("ch_label_0"), Json("Mic"));
    QCOMPARE(_sl_get("ch_mode_0"), Json("system"));
    QCOMPARE(_mac_get("mac_label_0"), Json("Scene"));
    QCOMPARE(_mac_get("mac_action_0"), Json("macro:mscene"));
    const Json stream = profile_named(QStringLiteral("Stream"));
    QCOMPARE(stream["sliders"][0]["label"], Json("Mic"));
    QCOMPARE(stream["sliders"][0]["mode"], Json("system"));
    QCOMPARE(stream["macros"][0]["label"], Json("Scene"));
    QCOMPARE(stream["macros"][0]["action"], Json("macro:mscene"));

    QVERIFY2(!page->slider_editor_panel() && !page->macro_editor_panel(), "an editor stayed open across the switch");
    QCOMPARE(boxes.seen.size(), edited ? 1 : 0);
    if (edited) {
      QCOMPARE(boxes.seen[0].title, QStringLiteral("Unsaved Changes"));
      QVERIFY2(boxes.seen[0].text.contains(QStringLiteral("Music")) && boxes.seen[0].text.contains(QStringLiteral("Stream")),
               qPrintable(boxes.seen[0].text));
    }
    // Saved edits went into Music, where they were made; discarded ones nowhere.
    const bool saved = edited && answer == int(QMessageBox::Save);
    const Json music = profile_named(QStringLiteral("Music"));
    if (channel) {
      QCOMPARE(music["sliders"][0]["label"], Json(saved ? "Edited" : "Tunes"));
    } else if (editor == QLatin1String("builder")) {
      // A saved builder's macro is in the library and on Music's button; a discarded one
      // nowhere.
      QString fresh_id;
      for (const MacroListEntry& e : _macros->list_macros()) {
        if (e.name == QLatin1String("Fresh")) fresh_id = e.id;
      }
      QCOMPARE(fresh_id.isEmpty(), !saved);
      QCOMPARE(music["macros"][0]["action"], Json(saved ? to_std(QStringLiteral("macro:") + fresh_id) : "macro:mplay"));
      QVERIFY(page->findChildren<MacroBuilderPanel*>().isEmpty() || !page->findChildren<MacroBuilderPanel*>().first()->isVisible());
    } else {
      QCOMPARE(music["macros"][0]["label"], Json(saved ? "Edited" : "Play"));
    }
  }

  // Several switches while the question is open: only the last one is applied, once.
  void switches_while_asking_apply_the_last() {
    auto page = page_on(QStringLiteral("Music"));
    page->_edit_slider(1);
    qobject_cast<SliderEditPanel*>(page->slider_editor_panel())->_label_edit->setText(QStringLiteral("Voice"));
    int asked = 0;
    QTimer poke;
    poke.setInterval(10);
    connect(&poke, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box) return;
      ++asked;
      poke.stop();
      // The deck and the foreground application both ask for other profiles meanwhile.
      page->on_pc_profile_select(QStringLiteral("Stream"));
      page->on_pc_profile_select(QStringLiteral("Default"));
      box->button(QMessageBox::Save)->click();
    });
    poke.start();
    page->on_pc_profile_select(QStringLiteral("Stream"));
    QCOMPARE(asked, 1);
    QCOMPARE(page->active_profile_name(), QStringLiteral("Default"));
    QCOMPARE(profile_named(QStringLiteral("Music"))["sliders"][1]["label"], Json("Voice"));
    QVERIFY(!page->slider_editor_panel());
  }

  // Edit Link changes a record's name and links only: what an autosave wrote into it while the
  // dialog was open (a fader the deck moved) stays.
  void edit_link_keeps_what_an_autosave_wrote_meanwhile() {
    auto page = page_on(QStringLiteral("Music"));
    const int row = 1;
    QCOMPARE(json_text(page->profiles().records()[row], "name"), QStringLiteral("Music"));
    bool autosaved = false;
    ProfileDialogHand hand([&](SaveProfileDialog& dlg) {
      page->on_cdc_slider(1, 77);
      autosaved = wait_until([] { return profile_named(QStringLiteral("Music"))["sliders"][1]["value"] == Json(77); }, 5000);
      dlg._name_edit->setText(QStringLiteral("Music"));
      for (int i = 0; i < dlg._apps_list->count(); ++i) dlg._apps_list->item(i)->setSelected(true);
      dlg.findChild<QPushButton*>(QStringLiteral("save_btn"))->click();
    });
    page->_edit_profile_link(page->profiles_list()->item(row));
    QVERIFY2(autosaved, "the fader's autosave never reached the file while the dialog was open");
    const Json music = profile_named(QStringLiteral("Music"));
    QCOMPARE(music["linked_apps"], Json::parse(R"(["Editor.exe"])"));
    QCOMPARE(music["sliders"][1]["value"], Json(77));
    QCOMPARE(page->active_profile_name(), QStringLiteral("Music"));
  }

  // A fader moved less than the autosave's half second before a switch is saved into the
  // profile it was moved in, not lost and not written into the next.
  void a_change_just_before_a_switch_reaches_its_profile_data() {
    QTest::addColumn<QString>("by");
    QTest::newRow("deck") << "deck";
    QTest::newRow("auto-switch") << "auto-switch";
    QTest::newRow("list") << "list";
  }
  void a_change_just_before_a_switch_reaches_its_profile() {
    QFETCH(QString, by);
    auto page = page_on(QStringLiteral("Music"));
    page->on_cdc_slider(2, 88);
    QVERIFY(page->profiles().autosave_scheduled());
    if (by == QLatin1String("deck")) {
      page->on_pc_profile_select(QStringLiteral("Stream"));
    } else if (by == QLatin1String("auto-switch")) {
      page->_on_foreground_app_changed(QStringLiteral("obs.exe"));
    } else {
      emit page->profiles_list()->itemDoubleClicked(page->profiles_list()->item(2));
    }
    QCOMPARE(page->active_profile_name(), QStringLiteral("Stream"));
    QCOMPARE(profile_named(QStringLiteral("Music"))["sliders"][2]["value"], Json(88));
    // Whatever save was still to come has come.
    QVERIFY(wait_until([&] { return !page->profiles().autosave_scheduled(); }, 5000));
    QApplication::processEvents();
    QCOMPARE(profile_named(QStringLiteral("Stream"))["sliders"][2]["value"], Json(80));
    QCOMPARE(page->fader(2)->value(), 80);
  }

  // The question a switch asks over an editor with unsaved edits, in both themes.
  void screenshots_of_the_switch_question_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void screenshots_of_the_switch_question() {
    QFETCH(QString, theme);
    apply_theme(theme);
    auto page = page_on(QStringLiteral("Music"));
    page->_edit_slider(0);
    qobject_cast<SliderEditPanel*>(page->slider_editor_panel())->_label_edit->setText(QStringLiteral("Edited"));
    const QString file = QDir(QDir(build_dir()).filePath(QStringLiteral("screenshots")))
                             .filePath(QStringLiteral("switch_unsaved_question_%1.png").arg(theme));
    QDir().mkpath(QFileInfo(file).absolutePath());
    bool shot = false;
    QTimer grab;
    grab.setInterval(50);
    connect(&grab, &QTimer::timeout, this, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || !box->isVisible()) return;
      grab.stop();
      shot = settled_for_picture(box) && box->grab().toImage().save(file);
      box->button(QMessageBox::Discard)->click();
    });
    grab.start();
    page->on_pc_profile_select(QStringLiteral("Stream"));
    QVERIFY(shot);
    apply_theme(QStringLiteral("dark"));
  }

  // A profile list cut to nothing (a power loss soon after a write) is kept aside, not taken
  // for "no profiles" and written over.
  void a_profiles_file_cut_to_nothing_is_kept_aside() {
    const QString path = QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json"));
    QDir().mkpath(CONFIG_DIR());
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    }
    MixerPage page(_s.get());
    page.profiles()._load_profiles();
    const QStringList aside = QDir(CONFIG_DIR()).entryList({QStringLiteral("profiles.json.corrupt-*")});
    QCOMPARE(aside.size(), 1);
    QCOMPARE(QFileInfo(QDir(CONFIG_DIR()).filePath(aside.first())).size(), qint64(0));
    // The window says so.
    QTRY_VERIFY2(std::any_of(page.toasts().begin(), page.toasts().end(),
                             [](const ToastEntry& t) { return t.label == QLatin1String("Files Kept Aside"); }),
                 "no word of the file kept aside");
  }
};

OSTREL_QTEST_MAIN(TestUserData)
#include "test_user_data.moc"
