// The macro builder's editors of service steps (Home Assistant, Discord, OBS Studio, Spotify),
// the action tab grid they share with plugin editors, and their live lists.
#include "core/log.h"
#include "core/settings.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/macro_step.h"
#include "macros/macro_vocabulary.h"
#include "mixer/macro_builder_internal.h"
#include "ui/elided_button.h"
#include "ui/column_grid.h"
#include "ui/flow_row.h"
#include "ui/animated_combo_box.h"
#include "ui/fa_icon.h"
#include "ui/key_recorder_button.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace ostrel {

using namespace builder_detail;

// Keys are action ids, the same strings that steps store under discord_action.
// _build_action_tab_grid looks each id up here and draws a plain circle for one it does not find,
// so an action added to the vocabulary alone still gets a working card.
const std::map<QString, QString> MacroBuilderPanel::_DISCORD_ACTION_ICONS = {
    {"toggle_mute", "fa5s.microphone-slash"}, {"toggle_deafen", "fa5s.volume-mute"},
    {"toggle_noise", "fa5s.broom"},           {"toggle_echo", "fa5s.wave-square"},
    {"toggle_agc", "fa5s.sliders-h"},         {"join_channel", "fa5s.sign-in-alt"},
    {"leave_channel", "fa5s.sign-out-alt"},   {"switch_text", "fa5s.hashtag"},
    {"set_activity", "fa5s.gamepad"},         {"push_to_talk", "fa5s.microphone"},
    {"push_to_mute", "fa5s.microphone-slash"}, {"toggle_screenshare", "fa5s.desktop"},
    {"toggle_camera", "fa5s.video"},
};

// The ids here are also the ones _ed_obs compares in its section table. An entry here changes the
// picture only: which input fields an action brings up is decided in that table.
const std::map<QString, QString> MacroBuilderPanel::_OBS_ACTION_ICONS = {
    {"switch_scene", "fa5s.film"},
    {"toggle_record", "fa5s.circle"},
    {"start_record", "fa5s.play"},
    {"stop_record", "fa5s.stop"},
    {"pause_record", "fa5s.pause"},
    {"resume_record", "fa5s.play-circle"},
    {"toggle_stream", "fa5s.broadcast-tower"},
    {"start_stream", "fa5s.satellite-dish"},
    {"stop_stream", "fa5s.times-circle"},
    {"toggle_source_mute", "fa5s.volume-mute"},
    {"mute_source", "fa5s.microphone-slash"},
    {"unmute_source", "fa5s.microphone"},
    {"set_volume", "fa5s.volume-up"},
    {"toggle_virtual_cam", "fa5s.video"},
    {"toggle_replay", "fa5s.redo"},
    {"save_replay", "fa5s.save"},
    {"studio_mode", "fa5s.columns"},
    {"studio_transition", "fa5s.exchange-alt"},
    {"screenshot", "fa5s.camera"},
    {"source_visibility", "fa5s.eye"},
    {"toggle_filter", "fa5s.filter"},
    {"switch_collection", "fa5s.layer-group"},
    {"switch_profile", "fa5s.user-cog"},
    {"set_transition", "fa5s.random"},
};

// Of these ids, set_volume and transfer_playback bring up input fields in _ed_spotify; the others
// need nothing beyond the action itself.
const std::map<QString, QString> MacroBuilderPanel::_SPOTIFY_ACTION_ICONS = {
    {"play_pause", "fa5s.play"},        {"next_track", "fa5s.forward"},   {"prev_track", "fa5s.backward"},
    {"save_track", "fa5s.heart"},       {"toggle_shuffle", "fa5s.random"}, {"cycle_repeat", "fa5s.redo"},
    {"set_volume", "fa5s.volume-up"},   {"transfer_playback", "fa5s.exchange-alt"},
};

namespace {

// Returns a complete style sheet for one tab, so switching state means replacing the sheet. The
// active form uses %1 for both background and border, and has no hover rule because the shown tab
// has nothing to offer on a click.
QString tab_qss(bool active) {
  if (active) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %1; border-radius: 8px; "
                          "padding: 5px 10px; font-size: 11px; font-weight: bold; }")
        .arg(ACCENT, ON_ACCENT);
  }
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                        "padding: 5px 10px; font-size: 11px; }\n"
                        "QPushButton:hover { color: %3; }")
      .arg(CARD2, GRAY, WHITE);
}

// The selected card carries an accent border and no hover rule. Hovering over another card gives
// it the background of a selected one, so the border is what tells the two apart.
QString card_qss(bool selected) {
  if (selected) {
    return QStringLiteral("QPushButton { background: %1; color: %2; border: 1.5px solid %3; border-radius: 10px; "
                          "padding: 8px 10px; font-size: 12px; text-align: left; }")
        .arg(CARD, WHITE, ACCENT);
  }
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                        "padding: 8px 10px; font-size: 12px; text-align: left; }\n"
                        "QPushButton:hover { background: %3; }")
      .arg(CARD2, WHITE, CARD);
}

// The HA domains an action lists.
QStringList ha_domains(const QString& action) {
  // Any action not named here falls through to lights and switches, including the empty string
  // that refresh passes when the step is gone. For example, "auto_off" lists automations, while
  // "toggle" lists lights and switches.
  if (action == QLatin1String("trigger") || action == QLatin1String("auto_off")) return {QStringLiteral("automation")};
  if (action == QLatin1String("scene")) return {QStringLiteral("scene")};
  return {QStringLiteral("light"), QStringLiteral("switch")};
}

// The dot is part of the match, so "light" accepts "light.kitchen" but not "lightning.roof". An
// empty entity belongs to no domain, which makes the action handler ask for a refresh that keeps
// nothing.
bool in_domains(const QString& entity, const QStringList& domains) {
  for (const QString& d : domains) {
    if (entity.startsWith(d + QLatin1Char('.'))) return true;
  }
  return false;
}

// What the worker hands back to the editor. `client` separates "not connected" from "connected,
// but nothing in these domains"; an empty list alone could mean either.
struct HaEntities {
  bool client = false;
  QStringList entities;
};

// Three answers fit in two fields: no client, a client with an empty name (reported as channel not
// found), and a client with a name.
struct ChannelLookup {
  bool client = false;
  QString name;
};

// NoClient is the default in ObsNames, so the worker can return its untouched result as soon as it
// finds no client. Names covers an empty list too; the receiver tells that case apart by the list
// itself.
enum class ObsOutcome { NoClient, MissingArg, Names };
struct ObsNames {
  ObsOutcome outcome = ObsOutcome::NoClient;
  QStringList names;
};

// List items may be plain strings or objects. With the key "sceneName", both "Gaming" and
// {"sceneName": "Gaming"} give "Gaming". Items of another type are converted whole, without using
// the key.
QString name_of(const Json& item, const QString& key) {
  if (item.is_string()) return json_to_qstring(item);
  if (item.is_object()) return json_text(item, to_std(key).c_str());
  return json_to_qstring(item);
}

}  // namespace

// ---- The action tab grid ------------------------------------------------------------------

MacroBuilderPanel::ActionGrid MacroBuilderPanel::_build_action_tab_grid(
    const std::vector<VocabGroup>& action_groups, const std::map<QString, QString>& icon_map, const Json& step,
    int row, const QString& step_key, const QString& saved_act, std::function<void()> on_select) {
  (void)step;
  // Index g means the same group in tabs, cards and grids, so the three must be filled together,
  // once per group. The button and grid pointers are not owned here: the widgets belong to the
  // layouts they are added to.
  struct State {
    std::vector<QPushButton*> tabs;
    std::vector<std::vector<std::pair<QString, QPushButton*>>> cards;
    std::vector<ColumnGrid*> grids;  // one a group, the shown group's alone visible
    std::function<void()> on_select;
  };
  // Shared ownership, because the functions returned in ActionGrid and the click connections go on
  // using this state after the method has returned. They all see the same object, so a callback
  // set later reaches cards that are already connected.
  auto st = std::make_shared<State>();
  st->on_select = std::move(on_select);

  _editor_layout->addWidget(_lbl(QStringLiteral("Action")));
  // The tabs go on to a second line, and the cards to one column, where the panel is narrow.
  auto* tabs = new FlowRow(4);
  auto* holder = new QWidget;
  holder->setObjectName(QStringLiteral("actionGrid"));
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* grids = new QVBoxLayout(holder);
  grids->setSpacing(0);
  grids->setContentsMargins(0, 4, 0, 0);
  // -1 means the saved action has not been found yet. The first group that lists it wins, so an
  // action offered in two groups opens the earlier one.
  int first = -1;
  for (size_t g = 0; g < action_groups.size(); ++g) {
    // A plugin names its groups and actions: a long name is shortened with its whole text
    // under the pointer, an "&" shown as written.
    auto* tab = new ElidedButton(action_groups[g].name);
    tab->setFixedHeight(30);
    tab->setCursor(Qt::PointingHandCursor);
    // In a dialog an auto-default button can take the Enter key, so Enter typed in a text field
    // would switch the tab. The cards below are set the same way.
    tab->setAutoDefault(false);
    tab->setDefault(false);
    tab->setStyleSheet(tab_qss(false));
    tabs->add(tab);
    st->tabs.push_back(tab);
    auto* grid = new ColumnGrid(2, 6);
    // Every grid starts hidden. Nothing is visible until the caller runs show_group, which the
    // editors do once their own sections exist.
    grid->hide();
    grids->addWidget(grid);
    st->grids.push_back(grid);
    std::vector<std::pair<QString, QPushButton*>> cards;
    for (const auto& action : action_groups[g].entries) {
      if (first < 0 && action.id == saved_act) first = static_cast<int>(g);
      auto* card = new ElidedButton(QStringLiteral("  ") + action.label);
      card->setProperty("action", action.id);
      auto icon = icon_map.find(action.id);
      // The icon map need not cover every id. This matters for callers whose actions are not known
      // in advance, such as plugin editors.
      card->setIcon(_fa(icon == icon_map.end() ? QStringLiteral("fa5s.circle") : icon->second, WHITE));
      card->setIconSize(QSize(16, 16));
      card->setFixedHeight(38);
      card->setCursor(Qt::PointingHandCursor);
      card->setFont(QFont(FONT(), 11));
      card->setAutoDefault(false);
      card->setDefault(false);
      card->setStyleSheet(card_qss(false));
      grid->add(card);
      cards.emplace_back(action.id, card);
    }
    st->cards.push_back(std::move(cards));
  }
  _editor_layout->addWidget(tabs);
  _editor_layout->addWidget(holder);

  ActionGrid out;
  // A saved action that no group lists leaves `first` at -1, and the editor then opens on group 0.
  out.first_group = std::max(first, 0);
  // Changes visibility and tab styles and leaves the step alone: browsing the tabs does not alter
  // the chosen action.
  out.show_group = [st](int i) {
    for (size_t g = 0; g < st->grids.size(); ++g) st->grids[g]->setVisible(static_cast<int>(g) == i);
    for (size_t t = 0; t < st->tabs.size(); ++t) st->tabs[t]->setStyleSheet(tab_qss(static_cast<int>(t) == i));
  };
  // Restyles the cards of every group, since the previous choice may sit under a tab that is not
  // shown. An id without a card highlights nothing but is still written to the step, so an unknown
  // saved action survives opening the editor.
  out.select_card = [this, st, row, step_key](const QString& key) {
    for (auto& group : st->cards) {
      for (auto& [id, card] : group) card->setStyleSheet(card_qss(id == key));
    }
    // The step must be updated before on_select runs: the editors' callbacks read the action back
    // from the step to decide which sections to show. The other way round they would show the
    // sections of the previous action.
    _upd(row, step_key, to_std(key));
    if (st->on_select) st->on_select();
  };
  // The sections a callback shows and hides are laid out below the grid and so are built after it.
  // This lets an editor build the grid first and supply the callback once those sections exist.
  out.set_on_select = [st](std::function<void()> f) { st->on_select = std::move(f); };
  for (size_t t = 0; t < st->tabs.size(); ++t) {
    connect(st->tabs[t], &QPushButton::clicked, this, [show = out.show_group, t] { show(static_cast<int>(t)); });
  }
  for (auto& group : st->cards) {
    for (auto& [id, card] : group) {
      // The id is copied into the connection under a new name, because a structured binding cannot
      // be captured directly in C++17. The copied function keeps the shared state alive for as
      // long as the connection lasts.
      connect(card, &QPushButton::clicked, this, [select = out.select_card, key = id] { select(key); });
    }
  }
  return out;
}

// ---- Home Assistant -----------------------------------------------------------------------

void MacroBuilderPanel::_ed_ha_service(const Json& step, int row) {
  // Two linked lists: the action decides which domains the entity list covers. refresh does all
  // the filling, once when the editor opens and again on every action change, and it takes the
  // action from the step, not from the combo box.
  _editor_layout->addWidget(_lbl(QStringLiteral("Action")));
  std::vector<std::pair<QString, QString>> actions;
  for (const auto& a : HA_SERVICE_ACTIONS) actions.emplace_back(a.label, a.id);
  QComboBox* action = _combo(actions, json_text(step, "ha_action", QStringLiteral("toggle")));
  action->setObjectName(QStringLiteral("ha_action"));
  action->setMaxVisibleItems(10);
  _editor_layout->addWidget(action);
  _editor_layout->addWidget(_lbl(QStringLiteral("Entity")));
  QComboBox* entity = _combo({}, QString());
  entity->setObjectName(QStringLiteral("entity"));
  entity->setMaxVisibleItems(15);
  entity->addItem(QString());
  _editor_layout->addWidget(entity);
  _editor_layout->addWidget(_hint(QStringLiteral("Requires Home Assistant connected in Settings")));

  // Entities come from Home Assistant off the GUI thread. A saved entity missing from the
  // answer is kept as a row of its own: only the user's pick replaces it. After an action
  // change the old entity is kept the same way while it belongs to the domains listed now.
  auto refresh = [this, row, guard = QPointer<QComboBox>(entity)](bool keep_saved) {
    // Starts with the widget check because the editor can be rebuilt while a request is under way.
    // keep_saved tells the answer handler whether a saved entity that is missing from the list
    // gets a row of its own.
    if (!guard) return;
    QString shown_before;
    {
      // Clearing and refilling changes the current index. Without the blocker, the entity handler
      // connected below would write "Loading..." into the step as if the user had picked it. The
      // box is disabled as well, so the placeholder cannot be chosen.
      QSignalBlocker quiet(guard);
      shown_before = guard->currentText();
      guard->clear();
      guard->addItem(QStringLiteral("Loading..."));
      guard->setEnabled(false);
    }
    const Json* st = _step_at(row);
    const QStringList domains = ha_domains(st ? json_text(*st, "ha_action", QStringLiteral("toggle")) : QString());
    // The first function runs off the GUI thread, so it captures only the domain list by value and
    // opens its own settings; it must not touch a widget. The second receives the result and may
    // find that the combo box has gone.
    _fetch_for_editor<HaEntities>(
        [domains] {
          HaEntities out;
          auto settings = open_settings();
          auto client = _get_ha_client(settings.get());
          if (!client) return out;
          out.client = true;
          for (const QString& d : domains) out.entities += client->get_entities(d);
          // The lists of the separate domains are joined first and sorted as one, so the order
          // does not depend on how the client returned them.
          out.entities.sort();
          return out;
        },
        [this, row, guard, shown_before, keep_saved](HaEntities r) {
          if (!guard) return;
          {
            QSignalBlocker quiet(guard);
            guard->clear();
            guard->setEnabled(true);
            // Returns before the write at the end, with signals still blocked. The message row
            // therefore stays out of the step, and the saved entity is still there once a
            // connection exists.
            if (!r.client) {
              guard->addItem(QStringLiteral("(Connect HA in Settings)"));
              return;
            }
            guard->addItems(r.entities);
            // The step is looked up again instead of being carried over from the request: it may
            // have changed or gone while the answer was on its way, and a pointer taken earlier
            // might no longer be valid.
            const Json* st = _step_at(row);
            const QString saved = st ? json_text(*st, "entity") : QString();
            // Falls back to the text shown before the refresh if the step has no entity. If
            // neither is in the list, idx is -1 and the box stays on row 0, which Qt made current
            // when the empty box was filled.
            int idx = guard->findText(saved.isEmpty() ? shown_before : saved);
            // Example: the saved "light.desk" is missing from the answer. With keep_saved it is
            // inserted as row 0 and selected. Without it, after a change from "toggle" to "scene",
            // the box stays on the first scene listed, and that scene is written to the step
            // below.
            if (idx < 0 && keep_saved && !saved.isEmpty()) {
              guard->insertItem(0, saved);
              idx = 0;
            }
            if (idx >= 0) guard->setCurrentIndex(idx);
          }
          // The blocker kept the entity handler quiet, so the final choice is written here
          // explicitly, after the signals are back on. An empty list has no choice to write, and
          // the step keeps what it had.
          if (guard->count() > 0) _upd(row, QStringLiteral("entity"), to_std(guard->currentText()));
        });
  };
  connect(action, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, action, refresh](int) {
    const QString key = action->currentData().toString();
    // Written before refresh is called, because refresh derives the domains from the step;
    // reversed, it would list the entities of the previous action.
    _upd(row, QStringLiteral("ha_action"), to_std(key));
    const Json* st = _step_at(row);
    // The old entity is kept if it fits the new action's domains. Going from "toggle" to "scene"
    // with "light.desk" passes false, as "light.desk" does not start with "scene.".
    refresh(in_domains(st ? json_text(*st, "entity") : QString(), ha_domains(key)));
  });
  connect(entity, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, row, entity](int) {
    _upd(row, QStringLiteral("entity"), to_std(entity->currentText()));
  });
  refresh(true);
}

// ---- Discord ------------------------------------------------------------------------------

void MacroBuilderPanel::_ed_discord(const Json& step, int row) {
  // A step without an action is treated as toggle_mute, and select_card at the end writes that
  // default into the step. Opening the editor is thus enough to make the action explicit.
  const QString saved = json_text(step, "discord_action", QStringLiteral("toggle_mute"));
  ActionGrid grid = _build_action_tab_grid(DISCORD_ACTION_GROUPS, _DISCORD_ACTION_ICONS, step, row,
                                           QStringLiteral("discord_action"), saved);
  // Builds one captioned text field bound to a step key. The text is set before the signal is
  // connected, so filling the field does not count as an edit. The helper may capture by reference
  // because it is used only during this call; the connected slot outlives it and copies what it
  // needs.
  auto entry = [&](QVBoxLayout* lay, const QString& caption, const char* key, const QString& placeholder) {
    lay->addWidget(_lbl(caption));
    QLineEdit* e = line_field(json_text(step, key), placeholder);
    e->setObjectName(QString::fromLatin1(key));
    connect(e, &QLineEdit::textChanged, this,
            [this, row, k = QString::fromLatin1(key)](const QString& t) { _upd_refresh(row, k, to_std(t)); });
    lay->addWidget(e);
    return e;
  };
  const MacroStep decoded(step);
  // Like `entry`, but for a key combination. The initial keys come from the decoded MacroStep as a
  // string list, while edits go back to the raw step as a JSON array of strings in the order
  // recorded.
  auto keys_section = [&](const QString& caption, const char* key, const QStringList& keys,
                          const QString& second_line) {
    QWidget* sec = _section(true);
    // The cast relies on _section installing a QVBoxLayout; the compiler does not check it. The
    // same holds for the other sections in this file, so a change of layout in _section affects
    // them all.
    auto* lay = static_cast<QVBoxLayout*>(sec->layout());
    lay->addWidget(_lbl(caption));
    auto* rec = new KeyRecorderButton;
    rec->setObjectName(QString::fromLatin1(key));
    rec->set_keys(keys);
    connect(rec, &KeyRecorderButton::keyRecorded, this, [this, row, k = QString::fromLatin1(key)](const QStringList& keys) {
      Json list = Json::array();
      for (const QString& s : keys) list.push_back(to_std(s));
      _upd_refresh(row, k, list);
    });
    lay->addWidget(rec);
    lay->addWidget(_hint(QStringLiteral("Set this same shortcut in Discord > Settings >\n") + second_line));
    _editor_layout->addWidget(sec);
    return sec;
  };

  QWidget* channel = _section(true);
  auto* ch = static_cast<QVBoxLayout*>(channel->layout());
  QLineEdit* name = entry(ch, QStringLiteral("Channel Name"), "channel_name", QStringLiteral("Friendly label, e.g. General"));
  // The ID field is built by hand because `entry` adds its field straight to the column, and this
  // one has to share a row with the Lookup button.
  ch->addWidget(_lbl(QStringLiteral("Channel ID")));
  auto* id_row = new QHBoxLayout;
  id_row->setSpacing(8);
  QLineEdit* id = line_field(json_text(step, "channel_id"), QStringLiteral("e.g. 123456789012345678"));
  id->setObjectName(QStringLiteral("channel_id"));
  connect(id, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd_refresh(row, QStringLiteral("channel_id"), to_std(t)); });
  id_row->addWidget(id, 1);
  QPushButton* lookup = side_button(QStringLiteral("Lookup"), 80, 40);
  lookup->setObjectName(QStringLiteral("lookup"));
  id_row->addWidget(lookup);
  ch->addLayout(id_row);
  // The placeholders below stay unseen while the name field holds text: the answer is told here.
  QLabel* lookup_answer = _answer_line();
  ch->addWidget(lookup_answer);
  _editor_layout->addWidget(channel);
  // The ID is read and trimmed here, on the GUI thread, and passed to the worker as a plain
  // string. An empty ID is answered at once, without a request.
  connect(lookup, &QPushButton::clicked, this, [this, id, name, lookup, lookup_answer] {
    const QString channel_id = id->text().trimmed();
    if (channel_id.isEmpty()) {
      _tell(lookup_answer, QStringLiteral("Enter a channel ID first."));
      return;
    }
    _tell(lookup_answer, QString());
    // Disabled until the answer arrives, so repeated clicks do not start overlapping lookups whose
    // answers could come back in any order.
    lookup->setEnabled(false);
    _fetch_for_editor<ChannelLookup>(
        [channel_id] {
          ChannelLookup out;
          auto settings = open_settings();
          auto client = _get_discord_client(settings.get());
          if (!client) return out;
          out.client = true;
          out.name = json_string(client->get_channel(channel_id), "name");
          return out;
        },
        [name = QPointer<QLineEdit>(name), lookup = QPointer<QPushButton>(lookup),
         answer = QPointer<QLabel>(lookup_answer)](ChannelLookup r) {
          // The button is enabled again before anything else, so that every outcome, including the
          // early return, leaves it usable. Each widget has its own guard, since the editor may
          // have been closed during the lookup.
          if (lookup) lookup->setEnabled(true);
          if (!name) return;
          if (!r.client) {
            name->setPlaceholderText(QStringLiteral("Discord not connected"));
            _tell(answer, QStringLiteral("Discord is not connected: connect it in Settings first."));
          } else if (!r.name.isEmpty()) {
            // Setting the text fires textChanged, and the handler made by `entry` stores it as
            // channel_name. No separate write is needed, and blocking signals here would lose the
            // name.
            name->setText(r.name);
          } else {
            name->setPlaceholderText(QStringLiteral("Channel not found"));
            _tell(answer, QStringLiteral("No channel with this ID was found."));
          }
        });
  });

  QWidget* activity = _section(true);
  auto* act = static_cast<QVBoxLayout*>(activity->layout());
  entry(act, QStringLiteral("Activity Name"), "activity_name", QStringLiteral("Game or app name"));
  entry(act, QStringLiteral("Details"), "activity_details", QStringLiteral("Details line"));
  entry(act, QStringLiteral("State"), "activity_state", QStringLiteral("State line"));
  _editor_layout->addWidget(activity);
  QWidget* screen = keys_section(QStringLiteral("Screenshare Key Combo"), "screenshare_keys", decoded.screenshare_keys,
                                 QStringLiteral("Keybinds > Toggle Screen Share"));
  QWidget* camera = keys_section(QStringLiteral("Camera Key Combo"), "camera_keys", decoded.camera_keys,
                                 QStringLiteral("Keybinds > Toggle Camera"));
  QLabel* hold = _hint(QStringLiteral("Hold button to talk/mute \u2014 releases on button up"));
  _editor_layout->addWidget(hold);

  // Visibility follows the action stored in the step. Joining a voice channel and switching to a
  // text channel share one section. If the step has gone, the action is empty and every section is
  // hidden.
  grid.set_on_select([this, row, channel, activity, screen, camera, hold] {
    const Json* st = _step_at(row);
    const QString a = st ? json_text(*st, "discord_action") : QString();
    channel->setVisible(a == QLatin1String("join_channel") || a == QLatin1String("switch_text"));
    activity->setVisible(a == QLatin1String("set_activity"));
    screen->setVisible(a == QLatin1String("toggle_screenshare"));
    camera->setVisible(a == QLatin1String("toggle_camera"));
    hold->setVisible(a == QLatin1String("push_to_talk") || a == QLatin1String("push_to_mute"));
  });
  // Must come after set_on_select: select_card is what first runs the callback, and until then the
  // sections have not been fitted to the action.
  grid.show_group(grid.first_group);
  grid.select_card(saved);
  _editor_layout->addWidget(_hint(QStringLiteral("Requires Discord connected in Settings")));
}

// ---- Answer lines -------------------------------------------------------------------------

QLabel* MacroBuilderPanel::_answer_line() const {
  // Starts hidden, so an unused line takes no room in its layout. Use _tell to change it, which
  // keeps the text and the visibility in step.
  QLabel* l = _hint(QString());
  l->setObjectName(QStringLiteral("answerLine"));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(_legible_on_glass(ORANGE)));
  l->hide();
  return l;
}

// An empty text hides the line; that is how an old answer is cleared before a new request. Null is
// accepted because answers can arrive after the label has gone, when the guarded pointer yields
// null.
void MacroBuilderPanel::_tell(QLabel* line, const QString& text) {
  if (!line) return;
  line->setText(text);
  line->setVisible(!text.isEmpty());
}

// ---- OBS Studio ---------------------------------------------------------------------------

void MacroBuilderPanel::_obs_fetch(QLineEdit* entry, QComboBox* list, QPushButton* button, ObsListOp op,
                                   const QString& name_key, QLineEdit* arg_entry, const QString& missing_arg,
                                   QLabel* answer) {
  // The presence of arg_entry decides whether this list needs an argument. Its text is read now,
  // before the worker starts, because the worker must not touch widgets.
  const bool needs_arg = arg_entry != nullptr;
  const QString arg = needs_arg ? arg_entry->text().trimmed() : QString();
  if (button) button->setEnabled(false);
  _tell(answer, QString());
  _fetch_for_editor<ObsNames>(
      [op = std::move(op), name_key, needs_arg, arg] {
        ObsNames out;
        auto settings = open_settings();
        auto client = _get_obs_client(settings.get());
        if (!client) return out;
        // Checked after the client, so with both missing the user hears about the connection
        // first. Without this test the request would go out with an empty source or scene name.
        if (needs_arg && arg.isEmpty()) {
          out.outcome = ObsOutcome::MissingArg;
          return out;
        }
        out.outcome = ObsOutcome::Names;
        for (const Json& item : op(*client, arg)) {
          const QString n = name_of(item, name_key);
          // Items without a usable name are dropped; they would otherwise appear as blank rows
          // that clear the field when picked.
          if (!n.isEmpty()) out.names << n;
        }
        return out;
      },
      [entry = QPointer<QLineEdit>(entry), list = QPointer<QComboBox>(list), button = QPointer<QPushButton>(button),
       answer = QPointer<QLabel>(answer), missing_arg](ObsNames r) {
        if (button) button->setEnabled(true);
        if (!entry || !list) return;
        // The placeholders stay unseen under typed text: the line under the row says it too.
        if (r.outcome == ObsOutcome::NoClient) {
          entry->setPlaceholderText(QStringLiteral("OBS not connected \u2014 check Settings"));
          _tell(answer, QStringLiteral("OBS is not connected: check its connection in Settings."));
          return;
        }
        if (r.outcome == ObsOutcome::MissingArg) {
          entry->setPlaceholderText(missing_arg);
          _tell(answer, missing_arg);
          return;
        }
        {
          QSignalBlocker quiet(list);
          list->clear();
          list->addItems(r.names);
        }
        // The list is hidden as well as emptied, because a previous fetch may have left it
        // visible.
        if (r.names.isEmpty()) {
          list->hide();
          _tell(answer, QStringLiteral("OBS has none to list."));
          return;
        }
        list->show();
        // Points the list at the name already in the field. With no exact match the list stays on
        // its first row and the field keeps its text: a fetch does not overwrite what was typed.
        const int idx = list->findText(entry->text());
        if (idx >= 0) {
          QSignalBlocker quiet(list);
          list->setCurrentIndex(idx);
        }
        // Only an empty field is filled. If OBS returns "Gaming" and "BRB", it becomes "Gaming",
        // matching the row the list shows, and the field's textChanged handler saves it to the
        // step.
        if (entry->text().isEmpty()) entry->setText(r.names.front());
      });
}

QWidget* MacroBuilderPanel::_obs_name_row(QLineEdit* entry, const QString& fetch_label, int fetch_width, ObsListOp op,
                                          const QString& name_key, QLineEdit* arg_entry, const QString& missing_arg) {
  // Lays out a button and a list side by side with the answer line below. The list stays hidden
  // until a fetch returns names. The entry itself belongs to the caller and sits above this row.
  auto* holder = new QWidget;
  holder->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  column->addLayout(line);
  QLabel* answer = _answer_line();
  column->addWidget(answer);
  QPushButton* fetch = side_button(fetch_label, fetch_width, 36);
  fetch->setObjectName(QStringLiteral("fetch"));
  line->addWidget(fetch);
  QComboBox* list = _combo({}, QString());
  list->setObjectName(QStringLiteral("fetched"));
  list->hide();
  line->addWidget(list, 1);
  line->addStretch(0);
  // `activated` fires on the user's choice and not when code changes the index, so filling the
  // list leaves the entry alone. Choosing the row already shown also counts, which lets the user
  // restore a name after typing over it.
  connect(list, qOverload<int>(&QComboBox::activated), this, [entry, list](int i) { entry->setText(list->itemText(i)); });
  // Everything is captured by value, so each click starts from a fresh copy of `op`, and
  // _obs_fetch may move its own copy away. arg_entry is captured as a pointer, and its text is
  // read at the time of the click.
  connect(fetch, &QPushButton::clicked, this,
          [=] { _obs_fetch(entry, list, fetch, op, name_key, arg_entry, missing_arg, answer); });
  return holder;
}

std::pair<QWidget*, QLineEdit*> MacroBuilderPanel::_make_obs_fetch_section(
    const Json& step, int row, const QString& step_key, const QString& label, const QString& placeholder,
    const QString& fetch_label, const QString& api_method, const QString& item_key) {
  // step_key serves three ends: the field of the step being edited and the object name of both the
  // section and its entry. A search by that name needs the widget type to tell the two apart.
  QWidget* sec = _section(true);
  sec->setObjectName(step_key);
  auto* lay = static_cast<QVBoxLayout*>(sec->layout());
  lay->addWidget(_lbl(label));
  QLineEdit* entry = line_field(json_text(step, to_std(step_key).c_str()), placeholder);
  entry->setObjectName(step_key);
  connect(entry, &QLineEdit::textChanged, this,
          [this, row, step_key](const QString& t) { _upd_refresh(row, step_key, to_std(t)); });
  lay->addWidget(entry);
  using Method = std::vector<Json> (OBSWebSocketClient::*)();
  // Maps names to the list calls that take no argument. Filters and scene items depend on another
  // field, so _ed_obs passes lambdas for those instead. A name not in this table gives a null
  // method and therefore an empty list.
  static const std::map<QString, Method> methods = {
      {QStringLiteral("get_scene_list"), &OBSWebSocketClient::get_scene_list},
      {QStringLiteral("get_input_list"), &OBSWebSocketClient::get_input_list},
      {QStringLiteral("get_scene_collection_list"), &OBSWebSocketClient::get_scene_collection_list},
      {QStringLiteral("get_profile_list"), &OBSWebSocketClient::get_profile_list},
      {QStringLiteral("get_transition_list"), &OBSWebSocketClient::get_transition_list},
  };
  auto it = methods.find(api_method);
  const Method method = it == methods.end() ? nullptr : it->second;
  ObsListOp op = [method](OBSWebSocketClient& c, const QString&) {
    return method ? (c.*method)() : std::vector<Json>();
  };
  lay->addWidget(_obs_name_row(entry, fetch_label, 120, op, item_key));
  _editor_layout->addWidget(sec);
  return {sec, entry};
}

void MacroBuilderPanel::_ed_obs(const Json& step, int row) {
  const QString saved = json_text(step, "obs_action", QStringLiteral("switch_scene"));
  ActionGrid grid =
      _build_action_tab_grid(OBS_ACTION_GROUPS, _OBS_ACTION_ICONS, step, row, QStringLiteral("obs_action"), saved);
  // The scene and source sections come first because later rows use their entries as arguments:
  // filters are fetched for the source entered here, scene items for the scene.
  auto [scene, scene_entry] =
      _make_obs_fetch_section(step, row, QStringLiteral("obs_scene"), QStringLiteral("Scene Name"),
                              QStringLiteral("e.g. Gaming, Desktop, BRB"), QStringLiteral("Fetch Scenes"),
                              QStringLiteral("get_scene_list"), QStringLiteral("sceneName"));
  auto [source, source_entry] =
      _make_obs_fetch_section(step, row, QStringLiteral("obs_source"), QStringLiteral("Source / Input Name"),
                              QStringLiteral("e.g. Mic/Aux, Desktop Audio"), QStringLiteral("Fetch Sources"),
                              QStringLiteral("get_input_list"), QStringLiteral("inputName"));

  auto plain_section = [&](const QString& name, bool separator) {
    QWidget* sec = _section(separator);
    sec->setObjectName(name);
    _editor_layout->addWidget(sec);
    return std::make_pair(sec, static_cast<QVBoxLayout*>(sec->layout()));
  };
  // `refresh` chooses between _upd_refresh and _upd for each edit. The filter name uses the first
  // and the screenshot path the second.
  auto plain_entry = [&](QVBoxLayout* lay, const char* key, const QString& placeholder, bool refresh) {
    QLineEdit* e = line_field(json_text(step, key), placeholder);
    e->setObjectName(QString::fromLatin1(key));
    connect(e, &QLineEdit::textChanged, this, [this, row, refresh, k = QString::fromLatin1(key)](const QString& t) {
      if (refresh) {
        _upd_refresh(row, k, to_std(t));
      } else {
        _upd(row, k, to_std(t));
      }
    });
    lay->addWidget(e);
    return e;
  };

  auto [volume, vol] = plain_section(QStringLiteral("volume"), false);
  vol->addWidget(_lbl(QStringLiteral("Volume (dB)")));
  // The volume is kept as the text typed, not as a number, so that "-inf" can be entered and
  // half-typed values such as "-" do not disturb the field.
  QLineEdit* db = line_field(json_text(step, "obs_volume_db", QStringLiteral("0")),
                             QStringLiteral("0 = full, -inf = silent (e.g. -10.5)"));
  db->setObjectName(QStringLiteral("obs_volume_db"));
  connect(db, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("obs_volume_db"), to_std(t)); });
  vol->addWidget(db);
  vol->addWidget(_hint(QStringLiteral("Range: -100 to 26 dB  (0 = unity)")));

  auto [filter, fil] = plain_section(QStringLiteral("filter"), false);
  fil->addWidget(_lbl(QStringLiteral("Filter Name")));
  QLineEdit* filter_entry = plain_entry(fil, "obs_filter", QStringLiteral("e.g. Noise Suppression, Color Correction"), true);
  // Takes source_entry as its argument, so pressing Fetch Filters with no source shows "Enter a
  // source name first". The source section is visible for toggle_filter too, which puts the field
  // to fill right there.
  fil->addWidget(_obs_name_row(
      filter_entry, QStringLiteral("Fetch Filters"), 120,
      [](OBSWebSocketClient& c, const QString& src) { return c.get_filter_list(src); }, QStringLiteral("filterName"),
      source_entry, QStringLiteral("Enter a source name first")));

  auto [visibility, vis] = plain_section(QStringLiteral("visibility"), true);
  vis->addWidget(_lbl(QStringLiteral("Source Name (in scene)")));
  QLineEdit* item_entry = line_field(json_text(step, "obs_source"), QStringLiteral("e.g. Webcam, Game Capture"));
  item_entry->setObjectName(QStringLiteral("obs_source_in_scene"));
  vis->addWidget(item_entry);
  vis->addWidget(_obs_name_row(
      item_entry, QStringLiteral("Fetch Sources"), 120,
      [](OBSWebSocketClient& c, const QString& sc) { return c.get_scene_item_list(sc); }, QStringLiteral("sourceName"),
      scene_entry, QStringLiteral("Enter a scene name first")));
  // Both entries edit obs_source: each shows what the other wrote.
  connect(item_entry, &QLineEdit::textChanged, this, [this, row, src = source_entry](const QString& t) {
    {
      // Without the blocker, source_entry's own handlers would run: the step would be written
      // twice, and the text would be set back into the field being typed in.
      QSignalBlocker quiet(src);
      src->setText(t);
    }
    // Needed because the blocked source_entry does not save the new text itself. Typing "Webcam"
    // in this field thus updates the other field silently and writes obs_source once.
    _upd_refresh(row, QStringLiteral("obs_source"), to_std(t));
  });
  // The other direction only mirrors the text: source_entry already saves obs_source through the
  // handler from _make_obs_fetch_section. Blocking item_entry stops the change from coming back.
  connect(source_entry, &QLineEdit::textChanged, this, [item_entry](const QString& t) {
    QSignalBlocker quiet(item_entry);
    item_entry->setText(t);
  });

  auto [shot, sh] = plain_section(QStringLiteral("screenshot"), true);
  sh->addWidget(_lbl(QStringLiteral("Save Path")));
  plain_entry(sh, "obs_screenshot_path", QStringLiteral("e.g. C:/Screenshots/shot.png"), false);

  auto [collection, collection_entry] =
      _make_obs_fetch_section(step, row, QStringLiteral("obs_collection"), QStringLiteral("Scene Collection"),
                              QStringLiteral("Collection name"), QStringLiteral("Fetch"),
                              QStringLiteral("get_scene_collection_list"), QStringLiteral("sceneCollectionName"));
  auto [profile, profile_entry] = _make_obs_fetch_section(
      step, row, QStringLiteral("obs_profile"), QStringLiteral("Profile"), QStringLiteral("Profile name"),
      QStringLiteral("Fetch"), QStringLiteral("get_profile_list"), QStringLiteral("profileName"));
  auto [transition, transition_entry] =
      _make_obs_fetch_section(step, row, QStringLiteral("obs_transition"), QStringLiteral("Transition"),
                              QStringLiteral("e.g. Cut, Fade, Stinger"), QStringLiteral("Fetch"),
                              QStringLiteral("get_transition_list"), QStringLiteral("transitionName"));
  (void)collection_entry, (void)profile_entry, (void)transition_entry;

  struct Shown {
    QWidget* section;
    QStringList actions;
  };
  // An action may appear in several rows and then shows several sections: set_volume brings up the
  // source and the volume, source_visibility the scene and the source within it. An action in no
  // row, such as start_stream, shows none. A new action that needs input must be added here.
  const std::vector<Shown> table = {
      {scene, {"switch_scene", "source_visibility", "screenshot"}},
      {source, {"toggle_source_mute", "mute_source", "unmute_source", "set_volume", "toggle_filter"}},
      {volume, {"set_volume"}},
      {filter, {"toggle_filter"}},
      {visibility, {"source_visibility"}},
      {shot, {"screenshot"}},
      {collection, {"switch_collection"}},
      {profile, {"switch_profile"}},
      {transition, {"set_transition"}},
  };
  // The table is copied into the callback, because the callback runs on later clicks, long after
  // this method's local variables have gone.
  grid.set_on_select([this, row, table] {
    const Json* st = _step_at(row);
    const QString a = st ? json_text(*st, "obs_action") : QString();
    for (const auto& s : table) s.section->setVisible(s.actions.contains(a));
  });
  grid.show_group(grid.first_group);
  grid.select_card(saved);
  _editor_layout->addWidget(_hint(QStringLiteral("Requires OBS connected in Settings")));
}

// ---- Spotify ------------------------------------------------------------------------------

void MacroBuilderPanel::_ed_spotify(const Json& step, int row) {
  const QString saved = json_text(step, "spotify_action", QStringLiteral("play_pause"));
  ActionGrid grid = _build_action_tab_grid(SPOTIFY_ACTION_GROUPS, _SPOTIFY_ACTION_ICONS, step, row,
                                           QStringLiteral("spotify_action"), saved);
  QWidget* volume = _section(true);
  volume->setObjectName(QStringLiteral("volume"));
  auto* vol = static_cast<QVBoxLayout*>(volume->layout());
  vol->addWidget(_lbl(QStringLiteral("Volume %")));
  QLineEdit* percent = line_field(json_text(step, "spotify_volume", QStringLiteral("50")), QStringLiteral("0 - 100"));
  percent->setObjectName(QStringLiteral("spotify_volume"));
  connect(percent, &QLineEdit::textChanged, this,
          [this, row](const QString& t) { _upd(row, QStringLiteral("spotify_volume"), to_std(t)); });
  vol->addWidget(percent);
  _editor_layout->addWidget(volume);

  QWidget* device = _section(true);
  device->setObjectName(QStringLiteral("device"));
  auto* dev = static_cast<QVBoxLayout*>(device->layout());
  dev->addWidget(_lbl(QStringLiteral("Device")));
  // Each row shows a label and carries the device id as its data. Rows that are only messages
  // carry an empty id.
  QComboBox* devices = _combo({{QStringLiteral("Loading devices..."), QString()}}, QString());
  devices->setObjectName(QStringLiteral("spotify_device_id"));
  dev->addWidget(devices);
  auto* refresh = new QPushButton(QStringLiteral("Refresh Devices"));
  refresh->setObjectName(QStringLiteral("refreshDevices"));
  refresh->setFont(QFont(FONT(), 10));
  refresh->setCursor(Qt::PointingHandCursor);
  refresh->setAutoDefault(false);
  refresh->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; "
                                        "padding: 6px 12px; font-size: 10pt; }\n"
                                        "QPushButton:hover { background: %3; }")
                             .arg(SEP, WHITE, CARD2));
  auto* refresh_row = new QHBoxLayout;
  refresh_row->addWidget(refresh);
  refresh_row->addStretch();
  dev->addLayout(refresh_row);
  _editor_layout->addWidget(device);
  // Uses `activated` so that loading or refreshing the list does not change the step; only a pick
  // by the user stores a device.
  connect(devices, qOverload<int>(&QComboBox::activated), this, [this, row, devices](int i) {
    _upd(row, QStringLiteral("spotify_device_id"), to_std(devices->itemData(i).toString()));
  });

  const QString saved_device = json_text(step, "spotify_device_id");
  // Used both for the first load and for the Refresh button. It puts up a loading row at once and
  // replaces it when the answer arrives.
  auto populate = [this, guard = QPointer<QComboBox>(devices), saved_device] {
    if (!guard) return;
    {
      QSignalBlocker quiet(guard);
      guard->clear();
      guard->addItem(QStringLiteral("Loading..."), QString());
    }
    _fetch_for_editor<Json>(
        [] {
          auto client = _get_spotify_client(nullptr);
          // Null stands for no client: "No devices found" would not be true then.
          return client ? client->get_devices() : Json();
        },
        [guard, saved_device](Json result) {
          if (!guard) return;
          QSignalBlocker quiet(guard);
          guard->clear();
          // Has to come before the array test below, since null is not an array either and would
          // be reported as "No devices found".
          if (result.is_null()) {
            guard->addItem(QStringLiteral("(Connect Spotify in Settings)"), QString());
            return;
          }
          if (!result.is_array() || result.empty()) {
            guard->addItem(QStringLiteral("No devices found"), QString());
            return;
          }
          for (const Json& d : result) {
            // Example: a device named "Desk" of type "Speaker" that is active becomes "Desk
            // (Speaker)  *". A missing type leaves out the brackets. The star is only part of the
            // label; the id stored with the row is what a pick saves.
            QString text = json_text(d, "name", QStringLiteral("Unknown"));
            const QString type = json_text(d, "type");
            if (!type.isEmpty()) text += QStringLiteral(" (%1)").arg(type);
            if (json_bool(d, "is_active")) text += QStringLiteral("  *");
            guard->addItem(text, json_text(d, "id"));
          }
          // Matched by id and not by label, because the label changes with the active mark and two
          // devices may have the same name. A saved device that is not in the answer leaves the
          // first row showing.
          const int idx = guard->findData(saved_device);
          if (idx >= 0) guard->setCurrentIndex(idx);
        });
  };
  connect(refresh, &QPushButton::clicked, this, populate);
  populate();

  // Volume and device each belong to a single action, so at most one of the two sections is
  // visible. As in the other editors, the callback is set before select_card runs it for the first
  // time.
  grid.set_on_select([this, row, volume, device] {
    const Json* st = _step_at(row);
    const QString a = st ? json_text(*st, "spotify_action") : QString();
    volume->setVisible(a == QLatin1String("set_volume"));
    device->setVisible(a == QLatin1String("transfer_playback"));
  });
  grid.show_group(grid.first_group);
  grid.select_card(saved);
  _editor_layout->addWidget(_hint(QStringLiteral("Requires Spotify connected in Settings")));
}

}  // namespace ostrel
