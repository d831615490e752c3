#pragma once
// Small rules the slot editor, the slider editor and the macro builder share.
#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ostrel {

class _InlineColorPicker;
class _InlineIconPicker;

// The appearance controls both editors show, added to `lay` in this order: a row of the colour
// swatch (toggles the inline colour picker), the icon field and its "Icons" button (toggles a
// fresh icon picker seeded with the field); the icon picker's holder; the colour picker.
class EditorLook : public QObject {
  Q_OBJECT
 public:
  EditorLook(QWidget* owner, QVBoxLayout* lay, const QString& colour, const QString& icon);
  void paint_swatch(const QString& fill);
  void toggle_icon_picker();
  // The icon reference the editor stores (an IconRef, trimmed). The field shows a device
  // symbol by its name beside its glyph, never as "SYM:<NAME>"; text typed into the field is
  // taken as it is.
  QString icon_ref() const { return _icon_ref.trimmed(); }
  void set_icon(const QString& ref);

  QPushButton* swatch = nullptr;
  QLineEdit* icon_edit = nullptr;
  QPushButton* icons_btn = nullptr;
  QWidget* icon_host = nullptr;
  _InlineIconPicker* icon_picker = nullptr;
  _InlineColorPicker* color_picker = nullptr;

 signals:
  // A colour the user chose in the picker, as the picker gave it.
  void colorChanged(const QString& colour);

 private:
  QVBoxLayout* _icon_lay = nullptr;
  QString _icon_ref;
  QString _shown;                 // the field's text for _icon_ref
  QAction* _glyph = nullptr;  // the symbol's glyph inside the field
};

// A colour as the stores keep it: "#RRGGBB" in capitals for any text the toolkit reads as a
// colour ("red", "#fff", "#ff4d14"), "" for anything else. The deck is sent the same six
// digits the desktop draws.
QString _stored_colour(const QString& text);

// A name for a label field: its first 16 characters and "..." when it is longer than 18.
QString _cut_name(const QString& name);

// Runs `write` (an editor's save). When it throws, the user is told in a message box over
// `from` what failed (`failed`: "The button could not be saved"), in which file and why (the
// disk is full, read-only, permission denied), and that the edits are still in the editor,
// which stays open. False when it threw.
bool _write_or_tell(QWidget* from, const QString& failed, const std::function<void()>& write);

// The editors' back header ("‹  Macros", "‹  Channels"): monospace 10 pt bold, caret style.
QPushButton* _editor_back_button(const QString& text);

}  // namespace ostrel
