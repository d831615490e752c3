// macOS: input simulation does nothing.
#include "macros/input_platform.h"

namespace ostrel::input_platform {

// Since this is false, the callers in input_simulation.cpp return before they reach the other
// functions here, whose empty bodies only give those calls something to link to.
bool active() { return false; }
bool combo_waits_without_keys() { return false; }
std::optional<Key> resolve(const QString&) { return std::nullopt; }
void key_event(const Key&, bool) {}
bool type_char(char32_t) { return false; }
void mouse_click(int, int, MouseButton, int) {}
void mouse_move_abs(int, int) {}
void mouse_move_rel(int, int) {}
void mouse_button(MouseButton, bool) {}
void media_key(const QString&) {}
void play_sound(const QString&) {}

}  // namespace ostrel::input_platform
