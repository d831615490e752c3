/*
 * Decodes a stored JSON step into a MacroStep. The constructor reads the fields of all step types
 * whatever this step's type is, so a field that does not belong to it simply gets its fallback.
 * Fields are read independently: one unusable value does not affect the others.
 */
#include "macros/macro_step.h"

#include "macros/input_simulation.h"

#include <cmath>

namespace ostrel {

namespace {

// Runner numbers: `def` when absent or null, nothing when present but not a number.
std::optional<double> runner_number(const Json& step, const char* key, double def) {
  const Json* v = json_member(step, key);
  // Absent and unusable stay distinct: no delay_after_ms gives 0, "250" gives 250 and "soon" gives
  // nothing, which lets a delay step fail instead of waiting 0 ms.
  if (!v || v->is_null()) return def;
  return json_to_number(*v, JsonNumber::TextOrBool);
}

// Always yields an int, so unlike with runner_number() the caller cannot tell that a value was
// unusable.
int runner_int(const Json& step, const char* key, int def) { return json_int(step, key, def, JsonNumber::TextOrBool); }

QStringList key_list(const Json& step, const char* key) {
  const Json* v = json_member(step, key);
  return v ? _key_combo_from_json(*v) : QStringList();
}

}  // namespace

MacroStep::MacroStep(const Json& step) : raw(step) {
  type = json_text(step, "type");
  delay_after_ms = runner_number(step, "delay_after_ms", 0);

  keys = key_list(step, "keys");
  hold_ms = runner_int(step, "hold_ms", 0);
  text = json_text(step, "text");
  interval_ms = runner_int(step, "interval_ms", 50);
  path = json_text(step, "path");
  args = json_text(step, "args");
  url = json_text(step, "url");
  command = json_text(step, "command");
  x = runner_int(step, "x", 0);
  y = runner_int(step, "y", 0);
  button = json_text(step, "button", QStringLiteral("left"));
  const Json* tl = json_member(step, "timeline");
  // Copied as it is; nothing here checks that it is an array.
  timeline = tl ? *tl : Json::array();
  duration_ms = runner_number(step, "duration_ms", 0);
  action = json_text(step, "action");

  condition = json_text(step, "condition");
  value = json_text(step, "value");
  value2 = json_text(step, "value2");
  negate = json_bool(step, "negate");
  skip_count = runner_int(step, "skip_count", 1);

  entity = json_text(step, "entity");
  ha_action = json_text(step, "ha_action");
  discord_action = json_text(step, "discord_action");
  channel_id = json_text(step, "channel_id");
  activity_name = json_text(step, "activity_name");
  activity_details = json_text(step, "activity_details");
  activity_state = json_text(step, "activity_state");
  screenshare_keys = key_list(step, "screenshare_keys");
  camera_keys = key_list(step, "camera_keys");
  obs_action = json_text(step, "obs_action");
  obs_scene = json_text(step, "obs_scene");
  obs_source = json_text(step, "obs_source");
  obs_filter = json_text(step, "obs_filter");
  obs_screenshot_path = json_text(step, "obs_screenshot_path");
  obs_collection = json_text(step, "obs_collection");
  obs_profile = json_text(step, "obs_profile");
  obs_transition = json_text(step, "obs_transition");
  obs_volume_db = json_number(step, "obs_volume_db").value_or(0.0);
  spotify_action = json_text(step, "spotify_action");
  spotify_device_id = json_text(step, "spotify_device_id");
  // The range is tested before the cast, because converting a double that does not fit into int is
  // undefined. NaN fails the test too. 72.9 becomes 72, while 3e9 leaves the default of 50.
  if (const auto v = json_number(step, "spotify_volume"); v && std::fabs(*v) <= 2e9)
    spotify_volume = static_cast<int>(std::trunc(*v));
  const Json* m = json_member(step, "method");
  method = m ? json_to_qstring(*m) : QStringLiteral("GET");
  headers = json_text(step, "headers");
  body = json_text(step, "body");
  // Zero, negative and NaN values fail the comparison and keep the default of 10 seconds.
  if (const auto t = json_number(step, "timeout"); t && *t > 0) timeout = *t;
}

}  // namespace ostrel
