/*
 * Turns the key names, texts, clicks and recorded timelines of macro steps into calls on the
 * platform layer. The input functions do nothing when ip::active() is false; otherwise key names
 * pass through ip::resolve and button names through _mouse_button before events are sent. Fixed
 * pauses go through _sleep_ms, which hands the wait to the current run's RunStop if there is one.
 * The timeline replay does its own timing and keeps a HeldInput, so that a stop in the middle can
 * release what is still pressed.
 */
#include "macros/input_simulation.h"
#include "core/json.h"
#include "core/wait_limits.h"

#include "macros/input_platform.h"
#include "macros/run_stop.h"

#include <QDebug>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace ostrel {

namespace ip = input_platform;

// Entries that are not strings are skipped and the order is kept, since it becomes the press
// order: ["ctrl", 5, "c"] gives ctrl, c.
QStringList _key_combo_from_json(const Json& keys) {
  QStringList out;
  if (!keys.is_array()) return out;
  for (const auto& k : keys) {
    if (k.is_string()) out.append(QString::fromStdString(k.get<std::string>()));
  }
  return out;
}

void _sleep_ms(double ms) {
  ms = _clamp_wait_ms(ms);
  if (ms <= 0) return;
  // Within a run the wait belongs to its RunStop; a plain thread sleep here would not notice a
  // stop. Threads without a run use the ordinary sleep below.
  if (RunStop* stop = _current_run_stop()) {
    stop->sleep_ms(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
}

namespace {

// Names the platform cannot resolve are dropped without a message, so the rest of a combo is still
// pressed.
std::vector<ip::Key> resolve_all(const QStringList& keys) {
  std::vector<ip::Key> out;
  for (const QString& name : keys) {
    if (auto k = ip::resolve(name)) out.push_back(*k);
  }
  return out;
}

}  // namespace

void _simulate_key_combo(const QStringList& keys, int hold_ms) {
  if (!ip::active()) return;
  const std::vector<ip::Key> resolved = resolve_all(keys);
  // With nothing to press the hold time is skipped too, unless the platform asks for the wait to
  // be kept.
  if (resolved.empty() && !ip::combo_waits_without_keys()) return;
  for (const auto& k : resolved) ip::key_event(k, true);
  // The hold is at least 20 ms: the default 0 becomes 20, while 50 stays 50.
  _sleep_ms(std::max(hold_ms, 20));
  // Released in reverse, so modifiers listed first come up last: ctrl, c goes ctrl down, c down, c
  // up, ctrl up.
  for (auto it = resolved.rbegin(); it != resolved.rend(); ++it) ip::key_event(*it, false);
}

// The keys stay down after the return and nothing here remembers them; a later _key_up with the
// same names has to release them.
void _key_down(const QStringList& keys) {
  if (!ip::active()) return;
  for (const auto& k : resolve_all(keys)) ip::key_event(k, true);
}

void _key_up(const QStringList& keys) {
  if (!ip::active()) return;
  for (const auto& k : resolve_all(keys)) ip::key_event(k, false);
}

void _type_text_chars(const QString& text, int interval_ms) {
  if (!ip::active()) return;
  // toUcs4 joins surrogate pairs, so a character outside the 16-bit range is one step and not two
  // halves.
  for (uint ch : text.toUcs4()) {
    if (_run_stopped()) return;  // the application is quitting: the rest is not typed
    if (!ip::type_char(static_cast<char32_t>(ch))) continue;
    if (interval_ms > 0) _sleep_ms(interval_ms);
  }
}

void _simulate_mouse_click(int x, int y, const QString& button, int hold_ms) {
  if (!ip::active()) return;
  ip::mouse_click(x, y, _mouse_button(button), hold_ms);
}

void _mouse_down(int x, int y, const QString& button) {
  if (!ip::active()) return;
  ip::mouse_move_abs(x, y);
  _sleep_ms(10);
  ip::mouse_button(_mouse_button(button), true);
}

void _mouse_up(int x, int y, const QString& button) {
  if (!ip::active()) return;
  ip::mouse_move_abs(x, y);
  ip::mouse_button(_mouse_button(button), false);
}

namespace {

// What a replay holds down, so that a replay cut short releases it again.
struct HeldInput {
  std::vector<ip::Key> keys;
  std::vector<MouseButton> buttons;

  void key(const ip::Key& k, bool down) {
    // A key is the same only if code and flags both match, because keys can share a scan code and
    // differ in the extended flag. A repeated press is stored once, so one release clears it.
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const ip::Key& h) { return h.code == k.code && h.flags == k.flags; });
    if (down && it == keys.end()) keys.push_back(k);
    if (!down && it != keys.end()) keys.erase(it);
  }
  void button(MouseButton b, bool down) {
    auto it = std::find(buttons.begin(), buttons.end(), b);
    if (down && it == buttons.end()) buttons.push_back(b);
    if (!down && it != buttons.end()) buttons.erase(it);
  }
  void release_all() {
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) ip::key_event(*it, false);
    for (MouseButton b : buttons) ip::mouse_button(b, false);
    keys.clear();
    buttons.clear();
  }
};

// An event is an array of time, kind and arguments: the key name at 2 for kd and ku, the button at
// 4 for md and mu, the offsets at 2 and 3 for mm. The caller must have checked that at least two
// elements exist. Other kinds are ignored.
void perform_timeline_event(const Json& ev, HeldInput& held) {
  const QString kind = json_string_value(ev[1]);
  if (kind == QStringLiteral("kd") || kind == QStringLiteral("ku")) {
    if (ev.size() < 3) return;
    if (auto k = ip::resolve(json_string_value(ev[2]))) {
      const bool down = kind == QStringLiteral("kd");
      ip::key_event(*k, down);
      held.key(*k, down);
    }
  } else if (kind == QStringLiteral("md") || kind == QStringLiteral("mu")) {
    // Pressed where the pointer is now: the recorded point is not used.
    const QString button = ev.size() >= 5 ? json_string_value(ev[4]) : QString();
    const bool down = kind == QStringLiteral("md");
    ip::mouse_button(_mouse_button(button), down);
    held.button(_mouse_button(button), down);
  } else if (kind == QStringLiteral("mm")) {
    if (ev.size() < 4) return;
    ip::mouse_move_rel(json_to_int(ev[2], 0), json_to_int(ev[3], 0));
  }
}

}  // namespace

// Times are milliseconds relative to the first usable event: events at 5000 and 5030 play at 0 and
// 30.
void _replay_raw_timeline(const Json& timeline) {
  if (!timeline.is_array() || timeline.empty() || !ip::active()) return;
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  double base = 0;
  bool have_base = false;
  HeldInput held;
  for (const auto& ev : timeline) {
    if (!ev.is_array() || ev.size() < 2) continue;
    const double t = json_to_number(ev[0], JsonNumber::Number).value_or(0.0);
    if (!have_base) {
      base = t;
      have_base = true;
    }
    // Each target is measured from the one start time, so small delays do not add up; an event
    // already overdue is performed at once.
    const double target = t - base;
    for (;;) {
      const double elapsed = std::chrono::duration<double, std::milli>(clock::now() - start).count();
      const double remaining = target - elapsed;
      if (remaining <= 0) break;
      if (_run_stopped()) {
        // The application is quitting: nothing is left pressed behind it.
        held.release_all();
        return;
      }
      if (remaining > 2) {
        // Short sleeps keep the stop check above running about every millisecond, even across a
        // long gap between events.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }  // within the last 2 ms: spin
    }
    perform_timeline_event(ev, held);
  }
}

void _play_sound(const QString& path) {
  if (path.isEmpty()) return;
  // Tested before ip::active(), so a missing clip is logged even on a platform that plays nothing.
  if (!QFileInfo(path).isFile()) {
    qWarning().noquote() << QStringLiteral("play_sound: file not found: %1").arg(path);
    return;
  }
  if (!ip::active()) return;
  ip::play_sound(path);
}

void _simulate_media_key(const QString& action) {
  if (!ip::active()) return;
  ip::media_key(action);
}

}  // namespace ostrel
