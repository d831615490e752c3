#pragma once
// The one icon reference of the slider and macro stores, and what the deck receives for it:
// "" (no icon), "SYM:<NAME>" (a symbol built into the deck's firmware font) or the file name
// of an icon stored on the deck.
#include <QString>
#include <array>

namespace ostrel {

struct LvglSymbol {
  const char* name;  // firmware symbol name, sent as "LV_SYMBOL_<name>"
  const char* icon;  // the desktop's icon-font equivalent ("fa5s.<x>" / "fa5b.<x>")
};

// The deck's 58 built-in symbols in the firmware's table order.
extern const std::array<LvglSymbol, 58> _LVGL_SYMBOLS;

// Icon-font name of a symbol, "" for a name outside the table.
QString _lvgl_symbol_icon(const QString& name);
// "SYM:<NAME>" for an icon-font name that one of the symbols uses, "" otherwise.
QString _symbol_ref_for_icon(const QString& icon_name);

// Blanks trimmed; ".png" appended unless it already ends in ".png" in any letter case.
QString _icon_filename(const QString& name);

class IconRef {
 public:
  enum class Kind { None, Symbol, File };

  static IconRef parse(const QString& stored);

  Kind kind() const { return _kind; }
  bool is_none() const { return _kind == Kind::None; }
  bool is_symbol() const { return _kind == Kind::Symbol; }
  bool is_file() const { return _kind == Kind::File; }
  // The symbol's name (Symbol) or the trimmed stored text (File).
  QString name() const { return _name; }
  // What the deck receives: "LV_SYMBOL_<NAME>", "<file>.png" or "". A file name the deck's
  // drive cannot hold is sent as the name the icon sync stores it under there.
  QString device_text() const;
  // Icon-font name to draw it with on the desktop ("" for files and unknown symbols).
  QString desktop_icon() const;

 private:
  Kind _kind = Kind::None;
  QString _name;
};

}  // namespace ostrel
