#pragma once
// The slot editor: one macro slot's label, assigned library macro, colour and icon, with quick
// actions on the assigned macro (new, edit and duplicate through the builder, unassign,
// delete). Nothing reaches the macro store before Save or the two-click Delete. GUI thread.
#include "core/json.h"
#include "macros/macro_config_manager.h"
#include "ui/slice_builder.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSettings;
class QVBoxLayout;

namespace ostrel {

class EditorLook;
class ElidedLabel;
class _InlineColorPicker;

class MacroEditPanel : public QWidget {
  Q_OBJECT
 public:
  // What the host gives the editor to open the builder over it: the macro to edit (none for
  // a new one) and what to do with the record the builder saved.
  using BuilderResult = std::function<void(const MacroRecord&)>;
  using OpenBuilder = std::function<void(std::optional<MacroRecord>, BuilderResult)>;
  // True when a slot other than `g` (or another profile) still runs `action`.
  using InUseElsewhere = std::function<bool(int g, const QString& action)>;

  MacroEditPanel(int g, QSettings* settings, MacroConfigManager* config_mgr, std::function<void()> done,
                 std::function<void()> cancel, OpenBuilder open_builder, QWidget* parent = nullptr);

  // The host's wider view of who uses a macro; by default the other slots of the store.
  void set_in_use_elsewhere(InUseElsewhere check) { _in_use_elsewhere = std::move(check); }

  // False when the store could not be written: the editor then stays open, the user told.
  bool _save();
  // True while the editor shows something other than what the slot holds (Save would write).
  bool has_unsaved_changes() const;
  void _cancel();
  void _toggle_chooser();
  void _toggle_icon_picker();
  void _new_macro();
  void _edit_assigned();
  void _duplicate();
  void _clear_action();
  void _on_delete_clicked();
  bool _slot_is_occupied() const;

  // --- State (read by tests) --------------------------------------------------------------
  int _g;
  QString _action;      // "none" or "macro:<id>"
  Json _edited_slot() const;  // the entries Save writes
  Json _opened_slot;          // the same, as the editor opened
  QString _color;       // as the picker gave it; "" for the theme colour
  bool _armed = false;
  // How long the delete arm and the "EMPTY" notice last (tests shorten them).
  int _arm_ms = 2500;
  int _empty_ms = 1200;
  QLineEdit* _label_edit = nullptr;
  ElidedLabel* _name_lbl = nullptr;
  QPushButton* _change_btn = nullptr;
  QWidget* _chooser_host = nullptr;
  QListWidget* _chooser_list = nullptr;
  SliceBuilder _chooser_slices;
  QLabel* _chooser_hint = nullptr;
  EditorLook* _look = nullptr;
  QPushButton* _color_btn = nullptr;
  QLineEdit* _icon_edit = nullptr;
  QPushButton* _icons_btn = nullptr;
  _InlineColorPicker* _color_picker = nullptr;
  QPushButton* _new_btn = nullptr;
  QPushButton* _edit_btn = nullptr;
  QPushButton* _dup_btn = nullptr;
  QPushButton* _clear_btn = nullptr;
  QPushButton* _del_btn = nullptr;

 private:
  QString _macro_name(const QString& action) const;
  void _set_action(const QString& action, const QString& name);
  void _suggest_from_macro();
  void _paint_color_btn();
  void _open_builder_for(std::optional<MacroRecord> data);
  void _say_later(const QString& text, int ms);

  QSettings* _settings;
  MacroConfigManager* _config_mgr;
  std::function<void()> _done;
  std::function<void()> _cancel_cb;
  OpenBuilder _open_builder;
  InUseElsewhere _in_use_elsewhere;
  QVBoxLayout* _chooser_lay = nullptr;
  int _delete_generation = 0;
};

}  // namespace ostrel
