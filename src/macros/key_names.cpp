/*
 * Translates the key, media action and button names used in macros into codes the platform layers
 * can send, without calling any system input function. Windows keys go from name to virtual key
 * through _vk_from_table and then to event flags through _sc_flags; X11 keys come out of
 * _linux_key as a description that does not depend on the layout. The sound part builds MCI
 * commands around a small ring of aliases, whose atomic counter is the only state that changes.
 */
#include "macros/key_names.h"

#include <atomic>

namespace ostrel {

// Names must be stored in lower case, because the lookup lower-cases its input. Several names may
// share a code: "+" and "=" are both 0xBB, one physical key, so "+" does not imply Shift.
const std::map<QString, int> _VK_MAP = {
    {"ctrl", 0x11},     {"shift", 0x10},     {"alt", 0x12},      {"win", 0x5B},
    {"enter", 0x0D},    {"return", 0x0D},    {"tab", 0x09},      {"escape", 0x1B},
    {"esc", 0x1B},      {"space", 0x20},     {"backspace", 0x08}, {"delete", 0x2E},
    {"insert", 0x2D},   {"home", 0x24},      {"end", 0x23},      {"pageup", 0x21},
    {"pagedown", 0x22}, {"up", 0x26},        {"down", 0x28},     {"left", 0x25},
    {"right", 0x27},    {"f1", 0x70},        {"f2", 0x71},       {"f3", 0x72},
    {"f4", 0x73},       {"f5", 0x74},        {"f6", 0x75},       {"f7", 0x76},
    {"f8", 0x77},       {"f9", 0x78},        {"f10", 0x79},      {"f11", 0x7A},
    {"f12", 0x7B},      {"printscreen", 0x2C}, {"scrolllock", 0x91}, {"pause", 0x13},
    {"numlock", 0x90},  {"capslock", 0x14},  {"-", 0xBD},        {"+", 0xBB},
    {"=", 0xBB},        {"[", 0xDB},         {"]", 0xDD},        {";", 0xBA},
    {"'", 0xDE},        {",", 0xBC},         {".", 0xBE},        {"/", 0xBF},
    {"\\", 0xDC},       {"`", 0xC0},
};

// Decimal virtual keys whose scan code needs the extended flag. Left arrow is 37 (0x25): without
// the flag its scan code would mean 4 on the numeric keypad.
const std::set<int> _EXTENDED_VKS = {33, 34, 35, 36, 37, 38, 39, 40, 44, 45, 46, 91, 92, 93, 111, 144, 163, 165};

std::optional<int> _vk_from_table(const QString& name) {
  const QString lower = name.toLower();
  auto it = _VK_MAP.find(lower);
  if (it != _VK_MAP.end()) return it->second;
  if (lower.size() == 1) {
    const ushort c = lower.at(0).unicode();
    // Virtual keys of letters equal their upper-case ASCII codes: 'c' gives 99 - 97 + 65 = 67.
    // Digits equal their own ASCII codes.
    if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<int>(c);
  }
  return std::nullopt;
}

uint32_t _sc_flags(int vk) {
  uint32_t flags = _KEYEVENTF_SC;
  // The left arrow gets 8 | 1 = 9, the letter A just 8.
  if (_EXTENDED_VKS.count(vk)) flags |= _KEYEVENTF_EXTENDED;
  return flags;
}

std::optional<int> _media_key_vk(const QString& action) {
  static const std::map<QString, int> codes = {
      {"play_pause", 0xB3}, {"next", 0xB0}, {"prev", 0xB1}, {"vol_up", 0xAF}, {"vol_down", 0xAE}, {"mute", 0xAD},
  };
  // Unlike key names, the action is matched exactly, case included.
  auto it = codes.find(action);
  if (it == codes.end()) return std::nullopt;
  return it->second;
}

MouseButton _mouse_button(const QString& text) {
  if (text.contains(QStringLiteral("right"))) return MouseButton::Right;
  if (text.contains(QStringLiteral("middle"))) return MouseButton::Middle;
  // Empty or unknown text ends here too; the timeline replay relies on this for button events that
  // carry no button name.
  return MouseButton::Left;
}

std::optional<LinuxKey> _linux_key(const QString& name) {
  static const std::map<QString, QString> named = {
      {"ctrl", "Control_L"},   {"control", "Control_L"}, {"lctrl", "Control_L"},  {"rctrl", "Control_R"},
      {"shift", "Shift_L"},    {"lshift", "Shift_L"},    {"rshift", "Shift_R"},   {"alt", "Alt_L"},
      {"lalt", "Alt_L"},       {"ralt", "ISO_Level3_Shift"}, {"altgr", "ISO_Level3_Shift"},
      {"win", "Super_L"},      {"super", "Super_L"},     {"cmd", "Super_L"},      {"meta", "Super_L"},
      {"enter", "Return"},     {"return", "Return"},     {"tab", "Tab"},          {"escape", "Escape"},
      {"esc", "Escape"},       {"space", "space"},       {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"del", "Delete"},       {"insert", "Insert"},     {"home", "Home"},        {"end", "End"},
      {"pageup", "Prior"},     {"pagedown", "Next"},     {"up", "Up"},            {"down", "Down"},
      {"left", "Left"},        {"right", "Right"},       {"printscreen", "Print"}, {"scrolllock", "Scroll_Lock"},
      {"pause", "Pause"},      {"numlock", "Num_Lock"},  {"capslock", "Caps_Lock"},
  };
  const QString lower = name.toLower();
  auto it = named.find(lower);
  if (it != named.end()) {
    LinuxKey k;
    k.kind = LinuxKey::Kind::Named;
    k.named = it->second;
    return k;
  }
  // At least two characters are required, so that a plain "f" falls through to the character case
  // below.
  if (lower.size() >= 2 && lower.at(0) == QLatin1Char('f')) {
    bool digits = true;
    // isDigit also accepts digits of other scripts, hence the ASCII test. A name such as "fn"
    // fails here and then matches nothing below.
    for (int i = 1; i < lower.size(); ++i) digits = digits && lower.at(i).isDigit() && lower.at(i).unicode() < 128;
    if (digits) {
      bool ok = false;
      const int n = lower.mid(1).toInt(&ok);
      // The session knows F1 to F35.
      if (!ok || n < 1 || n > 35) return std::nullopt;
      LinuxKey k;
      k.kind = LinuxKey::Kind::Function;
      k.function = n;
      return k;
    }
  }
  // Counted in whole code points, so a character stored as a surrogate pair still counts as one.
  const QVector<uint> ucs = lower.toUcs4();
  if (ucs.size() == 1) {
    LinuxKey k;
    k.kind = LinuxKey::Kind::Char;
    k.ch = static_cast<char32_t>(ucs.front());
    return k;
  }
  return std::nullopt;
}

int _next_sfx_alias() {
  static std::atomic<int> counter{0};
  int cur = counter.load();
  int next;
  // When another thread moves the counter first, the failed exchange reloads cur and next is
  // computed anew, so no step is taken twice. After 7 comes (7 + 1) % 8 = 0.
  do {
    next = (cur + 1) % 8;
  } while (!counter.compare_exchange_weak(cur, next));
  return next;
}

QStringList _mci_play_commands(const QString& path) {
  const QString alias = QStringLiteral("ostrelsfx%1").arg(_next_sfx_alias());
  // The caller must send these in list order. The quotes keep a path with spaces together as one
  // argument.
  return {QStringLiteral("close ") + alias,
          QStringLiteral("open \"") + path + QStringLiteral("\" alias ") + alias,
          QStringLiteral("play ") + alias + QStringLiteral(" from 0")};
}

}  // namespace ostrel
