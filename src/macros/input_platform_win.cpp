// Windows: keys as scan-code events through SendInput (so programs reading raw keyboard
// input see real key presses), typed text through the active keyboard layout, mouse through
// SetCursorPos and mouse_event, sound clips through MCI.
#include "macros/input_platform.h"
#include "macros/input_simulation.h"

#include <QDebug>
#include <QtGlobal>

#include <windows.h>
#include <mmsystem.h>

namespace ostrel::input_platform {

namespace {

// The extra-information field of every submitted record points to this one 32-bit zero.
ULONG g_extra_info = 0;

// Submits one keyboard record. wVk stays 0 because the key is identified by wScan, which holds
// only while flags carry the scan-code flag; resolve puts it there through _sc_flags.
void send_key_input(WORD scancode, DWORD flags) {
  INPUT in{};
  in.type = _INPUT_KEYBOARD;
  in.ki.wVk = 0;
  in.ki.wScan = scancode;
  in.ki.dwFlags = flags;
  in.ki.time = 0;
  in.ki.dwExtraInfo = reinterpret_cast<ULONG_PTR>(&g_extra_info);
  SendInput(1, &in, sizeof(INPUT));
}

// The fixed table comes first, so its names mean the same key on every layout; other single
// characters go to the active layout.
std::optional<int> get_vk(const QString& name) {
  if (auto vk = _vk_from_table(name)) return vk;
  const QString lower = name.toLower();
  if (lower.size() == 1) {
    const SHORT r = VkKeyScanW(static_cast<WCHAR>(lower.at(0).unicode()));
    // The low byte is the virtual key; the high byte, the modifiers the layout needs, is dropped.
    // On a US layout "!" scans as 0x0131 and gives 0x31, the 1 key without Shift.
    if (r != -1) return static_cast<int>(r & 0xFF);
  }
  return std::nullopt;
}

UINT vk_to_scancode(int vk) { return MapVirtualKeyW(static_cast<UINT>(vk), 0); }

void mouse_flags(MouseButton b, DWORD& down, DWORD& up) {
  switch (b) {
    case MouseButton::Right: down = 8; up = 16; return;
    case MouseButton::Middle: down = 32; up = 64; return;
    case MouseButton::Left: break;
  }
  // Left leaves the switch by break and lands here, so down and up are set for any button.
  down = 2;
  up = 4;
}

}  // namespace

bool active() { return true; }
bool combo_waits_without_keys() { return false; }

std::optional<Key> resolve(const QString& name) {
  const auto vk = get_vk(name);
  if (!vk) return std::nullopt;
  const UINT sc = vk_to_scancode(*vk);
  // MapVirtualKeyW returns 0 when the key has no scan code. Such a key counts as unresolved, and
  // resolve_all then leaves it out.
  if (sc == 0) return std::nullopt;
  return Key{sc, _sc_flags(*vk)};
}

void key_event(const Key& key, bool down) {
  send_key_input(static_cast<WORD>(key.code), key.flags | (down ? 0 : _KEYEVENTF_KEYUP));
}

bool type_char(char32_t ch) {
  // VkKeyScanW takes a single UTF-16 unit, so characters above 0xFFFF are turned down before the
  // cast would cut them short.
  if (ch > 0xFFFF) return false;
  const SHORT r = VkKeyScanW(static_cast<WCHAR>(ch));
  if (r == -1) return false;  // the layout cannot produce it: no pause either
  const BYTE vk = static_cast<BYTE>(r & 0xFF);
  const BYTE mods = static_cast<BYTE>((r >> 8) & 0xFF);
  // The high byte of r holds the modifiers: 1 Shift, 2 Ctrl, 4 Alt. An AltGr character scans with
  // 6, so Ctrl and Alt go down around it. They are released in reverse order after the key.
  if (mods & 2) keybd_event(17, 0, 0, 0);
  if (mods & 4) keybd_event(18, 0, 0, 0);
  if (mods & 1) keybd_event(16, 0, 0, 0);
  keybd_event(vk, 0, 0, 0);
  keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  if (mods & 1) keybd_event(16, 0, KEYEVENTF_KEYUP, 0);
  if (mods & 4) keybd_event(18, 0, KEYEVENTF_KEYUP, 0);
  if (mods & 2) keybd_event(17, 0, KEYEVENTF_KEYUP, 0);
  return true;
}

void mouse_move_abs(int x, int y) { SetCursorPos(x, y); }

void mouse_move_rel(int dx, int dy) {
  INPUT in{};
  in.type = 0;  // mouse
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.dwFlags = 1;  // relative move
  in.mi.dwExtraInfo = reinterpret_cast<ULONG_PTR>(&g_extra_info);
  SendInput(1, &in, sizeof(INPUT));
}

void mouse_button(MouseButton button, bool down) {
  DWORD d = 0, u = 0;
  mouse_flags(button, d, u);
  mouse_event(down ? d : u, 0, 0, 0, 0);
}

void mouse_click(int x, int y, MouseButton button, int hold_ms) {
  SetCursorPos(x, y);
  // The pause lies between the move and the press, so the pointer has arrived before the button
  // goes down.
  _sleep_ms(20);
  mouse_button(button, true);
  if (hold_ms > 0) _sleep_ms(hold_ms);
  mouse_button(button, false);
}

void media_key(const QString& action) {
  const auto vk = _media_key_vk(action);
  if (!vk) return;
  keybd_event(static_cast<BYTE>(*vk), 0, 0, 0);
  // Flag 2 is key-up; without it the media key would stay pressed.
  keybd_event(static_cast<BYTE>(*vk), 0, 2, 0);
}

void play_sound(const QString& path) {
  try {
    // The order matters: close frees an alias still held by an earlier clip, because open fails on
    // an alias in use. On an alias not yet open the close fails, which does no harm.
    for (const QString& command : _mci_play_commands(path)) {
      const std::wstring w = command.toStdWString();
      mciSendStringW(w.c_str(), nullptr, 0, nullptr);  // results are not looked at
    }
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("play_sound failed: %1").arg(QString::fromUtf8(e.what()));
  }
}

}  // namespace ostrel::input_platform
