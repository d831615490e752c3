/*
 * Moves profiles between profiles.json, the live slider and macro stores, and the view. Loading
 * fills the working copy _records and makes sure it holds a Default record; applying a record
 * writes its values to the stores and then shows them through _view. In the other direction, a
 * delayed autosave gathers the live state and puts it into the record named by
 * _active_profile_name. A pending autosave has to run before a switch changes the stores or that
 * name, otherwise one profile's changes would land in another. The flag _applying_profile keeps
 * the switch's own writes from scheduling a save.
 */
#include "mixer/profile_store.h"

#include "audio/slider_audio_defaults.h"
#include "core/atomic_file.h"
#include "core/file_config.h"
#include "core/held_files.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "device/device_text.h"
#include "macros/macro_defaults.h"
#include "mixer/slider_channels.h"

#include <QDir>
#include <QSettings>

#include <set>

namespace ostrel {

namespace {

Json read_profiles_file(const QString& path) { return _read_profiles_file(path); }

}  // namespace

ProfileStore::ProfileStore(QSettings* settings, QObject* parent) : QObject(parent), _settings(settings) {
  // Once after a burst of changes.
  _autosave_timer.setSingleShot(true);
  // Each start() begins the wait again, so the save comes 500 ms after the last change, not after
  // the first.
  _autosave_timer.setInterval(500);
  connect(&_autosave_timer, &QTimer::timeout, this, [this] {
    run_contained([this] { _do_autosave_active_profile(); }, QStringLiteral("profile autosave"));
  });
}

QString ProfileStore::_profiles_file() const { return QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")); }

// An array in linked_apps wins even when it is empty: a record with an empty linked_apps and a
// filled linked_app has no links. The single linked_app counts when there is no such array.
QStringList ProfileStore::_get_linked_apps(const Json& profile) {
  if (!profile.is_object()) return {};
  if (profile.contains("linked_apps") && profile["linked_apps"].is_array()) {
    QStringList out;
    for (const auto& e : profile["linked_apps"]) out << json_to_qstring(e);
    return out;
  }
  const QString single = json_text(profile, "linked_app");
  if (!single.isEmpty()) return {single};
  return {};
}

QString ProfileStore::list_text(const Json& record) {
  QString text = json_text(record, "name", QStringLiteral("Untitled"));
  const QStringList apps = _get_linked_apps(record);
  if (!apps.isEmpty()) text += QStringLiteral("  (") + apps.join(QStringLiteral(", ")) + QLatin1Char(')');
  return text;
}

// Requires the name member to exist, so a record without one does not match an empty name.
bool ProfileStore::is_named(const Json& record, const QString& name) {
  return record.is_object() && record.contains("name") && json_text(record, "name") == name;
}

// The match is case-sensitive and needs a record without linked apps. A Default that is linked to
// an app does not count, and loading then adds a plain one beside it.
bool ProfileStore::is_default_record(const Json& record) {
  return json_text(record, "name") == QLatin1String("Default") && _get_linked_apps(record).isEmpty();
}

void ProfileStore::_load_profiles() {
  QDir().mkpath(CONFIG_DIR());
  const QString path = _profiles_file();
  // A file that is not an array is moved aside by the read, so it is never overwritten below;
  // one that cannot be opened is held as it is (the window says so) and only the working copy
  // gets the Default record.
  ConfigFileRead how = ConfigFileRead::Read;
  std::size_t left_out = 0;
  std::vector<Json> records = _validated_profiles(_read_profiles_file(path, &how, &left_out));
  // A file of more profiles than are read was copied aside whole by the read: it is written
  // back with what was read, so that every later read of it is short.
  bool rewrite = left_out > 0;
  bool has_default = false;
  for (const auto& r : records) {
    if (r.contains("name") && r["name"].is_string() && is_default_record(r)) has_default = true;
  }
  if (!has_default) {
    Json def = Json::object();
    def["name"] = "Default";
    def["sliders"] = Json::array();
    def["macros"] = Json::array();
    // A full list written elsewhere has no room for it: its last profile makes room, and the
    // whole file is kept aside first, so the next read keeps every profile written here.
    if (records.size() >= kMaxProfiles && how == ConfigFileRead::Read && !_is_held_file(path)) {
      // Counts the records that must go so that Default fits. With exactly kMaxProfiles records
      // this is 1, and the resize below drops the last; the number reported adds those the read
      // had already left out.
      const std::size_t over = records.size() + 1 - kMaxProfiles;
      _keep_overlong_file_aside(path, kMaxProfiles - 1, left_out + over, "profiles");
      records.resize(kMaxProfiles - 1);
    }
    records.insert(records.begin(), def);
    rewrite = true;
  }
  // An unreadable or held file is left untouched, because writing here would replace contents that
  // were never read.
  if (rewrite && how != ConfigFileRead::Unreadable && !_is_held_file(path)) {
    try {
      _write_profiles_file(path, Json(records));
    } catch (const std::exception& e) {
      qWarning("profiles.json could not be written: %s", e.what());
    }
  }
  // The working copy is replaced and announced even if the write failed, so the list has its
  // Default record either way.
  _records = std::move(records);
  emit records_changed();
}

// Produces one entry per channel in the form _apply_profile reads back. Without a view the channel
// count is unknown and the array stays empty.
Json ProfileStore::_build_slider_profile_data() const {
  Json out = Json::array();
  if (!_view) return out;
  const auto modes = PluginRegistry::instance().all_slider_modes();
  const std::vector<std::string> keys = _sl_cfg().keys();
  for (int i = 0; i < _view->_channel_count(); ++i) {
    Json e = Json::object();
    e["label"] = _view->_channel_label(i).toStdString();
    e["value"] = _view->_channel_value(i);
    e["mode"] = _slider_mode(i).toStdString();
    Json apps = Json::array();
    for (const QString& a : _load_app_list(i)) apps.push_back(a.toStdString());
    e["app"] = apps;
    e["sys_target"] = _sl_get(_slider_key("sys_target", i), Json(""));
    e["device_id"] = _sl_get(_slider_key("dev_device_id", i), Json(""));
    e["midi_port"] = _sl_get(_slider_key("midi_port", i), Json(""));
    e["midi_ch"] = _sl_get(_slider_key("midi_ch", i), Json(0));
    // The default is the channel's own index, so channels that were never set up get different
    // numbers.
    e["midi_cc"] = _sl_get(_slider_key("midi_cc", i), Json(i));
    e["ha_entity"] = _sl_get(_slider_key("ha_entity", i), Json(""));
    e["ha_control"] = _sl_get(_slider_key("ha_control", i), Json("brightness"));
    e["discord_user"] = _sl_get(_slider_key("discord_user", i), Json(""));
    e["color"] = _sl_get(_slider_key("ch_color", i), Json(""));
    e["icon"] = _sl_get(_slider_key("ch_icon", i), Json(""));
    Json plugin_data = Json::object();
    std::set<QString> seen;
    for (const auto& [mode_id, name] : modes) {
      (void)name;
      auto plugin = PluginRegistry::instance().get_slider_plugin(mode_id);
      if (!plugin) continue;
      QString pid;
      if (!run_contained([&] { pid = plugin->plugin_id(); }, QStringLiteral("plugin id")) || pid.isEmpty()) continue;
      // Several modes can lead to the same plugin id; its keys are gathered once per channel.
      if (!seen.insert(pid).second) continue;
      const std::string prefix = "plugin_" + pid.toStdString() + "_";
      const std::string suffix = "_" + std::to_string(i);
      Json obj = Json::object();
      for (const auto& k : keys) {
        // For plugin id foo and channel 3, plugin_foo_host_3 gives the middle part host. The
        // length check demands at least one character between prefix and suffix: plugin_foo_3 has
        // 12 characters, fewer than 11 + 2, and is skipped. It also keeps the subtraction below
        // from wrapping. Since the suffix includes the underscore, channel 1 does not pick up keys
        // ending in _11.
        if (k.size() <= prefix.size() + suffix.size()) continue;
        if (k.compare(0, prefix.size(), prefix) != 0) continue;
        if (k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        const std::string middle = k.substr(prefix.size(), k.size() - prefix.size() - suffix.size());
        obj[middle] = _sl_get(k, Json());
      }
      if (!obj.empty()) plugin_data[pid.toStdString()] = obj;
    }
    if (!plugin_data.empty()) e["plugin_data"] = plugin_data;
    out.push_back(e);
  }
  return out;
}

void ProfileStore::apply_profile_at(int row) {
  if (row < 0 || row >= static_cast<int>(_records.size())) return;
  // A copy: the apply may reload the working copy underneath it.
  const Json record = _records[row];
  _apply_profile(record);
}

namespace {
QString write_failure_reason(const std::exception& e) {
  const auto* fe = dynamic_cast<const FileWriteError*>(&e);
  return fe ? fe->reason() : QString::fromUtf8(e.what());
}
}  // namespace

// Switches to a record in a fixed order: ask the view, save the old profile, write each channel,
// write the macros, then change the active name and tell the view and the device. A failed store
// write does not stop the switch; the first reason is kept in _apply_failure. An empty or
// non-object record does nothing beyond clearing that reason.
void ProfileStore::_apply_profile(const Json& requested) {
  _apply_failure.clear();
  if (!requested.is_object() || requested.empty()) return;
  // Another switch can be requested while the view is still answering. It is parked instead of
  // nested, and a later request replaces an earlier one.
  if (_switch_asking) {
    _deferred_switch = requested;
    return;
  }
  Json record = requested;
  if (_view) {
    bool go = false;
    {
      _switch_asking = true;
      // Clears the flag even if the view's answer throws; left set, it would park every later
      // switch and apply none.
      struct Asking {
        bool& flag;
        ~Asking() { flag = false; }
      } asking{_switch_asking};
      go = _view->_before_profile_switch(json_text(record, "name"));
    }
    // Taken out before the answer is checked, so a refusal also discards the parked request and it
    // cannot surface at a later switch.
    std::optional<Json> later = std::move(_deferred_switch);
    _deferred_switch.reset();
    if (!go) {
      // The deck may show the profile it asked for: it is given the active one back.
      _view->_resync_device();
      return;
    }
    // The parked request replaces the original and is not asked about again.
    if (later) record = std::move(*later);
  }
  // The active profile's last changes go into its own record before another takes over.
  flush_autosave();
  _applying_profile = true;
  // Cleared on every way out: a flag left set by a failed apply would stop every autosave.
  struct ApplyingFlag {
    bool& flag;
    ~ApplyingFlag() { flag = false; }
  } applying{_applying_profile};

  const int channels = _view ? _view->_channel_count() : 0;
  const Json sliders = record.contains("sliders") && record["sliders"].is_array() ? record["sliders"] : Json::array();
  for (int i = 0; i < static_cast<int>(sliders.size()) && i < channels; ++i) {
    const Json& entry = sliders[i];
    if (!entry.is_object()) continue;
    // A mode that is missing, not a string, or known neither as built in nor as a plugin falls
    // back to TAB_APPS, so a profile naming an absent plugin still applies.
    QString mode = TAB_APPS;
    if (entry.contains("mode") && entry["mode"].is_string()) {
      const QString m = QString::fromStdString(entry["mode"].get<std::string>());
      if (_is_builtin_slider_mode(m) || PluginRegistry::instance().get_slider_plugin(m)) mode = m;
    }
    const QString label = json_text(entry, "label", _view->_channel_label(i));
    const int value = json_int(entry, "value", _view->_channel_value(i));

    Json updates = Json::object();
    updates[_slider_key("ch_mode", i)] = mode.toStdString();
    updates[_slider_key("ch_label", i)] = label.toStdString();
    updates[_slider_key("ch_color", i)] = entry.contains("color") && !entry["color"].is_null() ? entry["color"] : Json("");
    updates[_slider_key("ch_icon", i)] = entry.contains("icon") && !entry["icon"].is_null() ? entry["icon"] : Json("");
    for (const auto& mk : CHANNEL_MODE_KEYS) {
      // A field the entry lacks is not set here, which leaves its old key to be found as stale
      // below and removed.
      if (entry.contains(mk.entry_field)) updates[_slider_key(mk.store_key, i)] = entry[mk.entry_field];
    }
    if (entry.contains("plugin_data") && entry["plugin_data"].is_object()) {
      for (auto it = entry["plugin_data"].begin(); it != entry["plugin_data"].end(); ++it) {
        if (!it.value().is_object()) continue;
        for (auto kv = it.value().begin(); kv != it.value().end(); ++kv) {
          // Reverses the key split in _build_slider_profile_data: plugin foo, key host and channel
          // 3 become plugin_foo_host_3 again.
          updates["plugin_" + it.key() + "_" + kv.key() + "_" + std::to_string(i)] = kv.value();
        }
      }
    }

    // Keys of the old binding that the profile does not set again.
    std::vector<std::string> stale;
    const std::string suffix = "_" + std::to_string(i);
    for (const auto& k : _sl_cfg().keys()) {
      // Keys about to be written are passed over. Of the rest, this channel's mode keys and the
      // keys of all plugins ending in its suffix are removed, so settings from the previous
      // profile do not mix with the new ones.
      if (updates.contains(k)) continue;
      bool mode_key = false;
      for (const auto& mk : CHANNEL_MODE_KEYS) mode_key = mode_key || k == _slider_key(mk.store_key, i);
      const bool plugin_key = k.rfind("plugin_", 0) == 0 && k.size() > suffix.size() &&
                              k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0;
      if (mode_key || plugin_key) stale.push_back(k);
    }
    try {
      _sl_delete_many(stale);
    } catch (const std::exception& e) {
      qWarning("Slider store write failed while applying a profile: %s", e.what());
      if (_apply_failure.isEmpty()) _apply_failure = write_failure_reason(e);
    }
    // Has its own try block, so the new values are still attempted when the removal failed.
    try {
      _sl_set_many(updates);
    } catch (const std::exception& e) {
      qWarning("Slider store write failed while applying a profile: %s", e.what());
      if (_apply_failure.isEmpty()) _apply_failure = write_failure_reason(e);
    }

    _view->_show_channel(i, label, _color_for_slider(i, mode), value);
  }

  if (_view) _view->_show_first_macro_page();

  const Json macros = record.contains("macros") && record["macros"].is_array() ? record["macros"] : Json::array();
  Json mac_updates = Json::object();
  // At most 24 slots are applied. A profile with 6 macros yields updates for slots 0 to 5 and none
  // for the others.
  for (int g = 0; g < static_cast<int>(macros.size()) && g < 24; ++g) {
    const Json& m = macros[g];
    // A missing or null field, or an entry that is not an object, gives the default, so a damaged
    // entry becomes an empty slot with the action none.
    const auto field = [&](const char* key, const char* def) {
      return m.is_object() && m.contains(key) && !m[key].is_null() ? m[key] : Json(def);
    };
    const std::string n = std::to_string(g);
    mac_updates["mac_label_" + n] = field("label", "");
    mac_updates["mac_action_" + n] = field("action", "none");
    mac_updates["mac_color_" + n] = field("color", "");
    mac_updates["mac_icon_" + n] = field("icon", "");
  }
  // All slots go out in one call, and the view redraws them after the attempt. With no macros in
  // the record, neither happens.
  if (!mac_updates.empty()) {
    try {
      _mac_set_many(mac_updates);
    } catch (const std::exception& e) {
      qWarning("Macro store write failed while applying a profile: %s", e.what());
      if (_apply_failure.isEmpty()) _apply_failure = write_failure_reason(e);
    }
    if (_view) {
      for (int g = 0; g < static_cast<int>(macros.size()) && g < 24; ++g) _view->_show_slot(g);
    }
  }

  _active_profile_name = json_text(record, "name");
  // Lowered before the view is called, so changes it reports from here on can schedule an
  // autosave, by now under the new name. An empty name keeps autosave off.
  _applying_profile = false;
  if (_view) _view->_active_profile_changed(_active_profile_name);

  const QString overlay = _settings ? _settings->value(QStringLiteral("profile_overlay_enabled"), QStringLiteral("true")).toString()
                                    : QStringLiteral("true");
  if (overlay == QLatin1String("true") && _view) {
    bool ok = false;
    int ms = _settings ? _settings->value(QStringLiteral("profile_overlay_duration"), 2000).toInt(&ok) : 2000;
    // A stored duration that is not a number makes toInt return 0 with ok false; the default
    // replaces it.
    if (_settings && !ok) ms = 2000;
    _view->_show_switch_overlay(_active_profile_name, ms);
  }

  if (_view) _view->_resync_device();
}

// Searches a fresh read of the file, not _records. Exact names are tried across the whole list
// first, so a profile whose deck form merely looks the same cannot win over the true match.
void ProfileStore::on_pc_profile_select(const QString& name) {
  const Json raw = read_profiles_file(_profiles_file());
  if (raw.is_null()) return;
  const std::vector<Json> profiles = _validated_profiles(raw);
  for (const auto& r : profiles) {
    if (r.contains("name") && r["name"].is_string() && QString::fromStdString(r["name"].get<std::string>()) == name) {
      _apply_profile(r);
      return;
    }
  }
  // The deck names a profile as its list showed it, with a comma or line break turned into a
  // blank and the outer blanks lost with the line's framing.
  const QString wanted = name.trimmed();
  // Just the first kDeckProfileNames records are compared, and of several with the same listed
  // form the first one is applied.
  for (size_t k = 0; k < profiles.size() && k < size_t(kDeckProfileNames); ++k) {
    const QString listed = _deck_profile_name(json_text(profiles[k], "name", QStringLiteral("Untitled")));
    if (listed.trimmed() == wanted) {
      _apply_profile(profiles[k]);
      return;
    }
  }
}

void ProfileStore::apply_default_profile() {
  for (int row = 0; row < static_cast<int>(_records.size()); ++row) {
    if (is_default_record(_records[row])) {
      apply_profile_at(row);
      return;
    }
  }
}

// Tells whether a macro outside the active profile has this action. Stored actions are trimmed
// before comparing but the argument is not, so it must come without outer blanks.
bool ProfileStore::other_profile_uses(const QString& action) const {
  ConfigFileRead how = ConfigFileRead::Read;
  const Json raw = _read_profiles_file(_profiles_file(), &how);
  // A file that cannot be opened may well hold such a profile.
  if (how == ConfigFileRead::Unreadable) return true;
  if (raw.is_null()) return false;
  // Without an active profile nothing is to be skipped, so every record counts. Otherwise one
  // record is passed over, and a second of the same name is still searched.
  bool active_seen = _active_profile_name.isEmpty();
  for (const auto& r : _validated_profiles(raw)) {
    // The autosave rewrites the first record of the active name only.
    if (!active_seen && is_named(r, _active_profile_name)) {
      active_seen = true;
      continue;
    }
    if (!r.contains("macros") || !r["macros"].is_array()) continue;
    for (const auto& m : r["macros"]) {
      if (json_text(m, "action").trimmed() == action) return true;
    }
  }
  return false;
}

// Runs a waiting save at once and does nothing when none is pending. The timer is stopped first so
// that the same save does not run a second time.
void ProfileStore::flush_autosave() {
  if (!_autosave_timer.isActive()) return;
  _autosave_timer.stop();
  run_contained([this] { _do_autosave_active_profile(); }, QStringLiteral("profile autosave"));
}

void ProfileStore::_schedule_autosave() {
  // Changes made during a switch are dropped here, not postponed: they come from the profile being
  // applied and are already in its record.
  if (_applying_profile || _active_profile_name.isEmpty()) return;
  _autosave_timer.start();
}

// Saves by reading the file again and replacing just the sliders and macros of one record, so its
// name, its links and the other records stay as the file has them.
void ProfileStore::_do_autosave_active_profile() {
  const QString name = _active_profile_name;
  if (name.isEmpty()) return;
  const Json sliders = _build_slider_profile_data();
  const Json macros = _collect_macro_data();
  const QString path = _profiles_file();
  const Json raw = read_profiles_file(path);
  if (raw.is_null()) return;
  std::vector<Json> records = _validated_profiles(raw);
  bool found = false;
  for (auto& r : records) {
    if (is_named(r, name)) {
      r["sliders"] = sliders;
      r["macros"] = macros;
      found = true;
      break;
    }
  }
  // A profile no longer in the file is not created again by a late save.
  if (!found) return;
  try {
    _write_profiles_file(path, Json(records));
  } catch (const std::exception& e) {
    qWarning("Profile autosave failed: %s", e.what());
    // While this is set, write_panel_records does not note the file's write as given up after a
    // failure of its own.
    _autosave_unsaved = true;
    return;
  }
  _autosave_unsaved = false;
  // The working copy follows, so a later apply from the list takes the saved state.
  for (auto& r : _records) {
    if (is_named(r, name)) {
      r["sliders"] = sliders;
      r["macros"] = macros;
      break;
    }
  }
  emit autosaved(name);
}

}  // namespace ostrel
