#pragma once
// The per-platform primitives beneath input simulation (input_platform_linux.cpp,
// input_platform_win.cpp, input_platform_mac.cpp). Internal to the macros area.
#include "macros/key_names.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace ostrel::input_platform {

// A resolved key: a virtual key and scan code on Windows, a key symbol in the X11 session.
struct Key {
  uint32_t code = 0;
  uint32_t flags = 0;
};

// False where input simulation does nothing at all (macOS).
bool active();
// Whether a key combination holds its wait even when no key resolved (Linux does).
bool combo_waits_without_keys();
// The key for a name, or nothing.
std::optional<Key> resolve(const QString& name);
void key_event(const Key& key, bool down);
// Types one character; false when it was skipped in a way that also skips the pause.
bool type_char(char32_t ch);
void mouse_click(int x, int y, MouseButton button, int hold_ms);
void mouse_move_abs(int x, int y);
void mouse_move_rel(int dx, int dy);
void mouse_button(MouseButton button, bool down);
void media_key(const QString& action);
// Starts the clip; the path exists.
void play_sound(const QString& path);

}  // namespace ostrel::input_platform
