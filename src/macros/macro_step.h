#pragma once
// One macro step read once: its type and every field the runner, the conditions and the
// service steps act on, each with the fallback that applies when the field is absent, null or
// of another type. `raw` keeps the whole step as stored, fields this type does not know
// included, for plugin steps and for whoever hands the step on.
#include "core/json.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace ostrel {

struct MacroStep {
  // Any value decodes; one that is not an object reads as a step with no fields.
  MacroStep(const Json& step = Json::object());  // NOLINT: a stored step converts implicitly

  Json raw;
  QString type;
  // Milliseconds to wait after the step: 0 when absent; nothing when not a number.
  std::optional<double> delay_after_ms;

  // Keyboard, mouse and desktop steps. Numbers may be stored as text or as true/false.
  QStringList keys;  // the text entries of `keys`
  int hold_ms = 0;
  QString text;
  int interval_ms = 50;
  QString path, args, url, command;
  int x = 0, y = 0;
  QString button;      // "left" when absent
  Json timeline;       // as stored; an empty array when absent
  std::optional<double> duration_ms;  // 0 when absent; nothing when not a number
  QString action;      // the media key

  // Condition steps.
  QString condition, value, value2;
  bool negate = false;  // only a stored true negates
  int skip_count = 1;

  // Service steps: text fields read as text (numbers as their JSON text); numbers as numbers
  // or text holding one, never true/false.
  QString entity, ha_action;
  QString discord_action, channel_id, activity_name, activity_details, activity_state;
  QStringList screenshare_keys, camera_keys;
  QString obs_action, obs_scene, obs_source, obs_filter, obs_screenshot_path, obs_collection, obs_profile,
      obs_transition;
  double obs_volume_db = 0.0;  // 0 when not a number
  QString spotify_action, spotify_device_id;
  int spotify_volume = 50;     // a fraction cut toward zero; 50 when not a number or beyond ±2e9
  QString method;              // "GET" only when absent (a stored null is an empty method)
  QString headers, body;
  double timeout = 10.0;       // seconds; 10 when not a number or not positive
};

}  // namespace ostrel
