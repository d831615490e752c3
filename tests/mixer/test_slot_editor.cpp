// The macro slot editor in the page: what it shows of a stored slot, what Save and the
// two-click Delete write (and send to an R5K deck), the quick actions with the builder stacked
// over the editor, and the inline icon picker.
#include "ui/elided_label.h"
#include "core/file_config.h"
#include "core/icon_ref.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "mixer/editor_common.h"
#include "mixer/icon_picker.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/macro_button.h"
#include "mixer/detail_host.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/mixer_page.h"
#include "mixer_fixture.h"
#include "support/gui_stall_probe.h"
#include "support/message_box_answerer.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "ui/fa_icon.h"
#include "ui/inline_color_picker.h"
#include "ui/theme.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QString slot(const char* field, int g) {
  return json_to_qstring(_mac_get(std::string("mac_") + field + "_" + std::to_string(g), Json("")));
}

// A page with a settings store, a library and an R5K deck on the window side.
struct SlotPage {
  QSettings settings{QDir(CONFIG_ROOT()).filePath(QStringLiteral("slot.ini")), QSettings::IniFormat};
  MacroConfigManager mgr;
  FakeMixerHost host;
  MixerPage page{&settings, nullptr, nullptr, &mgr};
  SlotPage() {
    host.state.type = QStringLiteral("R5K");
    host.state.connected = true;
    page.set_host(&host);
    page.resize(1060, 700);
    page.apply_default_profile();
  }
  MacroEditPanel* open(int g) {
    page._edit_macro(g);
    return qobject_cast<MacroEditPanel*>(page.macro_editor_panel());
  }
  QString add_macro(const char* name, Json steps = Json::array()) {
    Json m = {{"name", name}, {"steps", steps}};
    return mgr.save_macro(m);
  }
  QStringList rows() const {
    QStringList out;
    for (const QStringList& q : host.queues) out << q;
    return out;
  }
};

// The builder stacked in the page now (one closed earlier may still wait for its deletion).
MacroBuilderPanel* builder_in(MixerPage& page) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return page.findChild<MacroBuilderPanel*>(QStringLiteral("slotMacroBuilder"));
}

}  // namespace

class TestSlotEditor : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { _load_icon_fonts(); }
  void init() { fresh_stores(); }

  void stored_actions_edit_as_none_or_their_macro() {
    SlotPage p;
    const QString id = p.add_macro("Mix");
    struct Case {
      const char* stored;
      QString shown;
      QString saved;
    };
    const QString mine = QStringLiteral("macro:") + id;
    const std::vector<Case> cases = {{"", "None", "none"},
                                     {"none", "None", "none"},
                                     {"launch:notepad", "None", "none"},
                                     {"macro:gone", "None", "macro:gone"}};  // deleted elsewhere
    for (size_t k = 0; k < cases.size(); ++k) {
      _mac_set("mac_action_3", cases[k].stored);
      MacroEditPanel* ed = p.open(3);
      QVERIFY(ed);
      QCOMPARE(ed->_name_lbl->full_text(), cases[k].shown);
      ed->_save();
      QCOMPARE(slot("action", 3), cases[k].saved);
    }
    _mac_set("mac_action_3", mine.toStdString());
    QCOMPARE(p.open(3)->_name_lbl->full_text(), QStringLiteral("Mix"));
  }

  void save_writes_one_batch_and_the_slots_own_page_row() {
    SlotPage p;
    p.page._change_macro_page(2);
    MacroEditPanel* ed = p.open(4);  // page 0, button 4
    ed->_label_edit->setText(QStringLiteral("  Stream  "));
    ed->_icon_edit->setText(QStringLiteral(" SYM:HOME "));
    ed->_color_btn->click();
    QVERIFY(!ed->_color_picker->isHidden());
    ed->_color_picker->_hex->setText(QStringLiteral("red"));
    emit ed->_color_picker->_hex->textEdited(QStringLiteral("red"));
    ed->_save();
    QCOMPARE(slot("label", 4), QStringLiteral("Stream"));
    QCOMPARE(slot("icon", 4), QStringLiteral("SYM:HOME"));
    QCOMPARE(slot("color", 4), QStringLiteral("#FF0000"));
    QCOMPARE(p.rows(), QStringList{QStringLiteral("MCSET 0 4\n")});
    QCOMPARE(p.page.tile(4)->label(), QStringLiteral("Stream"));
    QVERIFY(!p.page.macro_editor_panel());
    QVERIFY(p.page.profiles().autosave_scheduled());

    // Not an R5K deck: the tile changes, the deck is sent nothing.
    p.host.state.type = QStringLiteral("Other");
    p.open(5)->_save();
    QCOMPARE(p.rows().size(), 1);
  }

  void colours_are_stored_as_the_desktop_draws_them() {
    SlotPage p;
    const std::vector<std::pair<QString, QString>> cases = {
        {"red", "#FF0000"}, {"#fff", "#FFFFFF"}, {"#30d158", "#30D158"}, {"DarkSlateBlue", "#483D8B"}};
    for (const auto& [typed, stored] : cases) {
      MacroEditPanel* ed = p.open(1);
      ed->_color_picker->_hex->setText(typed);
      emit ed->_color_picker->_hex->textEdited(typed);
      QCOMPARE(ed->_color, typed);
      ed->_save();
      QCOMPARE(slot("color", 1), stored);
    }
    // A colour the toolkit cannot read is never offered, so the last good one stays.
    MacroEditPanel* ed = p.open(1);
    emit ed->_color_picker->_hex->textEdited(QStringLiteral("reddish"));
    ed->_save();
    QCOMPARE(slot("color", 1), QStringLiteral("#483D8B"));
  }

  void chooser_assigns_and_suggests_without_overwriting() {
    SlotPage p;
    _mac_set("mac_icon_0", "");
    const QString a = p.add_macro("Alpha", Json::array({{{"type", "media_key"}, {"action", "play_pause"}}}));
    p.add_macro("Beta");
    MacroEditPanel* ed = p.open(0);
    ed->_change_btn->click();
    QVERIFY(ed->_chooser_list);
    QCOMPARE(ed->_chooser_list->count(), 2);
    QCOMPARE(ed->_chooser_list->height(), 12 + 36 * 2);
    QListWidgetItem* alpha = ed->_chooser_list->findItems(QStringLiteral("Alpha"), Qt::MatchExactly).value(0);
    emit ed->_chooser_list->itemClicked(alpha);
    QCOMPARE(ed->_action, QStringLiteral("macro:") + a);
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Alpha"));
    QVERIFY(ed->_chooser_host->isHidden());
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Alpha"));
    QCOMPARE(ed->_look->icon_ref(), QStringLiteral("SYM:AUDIO"));
    QCOMPARE(ed->_icon_edit->text(), QStringLiteral("Audio"));

    // A label typed before stays; the open chooser marks the assigned macro; a second click closes it.
    MacroEditPanel* ed2 = p.open(1);
    ed2->_label_edit->setText(QStringLiteral("Mine"));
    ed2->_change_btn->click();
    emit ed2->_chooser_list->itemClicked(ed2->_chooser_list->findItems(QStringLiteral("Alpha"), Qt::MatchExactly).value(0));
    QCOMPARE(ed2->_label_edit->text(), QStringLiteral("Mine"));
    ed2->_change_btn->click();
    QCOMPARE(ed2->_chooser_list->currentItem()->text(), QStringLiteral("Alpha"));
    ed2->_change_btn->click();
    QVERIFY(ed2->_chooser_host->isHidden());

    // An empty library only hints.
    QDir(MACROS_DIR()).removeRecursively();
    QDir().mkpath(MACROS_DIR());
    MacroEditPanel* ed3 = p.open(2);
    ed3->_change_btn->click();
    QVERIFY(!ed3->_chooser_list);
    QCOMPARE(ed3->_chooser_hint->text(), QStringLiteral("No macros in library \u2014 use + NEW to create one."));
  }

  void delete_takes_two_clicks_and_spares_a_shared_macro() {
    SlotPage p;
    const QString shared = p.add_macro("Shared");
    const QString own = p.add_macro("Own");
    _mac_set_many({{"mac_action_0", ("macro:" + shared).toStdString()},
                   {"mac_action_7", ("macro:" + shared).toStdString()},
                   {"mac_action_1", ("macro:" + own).toStdString()},
                   {"mac_label_1", "Own"},
                   {"mac_color_2", "#30D158"}});

    // Only a colour: arms, then clears the slot; the library is not touched.
    MacroEditPanel* ed = p.open(2);
    ed->_arm_ms = 60000;
    ed->_del_btn->click();
    QVERIFY(ed->_armed);
    QCOMPARE(ed->_del_btn->text(), QStringLiteral("SURE?"));
    ed->_del_btn->click();
    QCOMPARE(slot("color", 2), QString());
    QCOMPARE(slot("action", 2), QStringLiteral("none"));
    QCOMPARE(p.mgr.list_macros().size(), size_t(2));
    QVERIFY(!p.page.macro_editor_panel());  // closed as saved
    QCOMPARE(p.rows().last(), QStringLiteral("MCSET 0 2\n"));

    // Another slot runs the same macro: the file stays.
    ed = p.open(0);
    ed->_del_btn->click();
    ed->_del_btn->click();
    QCOMPARE(slot("action", 0), QStringLiteral("none"));
    QVERIFY(p.mgr.load_macro(shared).has_value());

    // Its own macro goes with the slot.
    ed = p.open(1);
    ed->_del_btn->click();
    ed->_del_btn->click();
    QVERIFY(!p.mgr.load_macro(own).has_value());
    QCOMPARE(slot("label", 1), QString());
    QCOMPARE(p.page.tile(1)->label(), QString());

    // The arm lapses: a click after it only arms again.
    ed = p.open(7);
    ed->_arm_ms = 50;
    ed->_del_btn->click();
    QTRY_COMPARE(ed->_del_btn->text(), QStringLiteral("DELETE"));
    QVERIFY(!ed->_armed);
    ed->_del_btn->click();
    QVERIFY(ed->_armed);
    QCOMPARE(slot("action", 7), QStringLiteral("macro:") + shared);

    // An empty slot says so and disarms.
    ed = p.open(9);
    ed->_empty_ms = 50;
    ed->_del_btn->click();
    QCOMPARE(ed->_del_btn->text(), QStringLiteral("EMPTY"));
    QVERIFY(!ed->_armed);
    QTRY_COMPARE(ed->_del_btn->text(), QStringLiteral("DELETE"));
  }

  void a_macro_another_profile_runs_is_kept() {
    write_profiles(Json::array({{{"name", "Default"}, {"sliders", Json::array()}, {"macros", Json::array()}},
                                {{"name", "Other"}, {"sliders", Json::array()}, {"macros", Json::array()}}}));
    SlotPage p;
    const QString id = p.add_macro("Kept");
    Json other = read_profiles();
    other[1]["macros"] = Json::array({{{"label", ""}, {"action", ("macro:" + id).toStdString()}, {"color", ""}, {"icon", ""}}});
    write_profiles(other);
    _mac_set("mac_action_5", ("macro:" + id).toStdString());
    MacroEditPanel* ed = p.open(5);
    ed->_del_btn->click();
    ed->_del_btn->click();
    QCOMPARE(slot("action", 5), QStringLiteral("none"));
    QVERIFY(p.mgr.load_macro(id).has_value());
  }

  // A chooser left open while a macro is made, renamed or copied from this editor lists the
  // library as it is when the editor is back, with the assigned macro marked.
  void an_open_chooser_lists_the_library_as_it_is() {
    SlotPage p;
    MessageBoxAnswerer boxes;
    p.add_macro("Alpha");
    MacroEditPanel* ed = p.open(0);
    ed->_change_btn->click();
    QCOMPARE(ed->_chooser_list->count(), 1);
    auto listed = [&] {
      QStringList names;
      for (int k = 0; k < ed->_chooser_list->count(); ++k) names << ed->_chooser_list->item(k)->text();
      names.sort();
      return names;
    };
    auto marked = [&] {
      QListWidgetItem* item = ed->_chooser_list ? ed->_chooser_list->currentItem() : nullptr;
      return item ? item->text() : QString();
    };
    auto build = [&](const QString& name) {
      MacroBuilderPanel* builder = builder_in(p.page);
      QVERIFY(builder);
      builder->_name_edit->setText(name);
      // A macro without steps is saved on the second Save.
      QVERIFY(!builder->_save());
      QVERIFY(builder->_save());
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };

    ed->_new_btn->click();
    build(QStringLiteral("Fresh"));
    QVERIFY(!ed->_chooser_host->isHidden());
    QCOMPARE(listed(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Fresh")}));
    QCOMPARE(marked(), QStringLiteral("Fresh"));

    ed->_edit_btn->click();
    build(QStringLiteral("Renamed"));
    QCOMPARE(listed(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Renamed")}));
    QCOMPARE(marked(), QStringLiteral("Renamed"));

    ed->_dup_btn->click();
    QCOMPARE(listed(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Renamed"), QStringLiteral("Renamed (copy)")}));
    QCOMPARE(marked(), QStringLiteral("Renamed (copy)"));

    // Picking from it still closes it.
    emit ed->_chooser_list->itemClicked(ed->_chooser_list->findItems(QStringLiteral("Alpha"), Qt::MatchExactly).value(0));
    QVERIFY(ed->_chooser_host->isHidden());
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Alpha"));
  }

  void duplicate_assigns_a_copy_only_in_the_editor() {
    SlotPage p;
    MessageBoxAnswerer boxes;
    MacroEditPanel* ed = p.open(0);
    ed->_dup_btn->click();
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("No Macro Assigned"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("No macro is assigned to this slot. Create or assign a macro first."));

    _mac_set("mac_action_0", "macro:vanished");
    ed = p.open(0);
    ed->_dup_btn->click();
    QCOMPARE(boxes.seen.size(), 2);
    QCOMPARE(boxes.seen[1].title, QStringLiteral("Macro Not Found"));
    QCOMPARE(boxes.seen[1].icon, QMessageBox::Warning);

    Json mix = {{"name", "Mix"}, {"created", "2020-01-02T03:04:05"}, {"extra", 7}, {"steps", Json::array()}};
    const QString id = p.mgr.save_macro(mix);
    _mac_set("mac_action_0", ("macro:" + id).toStdString());
    ed = p.open(0);
    ed->_dup_btn->click();
    QCOMPARE(boxes.seen.size(), 3);
    QCOMPARE(boxes.seen[2].title, QStringLiteral("Macro Duplicated"));
    QCOMPARE(boxes.seen[2].text, QStringLiteral("Macro 'Mix' has been duplicated as 'Mix (copy)'."));
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Mix (copy)"));
    const QString copy_id = ed->_action.mid(6);
    QCOMPARE(copy_id.size(), 8);
    QVERIFY(copy_id != id);
    const auto copy = p.mgr.load_macro(copy_id);
    QVERIFY(copy);
    QCOMPARE((*copy)["created"], Json("2020-01-02T03:04:05"));
    QCOMPARE((*copy)["extra"], Json(7));
    QCOMPARE(slot("action", 0), QStringLiteral("macro:") + id);  // until Save
    ed->_save();
    QCOMPARE(slot("action", 0), QStringLiteral("macro:") + copy_id);
  }

  // The slot editor's back header asks before dropping edits not saved yet; unchanged, it
  // leaves at once.
  void back_header_asks_before_dropping_unsaved_edits() {
    SlotPage p;
    MacroEditPanel* ed = p.open(2);
    ed->_label_edit->setText(QStringLiteral("Half typed"));
    auto back = [&] { return p.page.findChild<QPushButton*>(QStringLiteral("macroEditorBack")); };
    {
      MessageBoxAnswerer answers;
      answers.answer_next(QMessageBox::Cancel);
      back()->click();
      QCOMPARE(answers.seen.size(), 1);
      QVERIFY(answers.seen[0].text.startsWith(QStringLiteral("The button you are editing has unsaved changes.")));
    }
    QCOMPARE(p.page.macro_editor_panel(), ed);
    {
      MessageBoxAnswerer answers;
      answers.answer_next(QMessageBox::Discard);
      back()->click();
      QCOMPARE(answers.seen.size(), 1);
    }
    QVERIFY(!p.page.macro_editor_panel());
    QCOMPARE(slot("label", 2), QString());
    p.open(2);
    MessageBoxAnswerer none;
    back()->click();
    QVERIFY(none.seen.isEmpty());
    QVERIFY(!p.page.macro_editor_panel());
  }

  void builder_stacks_over_the_editor_and_gives_it_back() {
    SlotPage p;
    MacroEditPanel* ed = p.open(3);
    ed->_label_edit->setText(QStringLiteral("Typed"));
    ed->_new_btn->click();
    auto* builder = builder_in(p.page);
    QVERIFY(builder);
    QVERIFY(!ed->isVisibleTo(&p.page));
    QVERIFY(p.page.findChild<QPushButton*>(QStringLiteral("macroEditorBack"))->isHidden());
    builder->_name_edit->setText(QStringLiteral("Fresh"));
    // A macro without steps is saved on the second Save (the first says what it would make).
    QVERIFY(!builder->_save());
    QVERIFY(builder->_save());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!builder_in(p.page));
    QVERIFY(!p.page.findChild<QPushButton*>(QStringLiteral("macroEditorBack"))->isHidden());
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Fresh"));
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Typed"));
    const QString id = ed->_action.mid(6);
    QVERIFY(p.mgr.load_macro(id));

    // Edit opens the assigned macro; its back caret asks before dropping the rename (Cancel
    // stays in the builder) and then leaves the editor untouched.
    ed->_edit_btn->click();
    builder = builder_in(p.page);
    QCOMPARE(builder->_name_edit->text(), QStringLiteral("Fresh"));
    builder->_name_edit->setText(QStringLiteral("Renamed"));
    {
      MessageBoxAnswerer answers;
      answers.answer_next(QMessageBox::Cancel);
      answers.answer_next(QMessageBox::Discard);
      p.page.findChild<QPushButton*>(QStringLiteral("macroBuilderBack"))->click();
      QCOMPARE(answers.seen.size(), 1);
      QVERIFY(answers.seen[0].text.startsWith(QStringLiteral("The macro you are building has unsaved changes.")));
      QCOMPARE(builder_in(p.page), builder);
      p.page.findChild<QPushButton*>(QStringLiteral("macroBuilderBack"))->click();
      QCOMPARE(answers.seen.size(), 2);
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Fresh"));
    ed->_edit_btn->click();
    builder = builder_in(p.page);
    builder->_name_edit->setText(QStringLiteral("Renamed"));
    QVERIFY(!builder->_save());
    QVERIFY(builder->_save());
    QCOMPARE(ed->_name_lbl->full_text(), QStringLiteral("Renamed"));
    QCOMPARE(ed->_action, QStringLiteral("macro:") + id);

    // Cancelled editor: the new macro stays in the library, the slot unchanged.
    ed->_cancel();
    QCOMPARE(slot("action", 3), QString());
    QVERIFY(p.mgr.load_macro(id));

    // Edit of a macro that no longer loads creates a new one.
    _mac_set("mac_action_3", "macro:lost");
    ed = p.open(3);
    ed->_edit_btn->click();
    builder = builder_in(p.page);
    QVERIFY(builder->_name_edit->text().isEmpty());
    QVERIFY(!builder->_save());
    QVERIFY(builder->_save());
    QVERIFY(ed->_action != QLatin1String("macro:lost"));
  }

  void a_failing_result_callback_still_closes_the_builder() {
    SlotPage p;
    p.open(0);
    bool called = false;
    p.page._open_macro_builder(std::nullopt, [&](const Json&) {
      called = true;
      throw std::runtime_error("boom");
    });
    auto* builder = builder_in(p.page);
    QTest::ignoreMessage(QtWarningMsg, "macro builder result failed");
    builder->_save();  // says the macro has no steps
    builder->_save();
    QVERIFY(called);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!builder_in(p.page));
    QVERIFY(!p.page.macro_editor_panel()->isHidden());
  }

  void icon_picker_cells_filter_and_pick() {
    QDir().mkpath(USER_ICONS_DIR());
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::red);
    QVERIFY(img.save(QDir(USER_ICONS_DIR()).filePath(QStringLiteral("Volume_Knob.png"))));
    QVERIFY(img.save(QDir(USER_ICONS_DIR()).filePath(QStringLiteral("apple.png"))));
    {
      QFile bad(QDir(USER_ICONS_DIR()).filePath(QStringLiteral("broken.png")));
      QVERIFY(bad.open(QIODevice::WriteOnly));
      bad.write("not a png");
    }
    _InlineIconPicker picker(QStringLiteral("Volume_Knob"));
    QTRY_VERIFY(!picker.loading());
    const auto& cells = picker.cells();
    QVERIFY(cells.size() >= 61);
    QCOMPARE(cells[0].value, QStringLiteral("SYM:") + QString::fromLatin1(_LVGL_SYMBOLS[0].name));
    QCOMPARE(cells[57].value, QStringLiteral("SYM:") + QString::fromLatin1(_LVGL_SYMBOLS[57].name));
    QStringList files;
    for (size_t k = 58; k < cells.size(); ++k) files << cells[k].value;
    QVERIFY(files.indexOf(QStringLiteral("apple")) < files.indexOf(QStringLiteral("broken")));
    QVERIFY(files.indexOf(QStringLiteral("broken")) < files.indexOf(QStringLiteral("Volume_Knob")));
    for (const auto& c : cells) {
      QCOMPARE(c.button->property("current").toBool(), c.value == QLatin1String("Volume_Knob"));
      if (c.value == QLatin1String("broken")) QVERIFY(c.button->icon().isNull());
      if (c.value == QLatin1String("apple")) QVERIFY(!c.button->icon().isNull());
    }

    picker.filter_edit()->setText(QStringLiteral("vol"));
    QStringList shown;
    for (const auto& c : cells)
      if (!c.button->isHidden()) shown << c.value;
    QCOMPARE(shown, (QStringList{"SYM:VOL_MID", "SYM:VOL_MAX", "Volume_Knob"}));
    picker.filter_edit()->clear();
    for (const auto& c : cells) QVERIFY(!c.button->isHidden());

    QSignalSpy picked(&picker, &_InlineIconPicker::iconPicked);
    cells[3].button->click();
    picker.clear_button()->click();
    QCOMPARE(picked.size(), 2);
    QCOMPARE(picked[0][0].toString(), cells[3].value);
    QCOMPARE(picked[1][0].toString(), QString());
  }

  // The icon field never shows "SYM:<NAME>": a symbol shows by its name beside its glyph, and
  // what is stored stays the reference. Typed text is the reference as typed.
  void icon_field_shows_symbols_by_name() {
    _mac_set("mac_icon_2", "SYM:KEYBOARD");
    SlotPage p;
    MacroEditPanel* ed = p.open(2);
    QCOMPARE(ed->_icon_edit->text(), QStringLiteral("Keyboard"));
    QCOMPARE(ed->_icon_edit->actions().size(), 1);  // the glyph
    QVERIFY(!ed->has_unsaved_changes());
    ed->_icons_btn->click();
    for (const auto& c : ed->_look->icon_picker->cells())
      if (c.value == QLatin1String("SYM:VOL_MAX")) c.button->click();
    QCOMPARE(ed->_icon_edit->text(), QStringLiteral("Vol Max"));
    QVERIFY(ed->has_unsaved_changes());
    ed->_save();
    QCOMPARE(slot("icon", 2), QStringLiteral("SYM:VOL_MAX"));

    ed = p.open(2);
    ed->_icon_edit->setText(QStringLiteral(" my_icon "));
    QVERIFY(ed->_icon_edit->actions().isEmpty());
    ed->_save();
    QCOMPARE(slot("icon", 2), QStringLiteral("my_icon"));
    for (QLineEdit* e : p.page.findChildren<QLineEdit*>()) QVERIFY2(!e->text().contains("SYM:"), qPrintable(e->text()));
  }

  // What closing the window asks about: only edits Save has not written.
  void unsaved_changes_are_what_save_would_write() {
    SlotPage p;
    _mac_set("mac_label_1", "Go");
    MacroEditPanel* ed = p.open(1);
    QVERIFY(!ed->has_unsaved_changes());
    QCOMPARE(p.page._unsaved_work(), QString());
    ed->_label_edit->setText(QStringLiteral("Go!"));
    QVERIFY(ed->has_unsaved_changes());
    QCOMPARE(p.page._unsaved_work(), QStringLiteral("The button you are editing has unsaved changes."));
    ed->_label_edit->setText(QStringLiteral(" Go "));  // Save would write "Go" again
    QVERIFY(!ed->has_unsaved_changes());
    emit ed->_color_picker->_hex->textEdited(QStringLiteral("red"));
    QVERIFY(ed->has_unsaved_changes());

    // The builder stacked on top has its own edits.
    ed->_new_btn->click();
    auto* builder = p.page.findChild<MacroBuilderPanel*>(QStringLiteral("slotMacroBuilder"));
    QVERIFY(builder);
    QVERIFY(!builder->has_unsaved_changes());
    builder->_begin_add_step(QStringLiteral("delay"));
    QVERIFY(builder->has_unsaved_changes());  // a step being added is work too
    QCOMPARE(p.page._unsaved_work(),
             QStringLiteral("The macro you are building and the button you are editing have unsaved changes."));
    ed->_save();
    QCOMPARE(p.page._unsaved_work(), QString());
  }

  // The icon folders are read and the files decoded off the window's thread: many large icons
  // never hold it, the grid fills in as they arrive (a filter typed meanwhile applies to them),
  // and a file unchanged since the last opening is not decoded again; a changed one is.
  void icon_picker_decodes_off_the_window_thread_once() {
    QDir icons(USER_ICONS_DIR());
    QVERIFY(icons.mkpath(QStringLiteral(".")));
    QImage big(1600, 1600, QImage::Format_RGB32);
    QStringList made;
    for (int i = 0; i < 60; ++i) {
      big.fill(QColor::fromHsv(i * 6, 200, 200));
      made << icons.filePath(QStringLiteral("big_%1.png").arg(i, 2, 10, QLatin1Char('0')));
      QVERIFY(big.save(made.last()));
    }
    const int before = _InlineIconPicker::_decoded_count();
    const int before_on_window = _InlineIconPicker::_decoded_on_window_thread_count();
    GuiStallProbe probe;
    probe.start();
    auto picker = std::make_unique<_InlineIconPicker>();
    // Built while its 60 files are still on the way, none of them read on this thread: a picker
    // that waited for them would have them all.
    QVERIFY(picker->loading());
    QVERIFY(_InlineIconPicker::_decoded_count() - before < 60);
    QCOMPARE(_InlineIconPicker::_decoded_on_window_thread_count() - before_on_window, 0);
    picker->filter_edit()->setText(QStringLiteral("big_0"));
    QVERIFY(wait_until([&] { return !picker->loading(); }, 60000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(_InlineIconPicker::_decoded_count() - before, 60);
    // A stall bound alone passes when every picture is decoded on the window's thread in
    // turns short enough; the thread they ran on is what tells.
    QCOMPARE(_InlineIconPicker::_decoded_on_window_thread_count() - before_on_window, 0);
    int shown = 0;
    for (const auto& c : picker->cells()) {
      if (!c.value.startsWith(QLatin1String("big_"))) continue;
      QVERIFY(!c.button->icon().isNull());
      const QSize drawn = c.button->icon().availableSizes().value(0);
      QVERIFY(drawn.width() <= 24 && drawn.height() <= 24);
      shown += c.button->isHidden() ? 0 : 1;
    }
    QCOMPARE(shown, 10);  // big_00 .. big_09

    // Opened again: nothing is decoded. One file changed since: that one only.
    picker = std::make_unique<_InlineIconPicker>();
    QVERIFY(wait_until([&] { return !picker->loading(); }, 10000));
    QCOMPARE(_InlineIconPicker::_decoded_count() - before, 60);
    QImage small(40, 20, QImage::Format_RGB32);
    small.fill(Qt::blue);
    QVERIFY(small.save(made[7]));
    picker = std::make_unique<_InlineIconPicker>();
    QVERIFY(wait_until([&] { return !picker->loading(); }, 10000));
    QCOMPARE(_InlineIconPicker::_decoded_count() - before, 61);
    QCOMPARE(_InlineIconPicker::_decoded_on_window_thread_count() - before_on_window, 0);

    // A picker closed while its files are on the way takes nothing with it.
    QImage other(900, 900, QImage::Format_RGB32);
    other.fill(Qt::darkGreen);
    for (const QString& f : made) QVERIFY(other.save(f));
    picker = std::make_unique<_InlineIconPicker>();
    picker.reset();
    QVERIFY(wait_until([] { return _off_gui_running() == 0; }, 30000));
    for (const QString& f : made) QFile::remove(f);
  }

  void editor_icon_picker_is_a_fresh_toggle() {
    SlotPage p;
    MacroEditPanel* ed = p.open(0);
    ed->_icon_edit->setText(QStringLiteral(" SYM:HOME "));
    ed->_icons_btn->click();
    QVERIFY(ed->_look->icon_picker);
    bool marked = false;
    for (const auto& c : ed->_look->icon_picker->cells())
      if (c.value == QLatin1String("SYM:HOME")) marked = c.button->property("current").toBool();
    QVERIFY(marked);
    const QString picked = ed->_look->icon_picker->cells()[1].value;
    ed->_look->icon_picker->cells()[1].button->click();
    QCOMPARE(ed->_look->icon_ref(), picked);
    QVERIFY(ed->_look->icon_host->isHidden());
    ed->_icons_btn->click();
    QVERIFY(!ed->_look->icon_host->isHidden());
    ed->_icons_btn->click();
    QVERIFY(ed->_look->icon_host->isHidden());
  }

  void screenshots_with_the_icon_picker_open() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    _mac_set_many({{"mac_label_2", "Stream"}, {"mac_color_2", "#30D158"}, {"mac_icon_2", "SYM:VIDEO"}});
    Json live = {{"name", "Go Live"}, {"steps", Json::array()}};
    MacroConfigManager().save_macro(live);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      SlotPage p;
      p.page.show();
      QVERIFY(ostrel::test::window_exposed(&p.page));
      MacroEditPanel* ed = p.open(2);
      QVERIFY(wait_until([&] { return !p.page.detail().sliding(); }, 3000));
      ed->_icons_btn->click();
      ed->_look->icon_picker->filter_edit()->setText(QString());
      QVERIFY(wait_until([&] { return !ed->_look->icon_picker->loading(); }, 10000));
      QVERIFY(settled_for_picture(&p.page));  // the landing cross-fade has ended
      QVERIFY(p.page.grab().toImage().save(QDir(dir).filePath(QStringLiteral("slot_editor_%1_icons.png").arg(theme))));
      ed->_icons_btn->click();
      ed->_change_btn->click();
      ed->_color_btn->click();
      QVERIFY(settled_for_picture(&p.page));
      QVERIFY(p.page.grab().toImage().save(QDir(dir).filePath(QStringLiteral("slot_editor_%1_chooser.png").arg(theme))));
      ed->_cancel();
    }
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestSlotEditor)
#include "test_slot_editor.moc"
