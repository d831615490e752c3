/*
 * Reduces Windows and X11 key events to one ListenerKey form and then to a recorded name. The two
 * platform functions only classify: special keys by table first, then function keys by range, then
 * characters. _listener_key_name decides afterwards what has a name, so left and right modifiers
 * stay distinct until that last step, and a key can be recognised as special yet yield no name, as
 * the menu and media keys do.
 */
#include "macros/recorder_keys.h"

#include <QChar>
#include <QVector>

#include <map>

namespace ostrel {

std::optional<QString> _listener_key_name(const ListenerKey& key) {
  try {
    if (key.kind == ListenerKey::Kind::Character) {
      // Counts code points, not UTF-16 units, so a character stored as a surrogate pair still
      // passes as one.
      const QVector<uint> ucs = key.text.toUcs4();
      if (ucs.size() == 1 && QChar::isPrint(ucs.front())) return key.text;
      // With Ctrl held the text can be a control character, which is not printable, so the virtual
      // key names the key: Ctrl+C has code 67, and 67 - 65 + 'a' is 'c'.
      if (key.vk >= 65 && key.vk <= 90) return QString(QChar(key.vk - 65 + 'a'));
      if (key.vk >= 48 && key.vk <= 57) return QString(QChar(key.vk));
      return std::nullopt;
    }
    if (key.kind != ListenerKey::Kind::Special) return std::nullopt;
    // Sided and plain modifiers fold into one name here. Ids without a row, such as "f13" or
    // "menu", end as nullopt.
    static const std::map<QString, QString> table = {
        {"ctrl", "ctrl"},         {"ctrl_l", "ctrl"},         {"ctrl_r", "ctrl"},
        {"shift", "shift"},       {"shift_l", "shift"},       {"shift_r", "shift"},
        {"alt", "alt"},           {"alt_l", "alt"},           {"alt_r", "alt"},
        {"alt_gr", "alt"},        {"cmd", "win"},             {"cmd_l", "win"},
        {"cmd_r", "win"},         {"enter", "enter"},         {"space", "space"},
        {"tab", "tab"},           {"backspace", "backspace"}, {"delete", "delete"},
        {"esc", "escape"},        {"up", "up"},               {"down", "down"},
        {"left", "left"},         {"right", "right"},         {"home", "home"},
        {"end", "end"},           {"page_up", "pageup"},      {"page_down", "pagedown"},
        {"insert", "insert"},     {"caps_lock", "capslock"},  {"num_lock", "numlock"},
        {"scroll_lock", "scrolllock"}, {"print_screen", "printscreen"}, {"pause", "pause"},
        {"f1", "f1"},   {"f2", "f2"},   {"f3", "f3"},   {"f4", "f4"},   {"f5", "f5"},   {"f6", "f6"},
        {"f7", "f7"},   {"f8", "f8"},   {"f9", "f9"},   {"f10", "f10"}, {"f11", "f11"}, {"f12", "f12"},
    };
    auto it = table.find(key.special);
    if (it == table.end()) return std::nullopt;
    return it->second;
  } catch (...) {
    // Keeps the promise not to throw: a failure while building strings counts as a key without a
    // name.
    return std::nullopt;
  }
}

ListenerKey _win_listener_key(int vk, const QString& text) {
  // Looked up before the text is considered. Space depends on this, since its text is printable
  // and would otherwise be recorded as " " instead of "space".
  static const std::map<int, QString> specials = {
      {0x11, "ctrl"},      {0xA2, "ctrl_l"},     {0xA3, "ctrl_r"},       {0x10, "shift"},
      {0xA0, "shift_l"},   {0xA1, "shift_r"},    {0x12, "alt"},          {0xA4, "alt_l"},
      {0xA5, "alt_gr"},    {0x5B, "cmd_l"},      {0x5C, "cmd_r"},        {0x0D, "enter"},
      {0x20, "space"},     {0x09, "tab"},        {0x08, "backspace"},    {0x2E, "delete"},
      {0x1B, "esc"},       {0x26, "up"},         {0x28, "down"},         {0x25, "left"},
      {0x27, "right"},     {0x24, "home"},       {0x23, "end"},          {0x21, "page_up"},
      {0x22, "page_down"}, {0x2D, "insert"},     {0x14, "caps_lock"},    {0x90, "num_lock"},
      {0x91, "scroll_lock"}, {0x2C, "print_screen"}, {0x13, "pause"},    {0x5D, "menu"},
      {0xB3, "media_play_pause"}, {0xB0, "media_next"}, {0xB1, "media_previous"},
      {0xAF, "media_volume_up"},  {0xAE, "media_volume_down"}, {0xAD, "media_volume_mute"},
  };
  auto it = specials.find(vk);
  if (it != specials.end()) return ListenerKey::special_key(it->second);
  // Covers f1 to f24: 0x7B - 0x70 + 1 gives f12.
  if (vk >= 0x70 && vk <= 0x87) return ListenerKey::special_key(QStringLiteral("f%1").arg(vk - 0x70 + 1));
  // Keeps the code beside the text because the text may be empty or a control character; letters
  // and digits can then still be named.
  return ListenerKey::character(text, vk);
}

ListenerKey _x11_listener_key(uint32_t keysym) {
  // Keypad navigation keys share the ids of the main ones, so 0xff95 and 0xff50 both give "home".
  // 0x0020 must be matched here, before the Latin-1 range below would turn it into the character "
  // ".
  static const std::map<uint32_t, QString> specials = {
      {0xffe3, "ctrl_l"},    {0xffe4, "ctrl_r"},    {0xffe1, "shift_l"},   {0xffe2, "shift_r"},
      {0xffe9, "alt_l"},     {0xffea, "alt_r"},     {0xfe03, "alt_gr"},    {0xff7e, "alt_gr"},
      {0xffeb, "cmd_l"},     {0xffec, "cmd_r"},     {0xffe7, "cmd_l"},     {0xffe8, "cmd_r"},
      {0xff0d, "enter"},     {0xff8d, "enter"},     {0x0020, "space"},     {0xff80, "space"},
      {0xff09, "tab"},       {0xff89, "tab"},       {0xfe20, "tab"},       {0xff08, "backspace"},
      {0xffff, "delete"},    {0xff9f, "delete"},    {0xff1b, "esc"},       {0xff52, "up"},
      {0xff54, "down"},      {0xff51, "left"},      {0xff53, "right"},     {0xff97, "up"},
      {0xff99, "down"},      {0xff96, "left"},      {0xff98, "right"},     {0xff50, "home"},
      {0xff57, "end"},       {0xff95, "home"},      {0xff9c, "end"},       {0xff55, "page_up"},
      {0xff56, "page_down"}, {0xff9a, "page_up"},   {0xff9b, "page_down"}, {0xff63, "insert"},
      {0xff9e, "insert"},    {0xffe5, "caps_lock"}, {0xff7f, "num_lock"},  {0xff14, "scroll_lock"},
      {0xff61, "print_screen"}, {0xff15, "print_screen"}, {0xff13, "pause"}, {0xff6b, "pause"},
      {0xff67, "menu"},      {0x1008ff14, "media_play_pause"}, {0x1008ff17, "media_next"},
      {0x1008ff16, "media_previous"}, {0x1008ff13, "media_volume_up"},
      {0x1008ff11, "media_volume_down"}, {0x1008ff12, "media_volume_mute"},
  };
  auto it = specials.find(keysym);
  if (it != specials.end()) return ListenerKey::special_key(it->second);
  // The range gives f1 to f35 and ends just below 0xffe1, the left Shift key already taken by the
  // table.
  if (keysym >= 0xffbe && keysym <= 0xffe0) return ListenerKey::special_key(QStringLiteral("f%1").arg(keysym - 0xffbe + 1));
  // Keypad digits and operators type their character.
  if (keysym >= 0xffb0 && keysym <= 0xffb9) return ListenerKey::character(QString(QChar(char16_t('0' + (keysym - 0xffb0)))));
  static const std::map<uint32_t, char> keypad = {
      {0xffaa, '*'}, {0xffab, '+'}, {0xffac, ','}, {0xffad, '-'}, {0xffae, '.'}, {0xffaf, '/'}, {0xffbd, '='},
  };
  auto kp = keypad.find(keysym);
  if (kp != keypad.end()) return ListenerKey::character(QString(QLatin1Char(kp->second)));
  // Latin-1 symbols are their own code points; 0x01000000 marks any other Unicode character.
  if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff)) {
    // The symbol 0xe9 gives é directly. The gap from 0x7f to 0x9f holds control codes and is left
    // out.
    return ListenerKey::character(QString(QChar(char16_t(keysym))));
  }
  if (keysym >= 0x01000100 && keysym <= 0x0110ffff) {
    // Removing the marker leaves the code point: 0x010020ac becomes 0x20ac, the euro sign. The
    // upper bound matches U+10FFFF, the last one in Unicode.
    const char32_t cp = keysym & 0x00ffffff;
    return ListenerKey::character(QString::fromUcs4(&cp, 1));
  }
  // Symbols outside these ranges, such as dead accents, stay Unknown and get no name.
  return ListenerKey{};
}

}  // namespace ostrel
