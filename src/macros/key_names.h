#pragma once
// The platform-free half of input simulation: key names to Windows virtual keys and to the
// X11 session's keys, media-key codes, mouse button names and the sound-clip alias counter.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace ostrel {

extern const std::map<QString, int> _VK_MAP;
extern const std::set<int> _EXTENDED_VKS;

inline constexpr uint32_t _INPUT_KEYBOARD = 1;
inline constexpr uint32_t _KEYEVENTF_EXTENDED = 1;
inline constexpr uint32_t _KEYEVENTF_KEYUP = 2;
inline constexpr uint32_t _KEYEVENTF_SC = 8;

// Steps of the name-to-virtual-key lookup that need no keyboard layout: the table, a single
// letter (its upper-case code) and a single digit.
std::optional<int> _vk_from_table(const QString& name);
// Scan-code flag, plus the extended flag for the keys that carry it.
uint32_t _sc_flags(int vk);
// Virtual key of a media-key action, or nothing for an unknown action.
std::optional<int> _media_key_vk(const QString& action);

enum class MouseButton { Left, Right, Middle };
// "right" when the text contains right, else "middle" when it contains middle, else left.
MouseButton _mouse_button(const QString& text);

// A key of the X11 session by what it means, independent of the keyboard layout.
struct LinuxKey {
  enum class Kind { Named, Function, Char };
  Kind kind = Kind::Named;
  QString named;      // Kind::Named: one of the names of the table ("Control_L", "Super_L", ...)
  int function = 0;   // Kind::Function: F<number>
  char32_t ch = 0;    // Kind::Char: the character
};
// The X11 key for a key name (lower-cased first), or nothing.
std::optional<LinuxKey> _linux_key(const QString& name);

// Next MCI alias number: 1, 2, ... 7, 0, 1 ... (thread-safe).
int _next_sfx_alias();

// The three MCI command strings of one clip (close, open, play) under the next alias; the
// ninth clip in a row reuses, and so cuts off, the first clip's alias.
QStringList _mci_play_commands(const QString& path);

// The player command for a sound clip: the first of paplay, aplay, ffplay that `find` locates
// (an absolute path, or empty when missing), with its arguments; empty program when none.
struct SoundPlayerCommand {
  QString program;
  QStringList args;
};
template <class Finder>
SoundPlayerCommand _sound_player_command(const QString& path, Finder find) {
  for (const char* name : {"paplay", "aplay", "ffplay"}) {
    const QString exe = find(QString::fromLatin1(name));
    if (exe.isEmpty()) continue;
    if (QString::fromLatin1(name) == QStringLiteral("ffplay")) {
      return {exe, {QStringLiteral("-nodisp"), QStringLiteral("-autoexit"), QStringLiteral("-loglevel"),
                    QStringLiteral("quiet"), path}};
    }
    return {exe, {path}};
  }
  return {};
}

}  // namespace ostrel
