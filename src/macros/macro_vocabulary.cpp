/*
 * Holds the ids that stored macro steps use, with the labels and icons that go with them, and
 * builds new steps with their starting values. The ids are a contract: they must match the texts
 * MacroRunner compares and the field names MacroStep reads, and renaming one breaks macros already
 * stored. The tables are fixed, while _all_macro_step_types() and _new_macro_step() also ask the
 * plugin registry. The tables are filled during static initialization, so static initializers in
 * other source files must not rely on them.
 */
#include "macros/macro_vocabulary.h"

#include "core/json.h"

#include <map>

namespace ostrel {

// Each row is the stored "type", its label and an icon name. The runner also performs key_down,
// key_up, mouse_down, mouse_up, mouse_move and raw_replay, which have no row here and no starting
// fields in _new_macro_step().
const std::vector<MacroStepTypeInfo> MACRO_STEP_TYPES = {
    {"keyboard", "Keyboard", "fa5s.keyboard"},
    {"type_text", "Type Text", "fa5s.font"},
    {"open_app", "Open App", "fa5s.rocket"},
    {"open_url", "Open URL", "fa5s.globe"},
    {"run_command", "Command", "fa5s.terminal"},
    {"api_call", "API Call", "fa5s.cloud"},
    {"mouse_click", "Mouse Click", "fa5s.mouse-pointer"},
    {"delay", "Delay", "fa5s.clock"},
    {"media_key", "Media Key", "fa5s.music"},
    {"play_sound", "Play Sound", "fa5s.volume-up"},
    {"ha_service", "Smart Home", "fa5s.home"},
    {"discord", "Discord", "fa5b.discord"},
    {"obs", "OBS Studio", "fa5s.video"},
    {"spotify", "Spotify", "fa5b.spotify"},
    {"condition", "Condition", "fa5s.code-branch"},
};

// The id goes into a step's "condition" field. The runner does not interpret it but passes the
// step to MacroServiceSteps::evaluate_condition(), so a new row needs support there.
const std::vector<VocabEntry> CONDITION_TYPES = {
    {"app_running", "App is running"},
    {"app_focused", "App is focused"},
    {"master_muted", "Master audio is muted"},
    {"mic_muted", "Microphone is muted"},
    {"audio_playing", "Audio is playing"},
    {"time_between", "Time is between"},
    {"day_of_week", "Day of week is"},
    {"device_connected", "R5K device connected"},
    {"profile_active", "Active profile is"},
    {"spotify_playing", "Spotify is playing"},
    {"obs_streaming", "OBS is streaming"},
    {"obs_recording", "OBS is recording"},
    {"discord_muted", "Discord is muted"},
    {"file_exists", "File exists"},
    {"process_count_gt", "Process count is greater than"},
};

// Ids for the "ha_action" field; a new step starts with "toggle".
const std::vector<VocabEntry> HA_SERVICE_ACTIONS = {
    {"toggle", "Toggle"},         {"turn_on", "Turn On"},
    {"turn_off", "Turn Off"},     {"trigger", "Run Automation"},
    {"auto_off", "Disable Automation"}, {"scene", "Activate Scene"},
};

// Ids for the "action" field, which the runner passes to _simulate_media_key(). They are not
// interchangeable with the Spotify ids: the next track is "next" here and "next_track" there.
const std::vector<VocabEntry> MEDIA_KEY_ACTIONS = {
    {"play_pause", "Play / Pause"}, {"next", "Next Track"},  {"prev", "Previous Track"},
    {"vol_up", "Volume Up"},        {"vol_down", "Volume Down"}, {"mute", "Mute Toggle"},
};

// The text is both the stored value and what is shown, so there are no separate labels. "GET" is
// also the starting value of a new step and MacroStep's fallback for an absent method.
const std::vector<QString> HTTP_METHODS = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"};

// Ids for the "discord_action" field. DISCORD_ACTION_GROUPS holds the same ids arranged under
// headings, so an action added to one belongs in the other too.
const std::vector<VocabEntry> DISCORD_MACRO_ACTIONS = {
    {"toggle_mute", "Toggle Mute"},
    {"toggle_deafen", "Toggle Deafen"},
    {"toggle_noise", "Toggle Noise Suppression"},
    {"toggle_echo", "Toggle Echo Cancellation"},
    {"toggle_agc", "Toggle Auto Gain Control"},
    {"join_channel", "Join Voice Channel"},
    {"leave_channel", "Leave Voice Channel"},
    {"switch_text", "Switch Text Channel"},
    {"set_activity", "Set Rich Presence"},
    {"push_to_talk", "Push to Talk"},
    {"push_to_mute", "Push to Mute"},
    {"toggle_screenshare", "Toggle Screenshare"},
    {"toggle_camera", "Toggle Camera"},
};

// Labels may be shorter than in the flat list, since the heading gives the context: "toggle_noise"
// is "Noise Suppression" here and "Toggle Noise Suppression" there. Match entries by id, not by
// label.
const std::vector<VocabGroup> DISCORD_ACTION_GROUPS = {
    {"Voice",
     {{"toggle_mute", "Toggle Mute"},
      {"toggle_deafen", "Toggle Deafen"},
      {"push_to_talk", "Push to Talk"},
      {"push_to_mute", "Push to Mute"}}},
    {"Audio Processing",
     {{"toggle_noise", "Noise Suppression"},
      {"toggle_echo", "Echo Cancellation"},
      {"toggle_agc", "Auto Gain Control"}}},
    {"Channels",
     {{"join_channel", "Join Voice Channel"},
      {"leave_channel", "Leave Voice Channel"},
      {"switch_text", "Switch Text Channel"}}},
    {"Other",
     {{"set_activity", "Set Rich Presence"},
      {"toggle_screenshare", "Toggle Screenshare"},
      {"toggle_camera", "Toggle Camera"}}},
};

// Ids for the "obs_action" field, the same set as in OBS_ACTION_GROUPS; the two have to be
// extended together.
const std::vector<VocabEntry> OBS_MACRO_ACTIONS = {
    {"switch_scene", "Switch Scene"},
    {"toggle_record", "Toggle Recording"},
    {"start_record", "Start Recording"},
    {"stop_record", "Stop Recording"},
    {"pause_record", "Pause Recording"},
    {"resume_record", "Resume Recording"},
    {"toggle_stream", "Toggle Streaming"},
    {"start_stream", "Start Streaming"},
    {"stop_stream", "Stop Streaming"},
    {"toggle_source_mute", "Toggle Source Mute"},
    {"mute_source", "Mute Source"},
    {"unmute_source", "Unmute Source"},
    {"set_volume", "Set Volume"},
    {"toggle_virtual_cam", "Toggle Virtual Cam"},
    {"toggle_replay", "Toggle Replay Buffer"},
    {"save_replay", "Save Replay"},
    {"studio_mode", "Toggle Studio Mode"},
    {"studio_transition", "Studio Transition"},
    {"screenshot", "Screenshot"},
    {"source_visibility", "Toggle Source Visibility"},
    {"toggle_filter", "Toggle Filter"},
    {"switch_collection", "Switch Scene Collection"},
    {"switch_profile", "Switch Profile"},
    {"set_transition", "Set Transition"},
};

// The order here is by heading and differs from the flat list, so a position in one says nothing
// about the other. Labels can differ as well, as with "switch_collection".
const std::vector<VocabGroup> OBS_ACTION_GROUPS = {
    {"Scenes",
     {{"switch_scene", "Switch Scene"},
      {"source_visibility", "Toggle Source Visibility"},
      {"switch_collection", "Switch Collection"}}},
    {"Recording",
     {{"toggle_record", "Toggle Recording"},
      {"start_record", "Start Recording"},
      {"stop_record", "Stop Recording"},
      {"pause_record", "Pause Recording"},
      {"resume_record", "Resume Recording"},
      {"screenshot", "Screenshot"}}},
    {"Streaming",
     {{"toggle_stream", "Toggle Streaming"},
      {"start_stream", "Start Streaming"},
      {"stop_stream", "Stop Streaming"},
      {"studio_mode", "Toggle Studio Mode"},
      {"studio_transition", "Studio Transition"},
      {"set_transition", "Set Transition"}}},
    {"Audio",
     {{"toggle_source_mute", "Toggle Source Mute"},
      {"mute_source", "Mute Source"},
      {"unmute_source", "Unmute Source"},
      {"set_volume", "Set Volume"}}},
    {"Other",
     {{"toggle_virtual_cam", "Toggle Virtual Cam"},
      {"toggle_replay", "Toggle Replay Buffer"},
      {"save_replay", "Save Replay"},
      {"toggle_filter", "Toggle Filter"},
      {"switch_profile", "Switch Profile"}}},
};

// Ids for the "spotify_action" field. "set_volume" is an OBS id too; the two are told apart by the
// step's type and field, and each has its own volume field.
const std::vector<VocabEntry> SPOTIFY_MACRO_ACTIONS = {
    {"play_pause", "Play / Pause"},     {"next_track", "Next Track"},
    {"prev_track", "Previous Track"},   {"save_track", "Heart / Save Track"},
    {"toggle_shuffle", "Toggle Shuffle"}, {"cycle_repeat", "Cycle Repeat"},
    {"set_volume", "Set Volume"},
};

const std::vector<VocabGroup> SPOTIFY_ACTION_GROUPS = {
    {"Playback",
     {{"play_pause", "Play / Pause"}, {"next_track", "Next Track"}, {"prev_track", "Previous Track"}}},
    {"Other",
     {{"save_track", "Heart / Save Track"},
      {"toggle_shuffle", "Toggle Shuffle"},
      {"cycle_repeat", "Cycle Repeat"},
      {"set_volume", "Set Volume"},
      {"transfer_playback", "Transfer Playback"}}},
};

// Icon and short label for a step, separate from MACRO_STEP_TYPES: "keyboard" is "Shortcut" here
// and "Keyboard" there. A type without a row, such as "play_sound" or a plugin's, gets null from
// _builtin_step_icon().
const std::vector<BuiltinStepIcon> _BUILTIN_STEP_ICONS = {
    {"keyboard", "SYM:KEYBOARD", "Shortcut"},
    {"type_text", "SYM:KEYBOARD", "Type Text"},
    {"open_app", "SYM:DIRECTORY", "Open App"},
    {"open_url", "SYM:WIFI", "Open URL"},
    {"run_command", "SYM:KEYBOARD", "Command"},
    {"api_call", "SYM:WIFI", "API Call"},
    {"mouse_click", "SYM:KEYBOARD", "Click"},
    {"delay", "SYM:PAUSE", "Delay"},
    {"media_key", "SYM:AUDIO", "Media"},
    {"ha_service", "SYM:HOME", "Home"},
    {"discord", "discord", "Discord"},
    {"obs", "obs_studio", "OBS"},
    {"spotify", "spotify", "Spotify"},
    {"condition", "SYM:SHUFFLE", "Condition"},
};

// Works on a copy, so the built-in table stays as it is. Built-in types come first and plugin
// types after them; the registry is asked on each call, so the result can change between calls.
std::vector<MacroStepTypeInfo> _all_macro_step_types() {
  std::vector<MacroStepTypeInfo> out = MACRO_STEP_TYPES;
  for (auto& t : PluginRegistry::instance().all_macro_step_types()) out.push_back(std::move(t));
  return out;
}

// A new step has its type, the starting fields of that type and a delay of 0. "delay" gives type
// "delay", duration_ms 500 and delay_after_ms 0. An unknown type that is not a plugin's gets only
// the type and the delay.
Json _new_macro_step(const QString& type) {
  // Built once, on the first call, and only copied from afterwards. The OBS and Spotify volumes
  // are stored as text, which MacroStep reads as numbers. "channel_name" has no field in MacroStep
  // and is found only in its `raw`.
  static const std::map<QString, Json> fields = {
      {"keyboard", {{"keys", Json::array()}, {"hold_ms", 0}}},
      {"type_text", {{"text", ""}, {"interval_ms", 50}}},
      {"open_app", {{"path", ""}, {"args", ""}}},
      {"open_url", {{"url", ""}}},
      {"run_command", {{"command", ""}}},
      {"api_call", {{"method", "GET"}, {"url", ""}, {"headers", ""}, {"body", ""}, {"timeout", 10}}},
      {"mouse_click", {{"x", 0}, {"y", 0}, {"button", "left"}, {"hold_ms", 0}}},
      {"delay", {{"duration_ms", 500}}},
      {"media_key", {{"action", "play_pause"}}},
      {"play_sound", {{"path", ""}}},
      {"ha_service", {{"ha_action", "toggle"}, {"entity", ""}}},
      {"discord",
       {{"discord_action", "toggle_mute"}, {"channel_id", ""}, {"channel_name", ""}, {"activity_name", ""},
        {"activity_details", ""}, {"activity_state", ""}, {"screenshare_keys", Json::array()},
        {"camera_keys", Json::array()}}},
      {"obs",
       {{"obs_action", "switch_scene"}, {"obs_scene", ""}, {"obs_source", ""}, {"obs_filter", ""},
        {"obs_collection", ""}, {"obs_profile", ""}, {"obs_transition", ""}, {"obs_screenshot_path", ""},
        {"obs_volume_db", "0"}}},
      {"spotify", {{"spotify_action", "play_pause"}, {"spotify_volume", "50"}, {"spotify_device_id", ""}}},
      {"condition",
       {{"condition", "app_running"}, {"value", ""}, {"value2", ""}, {"negate", false}, {"skip_count", 1}}},
  };
  Json step = {{"type", to_std(type)}};
  auto it = fields.find(type);
  if (it != fields.end()) {
    for (auto f = it->second.begin(); f != it->second.end(); ++f) step[f.key()] = f.value();
  } else if (type.startsWith(QStringLiteral("plugin:"))) {
    // 7 is the length of "plugin:", so "plugin:lights" gives the id "lights" and, below, the field
    // "lights_action". The registry is asked with the whole type, prefix included.
    const QString plugin_id = type.mid(7);
    if (PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type)) {
      try {
        const Json defaults = plugin->get_macro_step_defaults();
        if (defaults.is_object()) {
          for (auto f = defaults.begin(); f != defaults.end(); ++f) {
            // A plugin's defaults cannot replace the type, by which the runner later finds the
            // plugin.
            if (f.key() != "type") step[f.key()] = f.value();
          }
        }
      } catch (...) {
        // A failing hook leaves the step with its action field only.
      }
    }
    // Written after the defaults, so a default under this key is replaced by empty text. The field
    // is added even when no plugin was found.
    step[to_std(plugin_id + QStringLiteral("_action"))] = "";
  }
  // Set last, so it also overrides a delay among a plugin's defaults.
  step["delay_after_ms"] = 0;
  return step;
}

// The result points into the constant table: the caller must not free it, and has to handle null
// for a type without a row.
const BuiltinStepIcon* _builtin_step_icon(const QString& type) {
  for (const auto& row : _BUILTIN_STEP_ICONS) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

}  // namespace ostrel
