// The slider editor in the page: what each source page shows of the store and of its live
// source (loopback Home Assistant, a Discord app stand-in, plugin slider modes), what one Save
// writes, what the host does after it, and screenshots of every source page in both themes.
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "fake_discord_ipc.h"
#include "fake_home_assistant.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "mixer/editor_common.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "mixer/slider_plugin_hooks.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/contrast_kit.h"
#include "support/message_box_answerer.h"
#include "support/gui_stall_probe.h"
#include "support/jack_server.h"
#include "support/memory_credential_store.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "support/animation_states.h"
#include "support/window_rounds.h"
#include "ui/fa_icon.h"
#include "ui/inline_color_picker.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QtTest>

#include <RtMidi.h>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A plugin made for the tests that offers one slider mode. Its hooks read the public flags and
// colour when they are called, so a test can change them through its shared pointer after the
// plugin is registered and the next hook call obeys.
class GainPlugin : public OstrelPlugin, public SliderModeHooks {
 public:
  GainPlugin(QString id, QString mode, QString name) : _id(std::move(id)), _mode(std::move(mode)), _name(std::move(name)) {}
  QString plugin_id() const override { return _id; }
  // The first value is the mode id that Save stores under ch_mode, the second the name the
  // editor's plugin list shows, such as pan_mode and Pan.
  std::optional<std::pair<QString, QString>> get_slider_mode() override { return std::make_pair(_mode, _name); }
  void build_slider_config_ui(int index, QLayout* layout, QSettings& settings) override {
    (void)settings;
    // Throws before anything is added to the layout, so the first label a test finds on a failed
    // page is the editor's own error text.
    if (fail_build) throw std::runtime_error("no page");
    // The text carries both the plugin's name and the slider's index, so a test can tell whose
    // page is up and that the right index was passed.
    layout->addWidget(new QLabel(QStringLiteral("%1 gain for slider %2").arg(_name).arg(index)));
  }
  Json save_slider_config(int index) override {
    if (fail_save) throw std::runtime_error("no save");
    // The gain depends on the index, which shows that the hook was given the slider being saved:
    // slider 1 gives 7 + 1 = 8. The second entry is text, so both kinds of value are seen to reach
    // the store.
    return {{"gain", 7 + index}, {"curve", "log"}};
  }
  std::optional<QString> get_slider_color(int index) override {
    (void)index;
    // Empty until a test sets it, which means the plugin has no colour of its own to offer.
    return color;
  }
  bool fail_build = false;
  bool fail_save = false;
  std::optional<QString> color;

 private:
  QString _id, _mode, _name;
};

// Reads one slider entry as text. A missing entry falls back to an empty string, so a comparison
// with QString() passes both for an entry never written and for one written empty. Lists are read
// through _sl_get instead, where their JSON shape counts.
QString sl(const char* key, int i) { return json_to_qstring(_sl_get(_slider_key(key, i), Json(""))); }

// A page with an R5K deck on the window side.
struct Page {
  // The order of these three members matters. The page holds a plain pointer to the settings and
  // to the host, and members are destroyed in reverse, so the page goes first while both still
  // exist.
  std::unique_ptr<QSettings> settings = open_settings();
  FakeMixerHost host;
  MixerPage page{settings.get()};
  Page() {
    // The deck's type and connection are filled in before set_host, so the page finds a connected
    // R5K from its first look at the host. A test may still change the state later, as the plain
    // deck test does.
    host.state.type = QStringLiteral("R5K");
    host.state.connected = true;
    page.set_host(&host);
    page.resize(1060, 700);
    page.apply_default_profile();
  }
  // Opens the editor the way the page does and hands back its panel. The pointer belongs to the
  // page and is good until the editor closes or another channel is opened; a saved or cancelled
  // editor needs a new call.
  SliderEditPanel* open(int i) {
    page._edit_slider(i);
    return qobject_cast<SliderEditPanel*>(page.slider_editor_panel());
  }
  // Home Assistant at `ha_url` and Discord connected, their tokens stored; the page on screen.
  bool show_connected(const QString& ha_url) {
    // The address, client id and tokens have to be in place before open(), since the editor
    // decides from them whether to ask a service or to show its connect notice. The tokens are the
    // ones the fake services of these tests are set up with.
    settings->setValue(QStringLiteral("ha_url"), ha_url);
    settings->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    page.show();
    return ostrel::test::window_exposed(&page);
  }
};

// Finds a card by its cardTitle property, not by the button's text. The search ignores visibility,
// so a card on a sub-page that is not showing is found too; null means no such card was built.
QPushButton* card_titled(QWidget* root, const QString& title) {
  for (auto* b : root->findChildren<QPushButton*>())
    if (b->property("cardTitle").toString() == title) return b;
  return nullptr;
}

// The keys come out in the map's sorted order, whatever order the cards were clicked in. Comparing
// with a list of one therefore also proves that every other card is off.
QStringList checked_cards(const std::map<QString, QPushButton*>& cards) {
  QStringList out;
  for (const auto& kv : cards)
    if (kv.second->isChecked()) out << kv.first;
  return out;
}

}  // namespace

// The tests open the panel through Page, work its widgets as a user would, and read the result
// back from the slider store. The store, the plugin registry and the service clients are shared by
// the whole process, so init and cleanup put them back around each test.
class TestSliderEditor : public QObject {
  Q_OBJECT
  std::shared_ptr<MemoryCredentialStore> _store;

 private slots:
  void initTestCase() {
    _load_icon_fonts();
    // Tokens go to a credential store in memory for the whole run, so no test reads or changes the
    // machine's own. It outlives the single test, which is why init deletes both tokens by name.
    _store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(_store);
  }
  void init() {
    fresh_stores();
    open_settings()->clear();
    _del_secret(QStringLiteral("ha_token"));
    _del_secret(QStringLiteral("discord_access_token"));
    // The clients are dropped after the tokens and settings are emptied, so one made later starts
    // from what its own test stores and not from the test before.
    _reset_ha_client();
    _close_discord_client();
    PluginRegistry::instance()._clear_for_tests();
  }
  // Qt Test runs this after a failed test as well, so a plugin or a client left by an early return
  // does not reach the next test.
  void cleanup() {
    _reset_ha_client();
    _close_discord_client();
    PluginRegistry::instance()._clear_for_tests();
  }

  // The lights of a slider may be stored in four shapes: an empty string, a list, a list written
  // out as JSON text, or one bare entity id. All must read back as a plain list, and the empty
  // string as no lights, not as one light without a name.
  void stored_light_lists_read_back() {
    const std::vector<std::pair<Json, QStringList>> cases = {
        {Json(""), {}},
        {Json::array({"light.a", "light.b"}), {"light.a", "light.b"}},
        {Json(R"(["light.c"])"), {"light.c"}},
        {Json("light.single"), {"light.single"}},
    };
    for (const auto& [stored, want] : cases) {
      _sl_set("ha_entity_2", stored);
      // The static reader needs no panel, so the shapes are tested without opening an editor. The
      // 2 picks the entry ha_entity_2 written just above.
      QCOMPARE(SliderEditPanel::_load_ha_entity_list_static(nullptr, 2), want);
    }
  }

  // On the Apps source the default colour goes by the slider's number, while on the others listed
  // here it goes by the source: slider 2 is orange on Apps but takes the accent on System. A mode
  // nobody knows falls back to the accent.
  void default_colours_and_names() {
    const std::vector<std::tuple<int, QString, QString>> colours = {
        {0, TAB_APPS, ACCENT}, {1, TAB_APPS, GREEN}, {2, TAB_APPS, ORANGE}, {3, TAB_APPS, PURPLE},
        {5, TAB_APPS, ACCENT}, {2, TAB_SYSTEM, ACCENT}, {0, TAB_DEVICES, PURPLE}, {0, TAB_MIDI, ORANGE},
        {0, TAB_HA, GREEN},    {0, TAB_DISCORD, QStringLiteral("#5865F2")}, {0, QStringLiteral("nobody_mode"), ACCENT}};
    for (const auto& [i, mode, want] : colours) QCOMPARE(SliderEditPanel::_color_for_default(i, mode), want);
    // A mode that belongs to a plugin asks that plugin for the colour, so slider 1 gets the
    // plugin's value and not the green it has on Apps.
    auto plugin = std::make_shared<GainPlugin>("gain", "gain_mode", "Gain");
    plugin->color = QStringLiteral("#123456");
    PluginRegistry::instance().register_plugin(plugin);
    QCOMPARE(SliderEditPanel::_color_for_default(1, QStringLiteral("gain_mode")), QStringLiteral("#123456"));

    // The limit is 18 characters. A name of 18 stays whole; one of 19 keeps its first 16 and gains
    // three dots.
    const std::vector<std::pair<QString, QString>> names = {
        {QString(18, QLatin1Char('x')), QString(18, QLatin1Char('x'))},
        {QString(19, QLatin1Char('y')), QString(16, QLatin1Char('y')) + QStringLiteral("...")}};
    for (const auto& [name, want] : names) QCOMPARE(_cut_name(name), want);
    // Colours are stored as upper-case #RRGGBB: names and the short form are expanded, spaces
    // around them dropped, and text that is no colour gives an empty string.
    const std::vector<std::pair<QString, QString>> stored = {
        {"red", "#FF0000"}, {"#fff", "#FFFFFF"}, {" #30d158 ", "#30D158"}, {"nonsense", ""}, {"", ""}};
    for (const auto& [typed, want] : stored) QCOMPARE(_stored_colour(typed), want);
  }

  void untouched_save_keeps_the_default_colour_across_a_source_change() {
    // Nothing is stored yet, so slider 2 opens on Apps with its default label and the orange of
    // its number.
    Page p;
    SliderEditPanel* ed = p.open(2);
    QCOMPARE(ed->_stack->currentIndex(), int(SliderEditPanel::P_APPS));
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Browser"));
    // A Save with nothing touched still writes the defaults that were on show. The colour becomes
    // a stored value here, which is what the second half of the test relies on.
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_color", 2), _stored_colour(ORANGE));
    QCOMPARE(sl("ch_mode", 2), TAB_APPS);
    QCOMPARE(_sl_get("ch_app_2"), Json::array());
    // One Save tells the host once, with the index of the slider that changed.
    QCOMPARE(p.host.slider_syncs, QList<int>{2});

    ed = p.open(2);
    // Goes through the source list itself, so the mode follows from the list's change as it does
    // for a user. The entry is found by its data, not by its place in the list.
    ed->_source_combo->setCurrentIndex(ed->_source_combo->findData(TAB_DISCORD));
    QCOMPARE(ed->_selected_mode, TAB_DISCORD);
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_mode", 2), TAB_DISCORD);
    // Discord has a default colour of its own, but the stored orange wins: changing the source
    // must not recolour a slider whose colour was already saved.
    QCOMPARE(sl("ch_color", 2), _stored_colour(ORANGE));
    // No Discord card was picked, so the target reads back empty.
    QCOMPARE(sl("discord_user", 2), QString());
    QCOMPARE(p.page.fader(2)->color(), _stored_colour(ORANGE));
  }

  void pages_keep_unsaved_choices_and_cards_fill_the_label() {
    _sl_set_many({{"ch_app_1", Json::array({"spotify", "Firefox"})}, {"ch_label_1", "Tunes"}});
    Page p;
    SliderEditPanel* ed = p.open(1);
    // The switches are listed in an order of their own, Firefox before spotify, though the store
    // has them the other way round. Index 0 below is therefore Firefox.
    QStringList names;
    for (const auto& [n, t] : ed->_app_toggles) names << n;
    QCOMPARE(names, (QStringList{"Firefox", "spotify"}));
    ed->_app_toggles[0].second->setChecked(false);
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Tunes"));  // a switch never renames

    ed->_switch_tab(TAB_SYSTEM);
    QCOMPARE(ed->_source_combo->currentData().toString(), TAB_SYSTEM);
    // Slider 1 has no system target stored, so the page opens with no card chosen.
    QVERIFY(checked_cards(ed->_sys_btns).isEmpty());
    // Unlike an app switch, a card does fill the label, replacing the stored Tunes.
    ed->_sys_btns[QStringLiteral("__mic__")]->click();
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Microphone"));
    QCOMPARE(checked_cards(ed->_sys_btns), QStringList{"__mic__"});
    // The cards exclude one another: picking the second switches the first off and the label
    // follows.
    ed->_sys_btns[QStringLiteral("__active_window__")]->click();
    QCOMPARE(checked_cards(ed->_sys_btns), QStringList{"__active_window__"});
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Active"));

    ed->_switch_tab(TAB_APPS);  // built once: the switch is still off
    QVERIFY(!ed->_app_toggles[0].second->isChecked());
    // A page is built at its first visit and kept, which is how the unsaved switch survived. The
    // set holds just the two pages visited, not the ones never opened.
    QCOMPARE(ed->_built_pages, (std::set<int>{SliderEditPanel::P_APPS, SliderEditPanel::P_SYSTEM}));
    ed->_switch_tab(TAB_SYSTEM);
    // An emptied label is a choice of its own: it is saved empty and the fader shows none, without
    // falling back to the card's name.
    ed->_label_edit->clear();
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_mode", 1), TAB_SYSTEM);
    QCOMPARE(sl("sys_target", 1), QStringLiteral("__active_window__"));
    QCOMPARE(sl("ch_label", 1), QString());
    // Save writes the entries of the chosen source. Firefox was switched off on the Apps page, but
    // the slider is saved as System, so the stored app list keeps both names in their old order.
    QCOMPARE(_sl_get("ch_app_1"), Json::array({"spotify", "Firefox"}));  // another source: untouched
    QCOMPARE(p.page.fader(1)->label(), QString());

    // Cancel and the back header write nothing.
    const Json before = _sl_cfg().snapshot();
    // The slider's mode is System by now, so the editor opens on that page and its cards exist
    // without a switch of tab.
    ed = p.open(1);
    // A real change is made first; otherwise the unchanged store would prove nothing about Cancel.
    ed->_sys_btns[QStringLiteral("__master__")]->click();
    ed->_cancel();
    QCOMPARE(_sl_cfg().snapshot(), before);
    QVERIFY(!p.page.slider_editor_panel());
    p.open(1);
    // Nothing was edited in this editor, so the back button closes it at once and no question box
    // holds the test.
    p.page.findChild<QPushButton*>(QStringLiteral("sliderEditorBack"))->click();
    QCOMPARE(_sl_cfg().snapshot(), before);
    // The one entry is from the Save above; neither way of leaving without saving told the host
    // anything.
    QCOMPARE(p.host.slider_syncs, QList<int>{1});
  }

  // The editor's own back header asks before it drops edits not saved yet, the same way
  // closing the window does: Cancel keeps the editor and its edits, Leave drops them; with
  // nothing changed it leaves without a question.
  void back_header_asks_before_dropping_unsaved_edits() {
    Page p;
    const Json before = _sl_cfg().snapshot();
    SliderEditPanel* ed = p.open(1);
    ed->_label_edit->setText(QStringLiteral("Half typed"));
    // The button is looked up again at every click, so the test never holds one that belonged to
    // an editor closed before.
    auto back = [&] { return p.page.findChild<QPushButton*>(QStringLiteral("sliderEditorBack")); };
    {
      MessageBoxAnswerer answers;
      // The answer is queued before the click because the box opens and is answered inside it; by
      // the next line the question is over.
      answers.answer_next(QMessageBox::Cancel);
      back()->click();
      QCOMPARE(answers.seen.size(), 1);
      QCOMPARE(answers.seen[0].title, QStringLiteral("Unsaved Changes"));
      QVERIFY2(answers.seen[0].text.startsWith(QStringLiteral("The channel you are editing has unsaved changes.")),
               qPrintable(answers.seen[0].text));
    }
    // The same panel is still there, not a new one filled from the store, so the typed text below
    // is the user's own.
    QCOMPARE(p.page.slider_editor_panel(), ed);
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("Half typed"));
    {
      MessageBoxAnswerer answers;
      // Discard is the button that stands for leaving.
      answers.answer_next(QMessageBox::Discard);
      back()->click();
      QCOMPARE(answers.seen.size(), 1);
    }
    QVERIFY(!p.page.slider_editor_panel());
    QCOMPARE(_sl_cfg().snapshot(), before);

    p.open(1);
    // No answer is queued here: the answerer just records, and an empty list shows that no box
    // came up.
    MessageBoxAnswerer none;
    back()->click();
    QVERIFY(none.seen.isEmpty());
    QVERIFY(!p.page.slider_editor_panel());
  }

  void a_second_channel_drops_the_first_editor_and_a_plain_deck_gets_nothing() {
    Page p;
    // The type is changed after the page was given the host, so what Save does must follow the
    // host's state as it is then.
    p.host.state.type = QStringLiteral("Other");
    SliderEditPanel* first = p.open(0);
    first->_label_edit->setText(QStringLiteral("Lost"));
    QPointer<SliderEditPanel> gone(first);
    // Opening another channel replaces the first editor without a question, and its typed label is
    // lost.
    SliderEditPanel* second = p.open(1);
    // The replaced panel is deleted through a posted event. The test has not gone back to the
    // event loop, so the event is sent by hand before the pointer is looked at.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(!gone);
    second->_label_edit->setText(QStringLiteral("Kept"));
    QVERIFY(second->_save());
    QCOMPARE(sl("ch_label", 0), QString());
    QCOMPARE(p.page.fader(1)->label(), QStringLiteral("Kept"));
    // For a deck of this type the host is not asked to sync, yet the fader is updated and the
    // profile's autosave is scheduled.
    QVERIFY(p.host.slider_syncs.isEmpty());
    QVERIFY(p.page.profiles().autosave_scheduled());
  }

  void untouched_pages_keep_bindings_the_live_query_cannot_show() {
    // An input endpoint (or one unplugged) is not listed on the Speakers page the editor opens on.
    _sl_set_many({{"ch_mode_0", "devices"}, {"dev_device_id_0", "alsa_input.usb-mic"}});
    Page p;
    SliderEditPanel* ed = p.open(0);
    QCOMPARE(ed->_dev_active_cat, SliderEditPanel::DEV_CAT_OUTPUT);
    // No card is checked because the stored device is not among those shown. Save must read that
    // as nothing changed, not as no device chosen, or the binding would be wiped.
    QVERIFY(checked_cards(ed->_dev_card_btns).isEmpty());
    QVERIFY(ed->_save());
    QCOMPARE(sl("dev_device_id", 0), QStringLiteral("alsa_input.usb-mic"));

    // Home Assistant: a light it does not report now stays while the list is not touched.
    FakeHomeAssistant ha("tok");
    // The fan is no light and is left out, so two entries are listed, sorted by id: attic at 0 and
    // desk at 1. The stored light.porch is not reported at all.
    ha.set_states(R"([{"entity_id":"light.desk"},{"entity_id":"switch.fan"},{"entity_id":"light.attic"}])");
    p.settings->setValue(QStringLiteral("ha_url"), ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    _sl_set_many({{"ch_mode_0", "homeassistant"}, {"ha_entity_0", Json::array({"light.porch", "light.desk"})},
                  {"ha_control_0", "red"}});
    ed = p.open(0);
    QTRY_VERIFY(ed->_ha_list);  // the lights arrive from Home Assistant a moment later
    QCOMPARE(ed->_ha_list->count(), 2);
    QCOMPARE(ed->_ha_list->item(0)->text(), QStringLiteral("light.attic"));
    QCOMPARE(ed->_ha_list->item(1)->checkState(), Qt::Checked);
    // The older stored value red is shown as the hue control and is written back as color by the
    // next Save, even when the user changes nothing.
    QCOMPARE(ed->_ha_control->currentText(), QStringLiteral("Color (Hue)"));
    QVERIFY(ed->_save());
    QCOMPARE(_sl_get("ha_entity_0"), Json::array({"light.porch", "light.desk"}));
    QCOMPARE(sl("ha_control", 0), QStringLiteral("color"));
    // Touched: the list as the user left it, in list order.
    ed = p.open(0);
    QTRY_VERIFY(ed->_ha_list);
    // One changed tick makes the list count as touched. Save then writes the ticked rows from top
    // to bottom: attic, desk. The unreported porch has no row and drops out.
    ed->_ha_list->item(0)->setCheckState(Qt::Checked);
    QVERIFY(ed->_save());
    QCOMPARE(_sl_get("ha_entity_0"), Json::array({"light.attic", "light.desk"}));
    ed = p.open(0);  // saved lights come back checked
    QTRY_VERIFY(ed->_ha_list);
    QCOMPARE(ed->_ha_list->item(0)->checkState(), Qt::Checked);
    ed->_cancel();

    // Discord: a user who is not in the channel now stays bound.
    FakeDiscordIpc discord(discord_slot_path(0));
    // The second user has neither a nick nor a volume, so the page must also cope with an entry
    // that lacks both.
    discord.set_voice_settings({{"input", {{"volume", 80}}}, {"output", Json::object()}});
    discord.set_selected_channel(
        {{"id", "9"},
         {"voice_states",
          Json::array({Json{{"nick", "Nicky"}, {"user", {{"id", "11"}, {"username", "nick_user"}}}, {"volume", 150}},
                       Json{{"user", {{"id", "12"}, {"username", "a_rather_long_user_name"}}}}})}});
    p.settings->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    // Discord is made the slider's source again, with a user id that is not among the two in the
    // channel.
    _sl_set_many({{"ch_mode_0", "discord"}, {"discord_user_0", "999"}});
    ed = p.open(0);
    QTRY_VERIFY(ed->_discord_stack);
    QCOMPARE(ed->_discord_stack->currentIndex(), 1);  // a user's id opens on Others
    QVERIFY(checked_cards(ed->_discord_user_btns).isEmpty());
    // The microphone's card is on the sub-page not showing, but it is built as well; the search
    // does not depend on visibility.
    QVERIFY(card_titled(ed, QStringLiteral("My Microphone")));
    QVERIFY(ed->_save());
    QCOMPARE(sl("discord_user", 0), QStringLiteral("999"));

    // One selection across both sub-pages.
    ed = p.open(0);
    QTRY_VERIFY(ed->_discord_stack);
    ed->_discord_user_btns[QStringLiteral("__discord_input__")]->click();
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("My Mic"));
    // Picking a user on one sub-page clears the microphone picked on the other, since both share
    // one set of cards. The 23 characters of the name are cut to 16 and three dots for the label.
    ed->_discord_user_btns[QStringLiteral("12")]->click();
    QCOMPARE(checked_cards(ed->_discord_user_btns), QStringList{"12"});
    QCOMPARE(ed->_label_edit->text(), QStringLiteral("a_rather_long_us..."));
    QVERIFY(ed->_save());
    QCOMPARE(sl("discord_user", 0), QStringLiteral("12"));
  }

  void sources_without_data_say_so() {
    Page p;
    // A light is stored but neither an address nor a token, so the page has nothing to ask and
    // shows its notice instead of a list.
    _sl_set_many({{"ch_mode_3", "homeassistant"}, {"ha_entity_3", Json::array({"light.x"})}});
    SliderEditPanel* ed = p.open(3);
    QVERIFY(!ed->_ha_list);
    QVERIFY(ed->findChild<QLabel*>() && ed->_stack->currentWidget()->findChildren<QLabel*>().value(0)->text() ==
                                            QStringLiteral("Connect Home Assistant in Settings"));
    QVERIFY(ed->_save());
    QCOMPARE(_sl_get("ha_entity_3"), Json::array({"light.x"}));  // not configured: not written
    ed = p.open(3);
    ed->_switch_tab(TAB_DISCORD);
    // The page's current widget and its first label are fetched anew at every try, so the notice
    // is found even if it replaces an earlier one.
    QTRY_COMPARE(ed->_stack->currentWidget()->findChildren<QLabel*>().value(0)->text(),
                 QStringLiteral("Connect Discord in Settings"));
    // With a token and a client id present the page does try to connect, so the notice must now
    // speak of the connection and no longer of missing settings.
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    p.settings->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    ed = p.open(3);
    ed->_switch_tab(TAB_DISCORD);  // nothing listens on the Discord socket
    QTRY_COMPARE(ed->_stack->currentWidget()->findChildren<QLabel*>().value(0)->text(),
                 QStringLiteral("Could not connect to Discord RPC"));
  }

  // Home Assistant and Discord take the connection and never answer: the editor opens their
  // pages at once with a notice and keeps answering while they hang; saved meanwhile, the
  // stored bindings stay; an editor closed while they wait goes at once, and quit ends what is
  // still out. The waiting pages are rendered in both themes.
  void hanging_services_never_hold_the_editor() {
    SilentListener ha;
    SilentListener discord(discord_slot_path(0));
    // The slider starts on Home Assistant but also has a Discord target stored, so one editor can
    // be made to wait on both services and both bindings can be checked afterwards.
    _sl_set_many({{"ch_mode_0", "homeassistant"}, {"ha_entity_0", Json::array({"light.porch"})},
                  {"ha_control_0", "color_temp"}, {"discord_user_0", "42"}});
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      Page p;
      QVERIFY(p.show_connected(ha.base()));
      // The listeners outlive the theme pass: only new connections show this editor asked.
      const int ha_before = ha.accepted(), discord_before = discord.accepted();
      // The probe starts before the editor opens, so a wait inside open() or the change of tab
      // would count as a stall too.
      GuiStallProbe probe;
      probe.start();
      // The services never answer: an editor that waited for them would not be open, showing
      // its loading lines, while they still hold the editor's own requests (a wait with a
      // time-out would have closed them first).
      SliderEditPanel* ed = p.open(0);
      // Checked right after open() with no events run in between: the loading line is there from
      // the start, not put in later.
      QVERIFY(ed->findChild<QLabel*>(QStringLiteral("sliderHaLoading")));
      ed->_switch_tab(TAB_DISCORD);
      QVERIFY(ed->findChild<QLabel*>(QStringLiteral("sliderDiscordLoading")));
      // Waits until both services have taken a new connection. Before that, a free window would
      // prove nothing, as nothing would be hanging yet.
      QVERIFY(wait_until([&] { return ha.accepted() > ha_before && discord.accepted() > discord_before; }, 5000));
      QVERIFY2(ha.open_now() > 0 && discord.open_now() > 0,
               qPrintable(QStringLiteral("held: %1, %2").arg(ha.open_now()).arg(discord.open_now())));
      QVERIFY(ed->findChild<QLabel*>(QStringLiteral("sliderHaLoading")));
      QVERIFY(ed->findChild<QLabel*>(QStringLiteral("sliderDiscordLoading")));
      QElapsedTimer t;
      // The window turns a hundred times (half a second of its probe's ticks) while both
      // services hold the editor's requests (Home Assistant's for up to its 5 s time-out).
      QVERIFY(wait_until([&] { return probe.ticks() >= 100; }, 10000));
      probe.stop();
      QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
      // Neither live page may have been built, since no answer ever came.
      QVERIFY(!ed->_ha_list && !ed->_discord_stack);
      QVERIFY2(ha.open_now() > 0 && discord.open_now() > 0,
               qPrintable(QStringLiteral("held: %1, %2").arg(ha.open_now()).arg(discord.open_now())));
      for (const QString& tab : {TAB_HA, TAB_DISCORD}) {
        ed->_switch_tab(tab);
        QVERIFY(settled_for_picture(&p.page));
        QVERIFY(p.page.grab().toImage().save(
            QDir(dir).filePath(QStringLiteral("slider_editor_%1_%2_waiting.png").arg(theme, tab))));
      }

      // Saved while both wait: the stored lights, control and Discord target stay.
      QVERIFY(ed->_save());
      QCOMPARE(_sl_get("ha_entity_0"), Json::array({"light.porch"}));
      QCOMPARE(sl("ha_control", 0), QStringLiteral("color_temp"));
      QCOMPARE(sl("discord_user", 0), QStringLiteral("42"));
      QCOMPARE(sl("ch_mode", 0), QStringLiteral("discord"));
      // Puts the mode back, so the next editor, here and in the next theme's pass, opens on Home
      // Assistant and waits on both services again.
      _sl_set_many({{"ch_mode_0", "homeassistant"}});

      ed = p.open(0);
      ed->_switch_tab(TAB_DISCORD);
      t.restart();
      ed->_cancel();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // Closing and quit each take a moment; Discord's handshake would hold them for 10 s.
      QVERIFY2(t.elapsed() < deadline_below_ms(1000, 10000), qPrintable(QString::number(t.elapsed())));
      t.restart();
      // The work still waiting on the services is ended the way quitting ends it, and must not sit
      // out their time-outs.
      _stop_off_gui_work();
      QVERIFY2(t.elapsed() < deadline_below_ms(3000, 10000), qPrintable(QString::number(t.elapsed())));
      // Both clients are dropped so that the next theme's editor has to connect anew; the accepted
      // counts could not rise otherwise.
      _reset_ha_client();
      _close_discord_client();
    }
    apply_theme(QStringLiteral("dark"));
  }

  // The editor shows what is stored, in words: an empty label stays empty (no default label
  // that reads like a value), the master-volume marker and device symbols show by name and are
  // stored unchanged.
  void shows_what_is_stored_and_never_internal_names() {
    // The label is stored as an empty string, which is not the same as no entry: without one,
    // slider 1 would open with its default label Music.
    _sl_set_many({{"ch_label_1", ""}, {"ch_icon_1", "SYM:KEYBOARD"}});
    Page p;
    SliderEditPanel* ed = p.open(1);
    QCOMPARE(ed->_label_edit->text(), QString());
    QCOMPARE(ed->_label_edit->placeholderText(), QStringLiteral("No label"));
    // The field shows the symbol's plain name, and Save has to turn it back into the stored form.
    // Showing it must not count as a change either.
    QCOMPARE(ed->_icon_edit->text(), QStringLiteral("Keyboard"));
    QVERIFY(!ed->has_unsaved_changes());
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_label", 1), QString());
    QCOMPARE(sl("ch_icon", 1), QStringLiteral("SYM:KEYBOARD"));
    QCOMPARE(p.open(1)->_label_edit->text(), QString());

    ed = p.open(0);  // nothing stored: the master-volume marker, switched on
    QStringList shown;
    for (QLabel* l : ed->_stack->currentWidget()->findChildren<QLabel*>()) shown << l->text();
    QVERIFY2(shown.contains(QStringLiteral("Master Volume")), qPrintable(shown.join('|')));
    // Internal markers are written with double underscores, so no label on the page may contain
    // any.
    for (const QString& t : shown) QVERIFY2(!t.contains(QStringLiteral("__")), qPrintable(t));
    QVERIFY(ed->_save());
    // What was shown as Master Volume is saved as the marker itself, not as the words on the
    // screen.
    QCOMPARE(_sl_get("ch_app_0"), Json::array({"__master__"}));
  }

  // "No audio apps detected" sits on the list's fixed dark card: it reads there in both themes.
  void empty_app_list_notice_reads_in_both_themes() {
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      Page p;
      p.page.show();
      QVERIFY(ostrel::test::window_exposed(&p.page));
      // Nothing is stored for slider 1 and no app is playing, so the list is empty and the notice
      // takes its place.
      SliderEditPanel* ed = p.open(1);
      QVERIFY(ed->_apps_empty);
      // Measured once the editor has landed and the notice is laid out on its card.
      QVERIFY(panels_settled(&p.page));
      QVERIFY(wait_until([&] { return ed->_apps_empty->isVisible() && ed->_apps_empty->width() > 0; }, 5000));
      QCoreApplication::sendPostedEvents();
      const QImage img = ed->grab().toImage().convertToFormat(QImage::Format_RGB32);
      // The contrast is measured on the rendered pixels inside the notice's own rectangle, so it
      // covers the colours really drawn in this theme and not the ones a style sheet names.
      const double c = ink_contrast(img, rect_in(ed, ed->_apps_empty));
      QVERIFY2(c >= 3.0, qPrintable(QStringLiteral("%1: %2").arg(theme).arg(c)));
    }
    apply_theme(QStringLiteral("dark"));
  }

  void unsaved_changes_are_what_save_would_write() {
    Page p;
    SliderEditPanel* ed = p.open(1);
    // The defaults on show do not count as edits, though Save would write them: the comparison is
    // with the editor as it opened.
    QVERIFY(!ed->has_unsaved_changes());
    QCOMPARE(p.page._unsaved_work(), QString());
    ed->_label_edit->setText(QStringLiteral("Tunes"));
    QVERIFY(ed->has_unsaved_changes());
    QCOMPARE(p.page._unsaved_work(), QStringLiteral("The channel you are editing has unsaved changes."));
    // The text differs from the default Music by its spaces alone. Save trims them, so the result
    // would be the same and nothing counts as unsaved.
    ed->_label_edit->setText(QStringLiteral(" Music "));
    QVERIFY(!ed->has_unsaved_changes());
    // A change of source is an edit by itself, as Save would store another mode; going back to the
    // first source undoes it.
    ed->_switch_tab(TAB_SYSTEM);
    QVERIFY(ed->has_unsaved_changes());
    ed->_switch_tab(TAB_APPS);
    QVERIFY(!ed->has_unsaved_changes());
    ed->_cancel();
    QCOMPARE(p.page._unsaved_work(), QString());
  }

  void plugin_modes() {
    auto gain = std::make_shared<GainPlugin>("gain", "gain_mode", "Gain");
    auto pan = std::make_shared<GainPlugin>("pan", "pan_mode", "Pan");
    PluginRegistry::instance().register_plugin(gain);
    PluginRegistry::instance().register_plugin(pan);
    // The stored mode is that of the plugin registered second, so opening on it shows that the
    // editor looks the mode up and does not just take the first.
    _sl_set_many({{"ch_mode_1", "pan_mode"}});
    Page p;
    SliderEditPanel* ed = p.open(1);
    // All plugin modes share one entry in the source list; a second list then picks the plugin.
    // The mode to be saved is the plugin's own id, never that of the shared entry.
    QCOMPARE(ed->_source_combo->currentData().toString(), SliderEditPanel::PLUGINS_ENTRY);
    QCOMPARE(ed->_plugin_combo->currentText(), QStringLiteral("Pan"));
    QCOMPARE(ed->_selected_mode, QStringLiteral("pan_mode"));
    QVERIFY(ed->_plugin_stack->currentWidget()->findChildren<QLabel*>().value(0)->text().startsWith(
        QStringLiteral("Pan gain for slider 1")));
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_mode", 1), QStringLiteral("pan_mode"));
    // The values from the save hook are stored under the plugin's id, the entry's name and the
    // slider's index: plugin_pan_gain_1 holds 7 + 1 = 8.
    QCOMPARE(_sl_get("plugin_pan_gain_1"), Json(8));
    QCOMPARE(_sl_get("plugin_pan_curve_1"), Json("log"));

    // A failing save hook still writes the common entries; a failing page shows its error.
    pan->fail_save = true;
    // Each plugin fails in a different place: pan still builds its page but cannot save, gain
    // cannot build its page.
    gain->fail_build = true;
    ed = p.open(1);
    ed->_label_edit->setText(QStringLiteral("Panned"));
    ed->_plugin_combo->setCurrentIndex(0);
    QCOMPARE(ed->_selected_mode, QStringLiteral("gain_mode"));
    QCOMPARE(ed->_plugin_stack->currentWidget()->findChildren<QLabel*>().value(0)->text(),
             QStringLiteral("Plugin config error"));
    // Back to pan before saving, so the failure under test is that of the save hook.
    ed->_plugin_combo->setCurrentIndex(1);
    // Announced before the Save that causes it; Qt Test fails the test if the expected warning
    // does not come.
    QTest::ignoreMessage(QtWarningMsg, "Plugin 'pan' save_slider_config failed");
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_label", 1), QStringLiteral("Panned"));

    // The plugin is gone but another offers a mode: the first listed is taken.
    PluginRegistry::instance().unregister(QStringLiteral("pan"));
    ed = p.open(1);
    QCOMPARE(ed->_selected_mode, QStringLiteral("gain_mode"));
    // Cancelled on purpose: a Save would store gain_mode, and the next step needs pan_mode still
    // in the store.
    ed->_cancel();

    // No plugin offers a mode: no Plugins entry, the list stays on its first entry, the mode is kept.
    PluginRegistry::instance()._clear_for_tests();
    ed = p.open(1);
    QCOMPARE(ed->_source_combo->findData(SliderEditPanel::PLUGINS_ENTRY), -1);
    QCOMPARE(ed->_source_combo->currentIndex(), 0);
    QCOMPARE(ed->_stack->currentWidget()->findChildren<QLabel*>().value(0)->text(),
             QStringLiteral("No slider plugins installed."));
    // The source list rests on its first entry just because it has to show something. Save must
    // not take that for a choice, so a plugin that comes back later finds its slider still bound.
    QVERIFY(ed->_save());
    QCOMPARE(sl("ch_mode", 1), QStringLiteral("pan_mode"));
  }

  void screenshots_of_every_source_page() {
    JackServer jack;
    // The server has to run before the RtMidi input below is made, as that connects to JACK.
    OSTREL_START_JACK_FOR_MIDI(jack);
    RtMidiIn synth(RtMidi::UNIX_JACK, "ostrel-shot");
    // A virtual port gives the MIDI page something to list, which is checked after the loop.
    synth.openVirtualPort("synth_in");
    FakeHomeAssistant ha("tok");
    ha.set_states(R"([{"entity_id":"light.desk"},{"entity_id":"light.attic"},{"entity_id":"light.hall"}])");
    FakeDiscordIpc discord(discord_slot_path(0));
    discord.set_voice_settings({{"input", {{"volume", 80}}}, {"output", {{"volume", 100}}}});
    discord.set_selected_channel(
        {{"id", "9"},
         {"voice_states", Json::array({Json{{"user", {{"id", "11"}, {"username", "Robin"}}}, {"volume", 150}}})}});
    PluginRegistry::instance().register_plugin(std::make_shared<GainPlugin>("gain", "gain_mode", "Gain"));
    // Most sources get a stored binding, so their pages are pictured with a choice made and not
    // just empty.
    _sl_set_many({{"ch_app_0", Json::array({"spotify", "firefox", "discord"})},
                  {"sys_target_0", "__master__"},
                  {"ha_entity_0", Json::array({"light.desk"})},
                  {"discord_user_0", "__discord_input__"},
                  {"ch_icon_0", "SYM:AUDIO"}});
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      apply_theme(theme);
      Page p;
      QVERIFY(p.show_connected(ha.url()));
      SliderEditPanel* ed = p.open(0);
      const QString ids[] = {TAB_APPS, TAB_SYSTEM, TAB_DEVICES, TAB_MIDI, TAB_HA, TAB_DISCORD, SliderEditPanel::PLUGINS_ENTRY};
      for (int k = 0; k < 7; ++k) {
        ed->_switch_tab(ids[k]);
        // Home Assistant and Discord fill their pages when the answer arrives. The picture waits
        // for that, or it would show the loading line.
        if (ids[k] == TAB_HA) QTRY_VERIFY(ed->_ha_list);
        if (ids[k] == TAB_DISCORD) QTRY_VERIFY(ed->_discord_stack);
        QVERIFY(settled_for_picture(&p.page));
        // The position in the array goes into the name, so the files sort in the order of the
        // tabs. The id is copied first because remove() changes the string it is called on.
        const QString name = QStringLiteral("slider_editor_%1_%2_%3.png").arg(theme).arg(k).arg(QString(ids[k]).remove(QLatin1Char('_')));
        QVERIFY(p.page.grab().toImage().save(QDir(dir).filePath(name)));
      }
      // The MIDI widgets exist because the loop has visited their page; the port list must hold
      // the virtual port or another.
      QVERIFY(ed->_midi_port && ed->_midi_port->count() > 0);
      // Both pickers are opened together, over the Plugins page the loop ended on, so one more
      // picture shows them.
      ed->_icons_btn->click();
      ed->_swatch->click();
      QVERIFY(settled_for_picture(&p.page));
      QVERIFY(p.page.grab().toImage().save(QDir(dir).filePath(QStringLiteral("slider_editor_%1_pickers.png").arg(theme))));
      ed->_cancel();
      // The clients are dropped between the themes, so the next pass connects and loads its pages
      // from the start.
      _reset_ha_client();
      _close_discord_client();
    }
    // The theme belongs to the whole process, so the dark one is put back at the end.
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestSliderEditor)
#include "test_slider_editor.moc"
