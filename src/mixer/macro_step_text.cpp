/*
 * Turns a macro step into the one line of text the builder's list shows. _describe_step parses the
 * JSON into a MacroStep and picks the wording by its type, handing Discord, OBS and plugin steps
 * to helpers of their own. Some values are read from the raw JSON instead, with a default for when
 * they are missing. Action ids become labels through _vocab_label, using tables that join the flat
 * and the grouped vocabularies. Incomplete steps still get a text, such as "Not set", so a
 * half-edited macro can be listed.
 */
#include "mixer/macro_step_text.h"

#include "core/log.h"
#include "core/plugin_registry.h"
#include "core/whole_characters.h"
#include "macros/macro_step.h"

#include <algorithm>
#include <cstdio>

namespace ostrel {

// Leaves the rest of the word as it is ("pageUp" gives "PageUp"), unlike _combo_text, which puts
// it in small letters.
QString _capitalised(const QString& word) {
  if (word.isEmpty()) return word;
  return word.left(1).toUpper() + word.mid(1);
}

QString _one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return QString::fromLatin1(buf);
}

namespace {

// The text after the last path separator of either kind: a macro written on Windows keeps
// its backslashes.
QString file_name_part(const QString& path) {
  // With no separator both searches give -1, so mid(0) returns the whole text.
  // "C:\Sounds\horn.wav" gives "horn.wav", and a path that ends in a separator gives an empty
  // name.
  const int cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

QString at(const MacroStep& s) { return QStringLiteral("(%1, %2)").arg(s.x).arg(s.y); }

QString button_name(const MacroStep& s) { return _capitalised(s.button); }

// The flat list comes first and keeps its order and labels; a grouped entry is added only if its
// id is not there yet. The check runs over out as it grows, so an id found in two groups is added
// once: flat {a, b} with groups {b, c} and {c, d} gives a, b, c, d.
std::vector<VocabEntry> with_grouped(const std::vector<VocabEntry>& flat, const std::vector<VocabGroup>& groups) {
  std::vector<VocabEntry> out = flat;
  for (const auto& g : groups) {
    for (const auto& e : g.entries) {
      bool known = false;
      for (const auto& f : out) known = known || f.id == e.id;
      if (!known) out.push_back(e);
    }
  }
  return out;
}

QString labelled(const QString& label, const QString& value) {
  return label + QStringLiteral(": ") + (value.isEmpty() ? QStringLiteral("Not set") : value);
}

QString describe_discord(const MacroStep& s) {
  const QString label = _vocab_label(_discord_step_labels(), s.discord_action);
  const QString& a = s.discord_action;
  if (a == QLatin1String("join_channel") || a == QLatin1String("switch_text")) {
    const QString name = json_text(s.raw, "channel_name");
    // The stored channel name is preferred, as it says more to a reader; without one the id is
    // shown, and without either "Not set".
    return labelled(label, name.isEmpty() ? s.channel_id : name);
  }
  if (a == QLatin1String("set_activity")) return labelled(label, s.activity_name);
  // An empty key list joins to an empty string, which labelled shows as "Not set".
  if (a == QLatin1String("toggle_screenshare")) return labelled(label, _combo_text(s.screenshare_keys));
  if (a == QLatin1String("toggle_camera")) return labelled(label, _combo_text(s.camera_keys));
  // The other actions need no target, so the label is enough. An id the vocabulary lacks comes
  // back from _vocab_label as itself.
  return label;
}

QString describe_obs(const MacroStep& s) {
  const QString label = _vocab_label(_obs_step_labels(), s.obs_action);
  const QString& a = s.obs_action;
  if (a == QLatin1String("switch_scene")) return labelled(label, s.obs_scene);
  if (a == QLatin1String("toggle_source_mute") || a == QLatin1String("mute_source") ||
      a == QLatin1String("unmute_source"))
    return labelled(label, s.obs_source);
  if (a == QLatin1String("set_volume")) {
    // An action that needs several parts reads "Not set" as a whole when a checked one is missing,
    // so no line appears with a gap in it. A missing volume is no such gap: it shows as 0 dB.
    if (s.obs_source.isEmpty()) return labelled(label, QString());
    return QStringLiteral("%1: %2 (%3 dB)").arg(label, s.obs_source, json_text(s.raw, "obs_volume_db", QStringLiteral("0")));
  }
  if (a == QLatin1String("source_visibility")) {
    if (s.obs_source.isEmpty() || s.obs_scene.isEmpty()) return labelled(label, QString());
    return QStringLiteral("%1: %2 in %3").arg(label, s.obs_source, s.obs_scene);
  }
  if (a == QLatin1String("toggle_filter")) {
    if (s.obs_filter.isEmpty() || s.obs_source.isEmpty()) return labelled(label, QString());
    return QStringLiteral("%1: %2 on %3").arg(label, s.obs_filter, s.obs_source);
  }
  if (a == QLatin1String("switch_collection")) return labelled(label, s.obs_collection);
  if (a == QLatin1String("switch_profile")) return labelled(label, s.obs_profile);
  if (a == QLatin1String("set_transition")) return labelled(label, s.obs_transition);
  if (a == QLatin1String("screenshot"))
    return label + QStringLiteral(": ") + (s.obs_scene.isEmpty() ? QStringLiteral("Current scene") : s.obs_scene);
  return label;
}

// Falls back in steps: the plugin's own description, then its name, then a fixed text. Both calls
// run plugin code that may throw, and an exception from either is caught here so that one plugin
// cannot break the whole list.
QString describe_plugin(const Json& step, const QString& type) {
  PluginPtr plugin = PluginRegistry::instance().get_macro_plugin(type);
  if (!plugin) return QStringLiteral("Unknown plugin");
  QString text;
  try {
    text = plugin->describe_macro_step(step);
  } catch (...) {
    try {
      text = plugin->plugin_name();
    } catch (...) {
      text = QStringLiteral("Unknown plugin");
    }
  }
  return text;
}

}  // namespace

// An empty list gives an empty string, which the callers replace with their own text for "no
// keys".
QString _combo_text(const QStringList& keys) {
  QStringList words;
  for (const QString& k : keys) words << (k.isEmpty() ? k : k.left(1).toUpper() + k.mid(1).toLower());
  return words.join(QStringLiteral(" + "));
}

// The first match wins. Returning the id when there is none keeps a step with an unfamiliar action
// recognisable.
QString _vocab_label(const std::vector<VocabEntry>& vocab, const QString& id) {
  for (const auto& e : vocab) {
    if (e.id == id) return e.label;
  }
  return id;
}

const std::vector<VocabEntry>& _discord_step_labels() {
  // Built once, on the first call, and kept for the rest of the run, so the returned reference
  // stays valid. Waiting for the first call also avoids relying on the order in which the files'
  // global tables are set up.
  static const std::vector<VocabEntry> v = with_grouped(DISCORD_MACRO_ACTIONS, DISCORD_ACTION_GROUPS);
  return v;
}

const std::vector<VocabEntry>& _obs_step_labels() {
  static const std::vector<VocabEntry> v = with_grouped(OBS_MACRO_ACTIONS, OBS_ACTION_GROUPS);
  return v;
}

const std::vector<VocabEntry>& _spotify_step_labels() {
  static const std::vector<VocabEntry> v = with_grouped(SPOTIFY_MACRO_ACTIONS, SPOTIFY_ACTION_GROUPS);
  return v;
}

QString _describe_step(const Json& step) {
  const MacroStep s(step);
  const QString& t = s.type;
  if (t == QLatin1String("keyboard")) {
    QString text = s.keys.isEmpty() ? QStringLiteral("Not set") : _combo_text(s.keys);
    // Added whether or not there are keys: ctrl and s held for 500 ms read "Ctrl + S (hold
    // 500ms)".
    if (s.hold_ms > 0) text += QStringLiteral(" (hold %1ms)").arg(s.hold_ms);
    return text;
  }
  if (t == QLatin1String("type_text")) {
    if (s.text.isEmpty()) return QStringLiteral("Empty");
    // A text of exactly 30 code points is shown whole; from 31 on it is cut to 30 and gets the
    // dots. Counting code points and not QChars keeps the cut from splitting a surrogate pair.
    const QString shown = _code_point_count(s.text) > 30 ? _first_code_points(s.text, 30) + QStringLiteral("...") : s.text;
    return QLatin1Char('"') + shown + QLatin1Char('"');
  }
  if (t == QLatin1String("open_app") || t == QLatin1String("play_sound"))
    return s.path.isEmpty() ? QStringLiteral("Not set") : file_name_part(s.path);
  if (t == QLatin1String("open_url"))
    return json_member(step, "url") ? _first_code_points(s.url, 40) : QStringLiteral("Not set");
  if (t == QLatin1String("run_command"))
    return json_member(step, "command") ? _first_code_points(s.command, 40) : QStringLiteral("Not set");
  if (t == QLatin1String("delay")) return json_text(step, "duration_ms", QStringLiteral("0")) + QStringLiteral(" ms");
  if (t == QLatin1String("api_call")) {
    const QString method = s.method.isEmpty() ? QStringLiteral("GET") : s.method;
    return method + QStringLiteral("  ") + (s.url.isEmpty() ? QStringLiteral("Not set") : _first_code_points(s.url, 30));
  }
  if (t == QLatin1String("mouse_click")) {
    // A hold time above 0 changes the wording: 500 ms with the left button reads "Left hold 500ms
    // at (10, 20)", and without it "Left click at (10, 20)".
    if (s.hold_ms > 0) return QStringLiteral("%1 hold %2ms at %3").arg(button_name(s)).arg(s.hold_ms).arg(at(s));
    return QStringLiteral("%1 click at %2").arg(button_name(s), at(s));
  }
  if (t == QLatin1String("key_down") || t == QLatin1String("key_up")) {
    return (t == QLatin1String("key_down") ? QStringLiteral("Press ") : QStringLiteral("Release ")) +
           (s.keys.isEmpty() ? QStringLiteral("?") : _combo_text(s.keys));
  }
  if (t == QLatin1String("mouse_down")) return QStringLiteral("%1 press at %2").arg(button_name(s), at(s));
  if (t == QLatin1String("mouse_up")) return QStringLiteral("%1 release at %2").arg(button_name(s), at(s));
  if (t == QLatin1String("mouse_move")) return QStringLiteral("Move to %1").arg(at(s));
  if (t == QLatin1String("raw_replay")) {
    const double seconds = s.duration_ms.value_or(0.0) / 1000.0;
    // A timeline that is not an array counts as no events. 1500 ms with 12 events reads "Recording
    // (1.5s, 12 events)".
    const int events = s.timeline.is_array() ? static_cast<int>(s.timeline.size()) : 0;
    return QStringLiteral("Recording (%1s, %2 events)").arg(_one_decimal(seconds)).arg(events);
  }
  if (t == QLatin1String("media_key")) return _vocab_label(MEDIA_KEY_ACTIONS, s.action);
  if (t == QLatin1String("ha_service")) {
    // A step without an action is described as a toggle, and that default goes through the same
    // label lookup as a stored one.
    const QString action = s.ha_action.isEmpty() ? QStringLiteral("toggle") : s.ha_action;
    return labelled(_vocab_label(HA_SERVICE_ACTIONS, action), s.entity);
  }
  if (t == QLatin1String("discord")) return describe_discord(s);
  if (t == QLatin1String("obs")) return describe_obs(s);
  if (t == QLatin1String("spotify")) {
    const QString label = _vocab_label(_spotify_step_labels(), s.spotify_action);
    if (s.spotify_action == QLatin1String("set_volume"))
      return QStringLiteral("%1: %2%").arg(label, json_text(step, "spotify_volume", QStringLiteral("50")));
    return label;
  }
  // The whole type, prefix included, is the key for the registry lookup.
  if (t.startsWith(QLatin1String("plugin:"))) return describe_plugin(step, t);
  if (t == QLatin1String("condition")) {
    QString text = QStringLiteral("If ");
    if (s.negate) text += QStringLiteral("NOT ");
    text += _vocab_label(CONDITION_TYPES, s.condition);
    if (!s.value.isEmpty()) text += QStringLiteral(": ") + s.value;
    text += QStringLiteral(" \u2014 else ");
    // A skip count of 0 means the macro stops when the condition fails; 2 reads "else skip 2".
    text += s.skip_count == 0 ? QStringLiteral("stop") : QStringLiteral("skip %1").arg(s.skip_count);
    return text;
  }
  return QStringLiteral("Unknown");
}

// The platform is chosen at compile time; the two texts differ only in the shell command they
// suggest.
QString _command_step_note() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Runs the program directly, without a shell: no pipes, redirects or variables. "
                        "For those, run cmd /c \"...\" yourself.");
#else
  return QStringLiteral("Runs the program directly, without a shell: no pipes, redirects or variables. "
                        "For those, run sh -c '...' yourself.");
#endif
}

}  // namespace ostrel
