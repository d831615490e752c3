/*
 * Carries out one macro step per call. A service step fetches its client, gives up without one,
 * and maps the step's action name to a client call; unknown names do nothing, and actions that
 * need a scene, source, channel or device are skipped when it is blank. Two Discord actions press
 * keyboard shortcuts instead, through a replaceable function that is the shared state here,
 * guarded by a mutex. The HTTP step checks the method and headers before it sends anything.
 */
#include "macros/service_steps/service_step_executor.h"

#include "core/http_client.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/input_simulation.h"

#include <QUrl>

#include <cmath>
#include <mutex>
#include <optional>

namespace ostrel {

namespace {

std::mutex g_presser_mutex;
std::function<void(const QStringList&)> g_presser;

void press_keys(const QStringList& combo) {
  std::function<void(const QStringList&)> presser;
  {
    std::lock_guard<std::mutex> lock(g_presser_mutex);
    // Copied under the lock and called after it is released, so a slow presser does not block the
    // setter, and one that calls _set_discord_key_presser does not deadlock.
    presser = g_presser;
  }
  if (presser) {
    presser(combo);
  } else {
    _simulate_key_combo(combo, 0);
  }
}

// An HTTP method is a token: letters, digits and a few marks, nothing that could end the
// request line.
bool is_token(const QByteArray& s) {
  if (s.isEmpty()) return false;
  for (char c : s) {
    // Plain ASCII ranges do not depend on the locale, and the bytes of a non-ASCII letter in UTF-8
    // fall outside them.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    QByteArray("!#$%&'*+-.^_`|~").contains(c);
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Passing an empty function brings back the simulated key press, since press_keys falls back to
// it.
void _set_discord_key_presser(std::function<void(const QStringList&)> presser) {
  std::lock_guard<std::mutex> lock(g_presser_mutex);
  g_presser = std::move(presser);
}

void _execute_ha_step(const MacroStep& step) {
  const QString& entity = step.entity;
  if (entity.isEmpty()) return;
  auto client = _get_ha_client();
  if (!client) return;
  const QString& action = step.ha_action;
  // Maps an action to the domain and service to call. "auto_off" calls turn_off in the automation
  // domain, while "turn_off" uses the general homeassistant domain; "scene" means turn_on in the
  // scene domain. An action not in the table ends the loop without a call.
  static const struct {
    const char* action;
    const char* domain;
    const char* service;
  } kMap[] = {{"toggle", "homeassistant", "toggle"}, {"turn_on", "homeassistant", "turn_on"},
              {"turn_off", "homeassistant", "turn_off"}, {"trigger", "automation", "trigger"},
              {"auto_off", "automation", "turn_off"},    {"scene", "scene", "turn_on"}};
  for (const auto& m : kMap) {
    if (action == QLatin1String(m.action)) {
      client->call_service(QString::fromLatin1(m.domain), QString::fromLatin1(m.service), entity);
      return;
    }
  }
}

void _execute_discord_step(const MacroStep& step) {
  auto client = _get_discord_client();
  // This comes before the action is looked at, so the shortcut actions also need a client,
  // although they only press keys.
  if (!client) return;
  const QString& action = step.discord_action;
  const QString& channel = step.channel_id;
  if (action == QLatin1String("toggle_mute")) {
    client->toggle_mute();
  } else if (action == QLatin1String("toggle_deafen")) {
    client->toggle_deafen();
  } else if (action == QLatin1String("toggle_noise")) {
    client->toggle_voice_mode(QStringLiteral("noise_suppression"));
  } else if (action == QLatin1String("toggle_echo")) {
    client->toggle_voice_mode(QStringLiteral("echo_cancellation"));
  } else if (action == QLatin1String("toggle_agc")) {
    client->toggle_voice_mode(QStringLiteral("auto_gain_control"));
  } else if (action == QLatin1String("join_channel")) {
    if (!channel.isEmpty()) client->select_voice_channel(channel);
  } else if (action == QLatin1String("leave_channel")) {
    // Leaving is expressed as selecting no channel. A join step with a blank id is skipped above,
    // so it does not turn into a leave.
    client->select_voice_channel(std::nullopt);
  } else if (action == QLatin1String("switch_text")) {
    if (!channel.isEmpty()) client->select_text_channel(channel);
  } else if (action == QLatin1String("set_activity")) {
    client->set_activity(step.activity_name, step.activity_details,
                         step.activity_state);
  } else if (action == QLatin1String("push_to_talk")) {
    // Only the press half: the microphone stays open until _execute_discord_release mutes it
    // again. push_to_mute is the mirror image.
    client->set_mute(false);
  } else if (action == QLatin1String("push_to_mute")) {
    client->set_mute(true);
  } else if (action == QLatin1String("toggle_screenshare")) {
    press_keys(step.screenshare_keys);
  } else if (action == QLatin1String("toggle_camera")) {
    press_keys(step.camera_keys);
  }
}

void _execute_discord_release(const MacroStep& step) {
  auto client = _get_discord_client();
  if (!client) return;
  const QString& action = step.discord_action;
  if (action == QLatin1String("push_to_talk")) {
    // The release sets a fixed state, not the one before the press: after push-to-talk the user is
    // muted even if they were unmuted when it began. The two branches must stay the opposites of
    // those in _execute_discord_step.
    client->set_mute(true);
  } else if (action == QLatin1String("push_to_mute")) {
    client->set_mute(false);
  }
}

void _execute_obs_step(const MacroStep& step) {
  auto client = _get_obs_client();
  if (!client) return;
  const QString& action = step.obs_action;
  const QString& scene = step.obs_scene;
  const QString& source = step.obs_source;
  const QString& filter = step.obs_filter;
  auto is = [&](const char* a) { return action == QLatin1String(a); };
  if (is("switch_scene")) {
    // Blank names are filtered here and in the branches below, so a half-filled step sends no
    // request.
    if (!scene.isEmpty()) client->set_current_scene(scene);
  } else if (is("toggle_record")) {
    client->toggle_record();
  } else if (is("start_record")) {
    client->start_record();
  } else if (is("stop_record")) {
    client->stop_record();
  } else if (is("pause_record")) {
    client->pause_record();
  } else if (is("resume_record")) {
    client->resume_record();
  } else if (is("toggle_stream")) {
    client->toggle_stream();
  } else if (is("start_stream")) {
    client->start_stream();
  } else if (is("stop_stream")) {
    client->stop_stream();
  } else if (is("toggle_source_mute")) {
    if (!source.isEmpty()) client->toggle_source_mute(source);
  } else if (is("mute_source")) {
    if (!source.isEmpty()) client->set_source_mute(source, true);
  } else if (is("unmute_source")) {
    if (!source.isEmpty()) client->set_source_mute(source, false);
  } else if (is("set_volume")) {
    // The level is passed on in decibels as the step holds it, without a range check here.
    if (!source.isEmpty()) client->set_source_volume(source, step.obs_volume_db);
  } else if (is("toggle_virtual_cam")) {
    client->toggle_virtual_cam();
  } else if (is("toggle_replay")) {
    client->toggle_replay_buffer();
  } else if (is("save_replay")) {
    client->save_replay_buffer();
  } else if (is("studio_mode")) {
    client->toggle_studio_mode();
  } else if (is("studio_transition")) {
    client->trigger_studio_transition();
  } else if (is("screenshot")) {
    if (!scene.isEmpty()) {
      // Sent as a raw request. The scene's name goes in as the source name, since OBS treats a
      // scene as a source. The format is png whatever extension the path has.
      client->request(QStringLiteral("SaveSourceScreenshot"),
                      Json{{"sourceName", to_std(scene)},
                           {"imageFormat", "png"},
                           {"imageFilePath", to_std(step.obs_screenshot_path)}});
    }
  } else if (is("source_visibility")) {
    if (!scene.isEmpty() && !source.isEmpty()) client->toggle_scene_item_visibility(scene, source);
  } else if (is("toggle_filter")) {
    if (!source.isEmpty() && !filter.isEmpty()) client->toggle_filter(source, filter);
  } else if (is("switch_collection")) {
    const QString& v = step.obs_collection;
    if (!v.isEmpty()) client->set_scene_collection(v);
  } else if (is("switch_profile")) {
    const QString& v = step.obs_profile;
    if (!v.isEmpty()) client->set_profile(v);
  } else if (is("set_transition")) {
    const QString& v = step.obs_transition;
    if (!v.isEmpty()) client->set_transition(v);
  }
}

void _execute_spotify_step(const MacroStep& step) {
  // No settings are passed, as in the other service steps; prime handed them over earlier.
  auto client = _get_spotify_client(nullptr);
  if (!client) return;
  const QString& action = step.spotify_action;
  if (action == QLatin1String("play_pause")) {
    client->play_pause();
  } else if (action == QLatin1String("next_track")) {
    client->next_track();
  } else if (action == QLatin1String("prev_track")) {
    client->prev_track();
  } else if (action == QLatin1String("save_track")) {
    client->save_track();
  } else if (action == QLatin1String("toggle_shuffle")) {
    client->toggle_shuffle();
  } else if (action == QLatin1String("cycle_repeat")) {
    client->cycle_repeat();
  } else if (action == QLatin1String("set_volume")) {
    client->set_volume(step.spotify_volume);
  } else if (action == QLatin1String("transfer_playback")) {
    const QString& device = step.spotify_device_id;
    if (!device.isEmpty()) client->transfer_playback(device);
  }
}

void _execute_api_call(const QString& method, const QString& url, const QString& headers_str, const QString& body,
                       double timeout) {
  // The try spans the whole function, so failures while building the request stay inside as well
  // as those while sending it.
  try {
    if (url.isEmpty()) return;
    const QUrl parsed(url);
    const QString scheme = parsed.scheme().toLower();
    // Other schemes, such as file, stop here. A URL without a scheme has an empty one and is
    // refused too.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return;

    HttpRequest req;
    req.method = method.toUpper();
    // Checked after upper-casing, so "get" goes out as GET. An empty method is refused, as it is
    // no token.
    if (!is_token(req.method.toUtf8())) return;
    req.url = url;
    if (!headers_str.isEmpty()) {
      bool ok = false;
      const Json h = json_parse(to_std(headers_str), &ok);
      // There are three outcomes. An object supplies the headers; text that does not parse, or a
      // JSON null, lets the request go on without them; other JSON, such as an array, stops it.
      if (ok && h.is_object()) {
        for (auto it = h.begin(); it != h.end(); ++it) {
          // A header whose value is not text, or whose name or value could break the
          // request, stops the whole request.
          if (!it.value().is_string()) return;
          const QByteArray name = QByteArray::fromStdString(it.key());
          const QByteArray value = QByteArray::fromStdString(it.value().get<std::string>());
          // Names must be tokens, while values only have to be free of these three characters, so
          // spaces are allowed. The return drops the request even when earlier headers were fine.
          if (!is_token(name) || value.contains('\r') || value.contains('\n') || value.contains('\0')) return;
          req.headers.append({name, value});
          // The user's headers (API keys, tokens) belong to the host they named.
          req.sensitive_headers.append(name);
        }
      } else if (ok && !h.is_null()) {
        return;
      }
    }
    // Names are compared in lower case, so "CONTENT-TYPE" from the user also counts.
    bool names_type = false;
    for (const auto& h : req.headers)
      if (h.first.toLower() == "content-type") names_type = true;
    // No type is claimed for the body unless the user's headers name one.
    if (!names_type) req.headers.append({QByteArray("Content-Type"), QByteArray()});
    if (!body.isEmpty()) req.body = body.toUtf8();
    // Zero, negative, NaN and infinite values become 10 seconds, while 2.5 stays 2.5. NaN already
    // fails the first comparison; isfinite is there for infinity.
    req.timeout_s = timeout > 0 && std::isfinite(timeout) ? timeout : 10.0;
    // Connecting gets the same limit as the request, so a short time-out also holds for a host
    // that does not answer.
    req.connect_timeout_s = req.timeout_s;
    req.follow_redirects = true;
    HttpClient http;
    http.request(req);
  } catch (...) {
    // The answer and every failure are ignored.
  }
}

}  // namespace ostrel
