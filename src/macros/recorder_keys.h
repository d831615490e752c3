#pragma once
// Key names of the macro recorder: what a global keyboard listener reports, turned into the
// single key names of the KeyCombo vocabulary that a recorded timeline holds.
#include <QString>

#include <cstdint>
#include <optional>

namespace ostrel {

// One key event as a global listener sees it, independent of the platform.
struct ListenerKey {
  enum class Kind { Character, Special, Unknown };
  Kind kind = Kind::Unknown;
  // Character: the text the key produced (may be empty or a control character) and, where the
  // platform has one, its virtual-key code.
  QString text;
  int vk = 0;
  // Special: the platform-free id of the key ("ctrl_l", "alt_gr", "cmd_r", "page_up", "f13",
  // "media_play_pause", ...).
  QString special;

  static ListenerKey character(const QString& text, int vk = 0) {
    ListenerKey k;
    k.kind = Kind::Character;
    k.text = text;
    k.vk = vk;
    return k;
  }
  static ListenerKey special_key(const QString& id) {
    ListenerKey k;
    k.kind = Kind::Special;
    k.special = id;
    return k;
  }
};

// The recorded name of a key: a printable character as typed, a letter or digit by its
// virtual key, a special key by the recorder's table; nothing for any other key. Never throws.
std::optional<QString> _listener_key_name(const ListenerKey& key);

// A Windows low-level keyboard event (virtual key and the text the active layout gives for it
// with the current modifiers) as a listener key.
ListenerKey _win_listener_key(int vk, const QString& text);

// The X11 key symbol of a key event as a listener key (Linux listener; the symbol numbers are
// the X11 protocol's and need no X library).
ListenerKey _x11_listener_key(uint32_t keysym);

}  // namespace ostrel
