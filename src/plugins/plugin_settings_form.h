#pragma once
// A plugin's settings panel: the plugin's own build_settings_ui, or a live form generated
// from the package's settings.schema.json. The form has no Save button: every edit, toggle,
// pick and slider step is written at once to the plugin's private values (a password field's
// value to the credential store, never to the slider store). The same plugin's form may be
// shown in more than one place: a generated form reads the stored values again each time the
// widget it was built in is shown. GUI thread only.
#include "core/json.h"
#include "core/plugin_registry.h"

#include <QColor>
#include <QPointer>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QLabel;
class QLayout;
class QLineEdit;
class QSettings;
class QVBoxLayout;
class QWidget;

namespace ostrel {

// What the settings panel needs of one loaded plugin. Every call may throw; the form
// contains each failure.
class SettingsFormPlugin {
 public:
  virtual ~SettingsFormPlugin() = default;
  virtual QString plugin_id() const = 0;
  // The entry file the loader recorded (_ostrel_source); empty when none.
  virtual QString entry_source() const = 0;
  virtual bool has_settings_ui() = 0;
  virtual void build_settings_ui(QLayout* layout, QSettings& settings) = 0;
  // The plugin's own _pget / _pset.
  virtual Json pget(const QString& key, const Json& def) = 0;
  virtual void pset(const QString& key, const Json& value) = 0;
  // Whether the plugin has a callable attribute of this name.
  virtual bool has_method(const QString& name) = 0;
  // method(argument) (no argument when none is given); the answer in JSON form.
  virtual Json call(const QString& name, const std::optional<QString>& argument) = 0;
  // on_settings_test(action): a (success, message) pair answer as it is, any other answer
  // by its truth with no message.
  virtual std::pair<bool, QString> run_test(const QString& action) = 0;
};

// The settings side of a registered plugin; null for a plugin that is not a Python plugin.
std::shared_ptr<SettingsFormPlugin> _settings_form_plugin(const PluginPtr& plugin);

// settings.schema.json beside the plugin's entry file, or "" when there is none.
QString _plugin_settings_schema_path(SettingsFormPlugin& plugin);
bool _plugin_has_settings(SettingsFormPlugin& plugin);
// Fills `layout` with the plugin's panel; false when there is none or it failed.
bool _render_plugin_settings(const std::shared_ptr<SettingsFormPlugin>& plugin, QVBoxLayout* layout,
                             QSettings& settings);
bool _render_settings_schema(const std::shared_ptr<SettingsFormPlugin>& plugin, QVBoxLayout* layout,
                             const QString& schema_path);

// The credential-store name of a plugin value: plugin_<plugin id>_<key>.
QString _plugin_value_name(const QString& plugin_id, const QString& key);

// Python's text form of a value as the form compares and reads it: True/False, None,
// whole numbers in decimal, fractional ones in their shortest round-trip form with at
// least one decimal, texts unchanged, lists and objects as JSON text.
QString _py_text(const Json& value);

// The most options of a choice and rows of a list field a form builds: each is a row of
// widgets. A stored list longer than that keeps its further items, unshown, at every write.
inline constexpr int kMaxFieldItems = 500;

// The builder of one generated form. The layout owns it (it goes with the layout, and its
// widgets reach it only while it lives). Each field kind has a builder of its own, found by
// the kind's name in build_field(): the layout and action kinds in settings_fields_layout.cpp,
// text, password, number and slider in settings_fields_text.cpp, bool, choice and multiselect
// in settings_fields_choice.cpp, list in settings_fields_list.cpp, and color, file, folder,
// icon and hotkey in settings_fields_picker.cpp.
class _SchemaForm {
 public:
  struct Row {
    QString key;
    Json show_when;            // null: always shown
    QPointer<QWidget> container;
    Json rule;                 // validation of text and password; null for the others
    QPointer<QLabel> message;  // null for layout-only rows
  };
  // Choosers the form opens; tests replace them (no real modal dialogs offscreen).
  using ColorChooser = std::function<std::optional<QColor>(const QColor& current, QWidget* parent)>;
  using FileChooser = std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
  using FolderChooser = std::function<QString(QWidget* parent, const QString& title)>;
  // Opens a web page (http and https only reach it).
  using UrlOpener = std::function<void(const QString& url)>;

  _SchemaForm(std::shared_ptr<SettingsFormPlugin> plugin, QVBoxLayout* layout);

  bool build(const Json& fields);

  void set_choose_color(ColorChooser chooser) { _choose_color = std::move(chooser); }
  void set_choose_file(FileChooser chooser) { _choose_file = std::move(chooser); }
  void set_choose_folder(FolderChooser chooser) { _choose_folder = std::move(chooser); }
  void set_open_url(UrlOpener opener) { _open_url = std::move(opener); }

  const Json& state() const { return _state; }
  const std::vector<Row>& rows() const { return _rows; }
  int rows_added() const { return _added; }

  // Shows the stored values again in the widgets already built (none is built anew beyond the
  // rows a longer list needs): what the user changed and the store has not kept (a password
  // the keyring refused or has not answered, a value the plugin's _pset refused) stays as it is
  // on screen, with its note. Passwords follow once the keyring has answered.
  void reload();

  // Writing one change: state, stores, then visibility and validation of every row.
  void _write(const QString& key, const Json& value, bool password = false);
  void _evaluate(bool show_messages);
  bool _row_shown(const Row& row) const;
  static QString _validate(const Json& rule, const QString& value);

 private:
  // One field while it is built (settings_fields.h).
  struct Field;
  using Builder = void (_SchemaForm::*)(Field& f);

  void build_field(const Json& field);
  Json options_of(const Json& field);
  Json stored(const QString& key, const Json& def);
  // The stored value as text (None reads as ""), `def` when none is stored.
  QString stored_text(const QString& key, const Json& def);
  // How a field shows its stored value again (reload); `key` names the value it shows.
  void on_reload(const QString& key, std::function<void()> show_stored);
  // Reads a password field's stored value off the window's thread and shows it, unless the
  // user has typed in the field since this was asked, or typed what the keyring has not taken.
  void show_stored_password(const QString& key, const QString& fallback, const QString& placeholder,
                            const QPointer<QLineEdit>& edit);
  // The stored value as text: the field's default, else `fallback`; None reads as "".
  QString stored_text(const Field& f, const Json& fallback);

  // Layout and action kinds.
  void build_heading(Field& f);
  void build_label(Field& f);
  void build_divider(Field& f);
  void build_note(Field& f);
  void build_link(Field& f);
  void build_button(Field& f);
  void build_test(Field& f);
  // Text and numbers (text also stands for any kind the form does not know).
  void build_text(Field& f);
  void build_number(Field& f);
  void build_slider(Field& f);
  // Choices.
  void build_bool(Field& f);
  void build_choice(Field& f);
  void build_multiselect(Field& f);
  // Lists.
  void build_list(Field& f);
  // Pickers.
  void build_color(Field& f);
  void build_path(Field& f);
  void build_icon(Field& f);
  void build_hotkey(Field& f);

  std::shared_ptr<SettingsFormPlugin> _plugin;
  QVBoxLayout* _layout;
  Json _state = Json::object();
  std::vector<Row> _rows;
  int _added = 0;
  bool _changed = false;  // a field was changed: validation messages are due
  bool _building = false;
  // Password fields: each key's latest write, and the keys whose latest write the keyring has
  // not answered yet.
  QHash<QString, int> _secret_writes;
  QSet<QString> _secret_out;
  // Field key: why its last value was not kept (the keyring, the plugin's _pset, a store that
  // is full); a showing again leaves such a field as typed.
  QHash<QString, QString> _write_refused;
  std::vector<std::pair<QString, std::function<void()>>> _reloads;
  ColorChooser _choose_color;
  FileChooser _choose_file;
  FolderChooser _choose_folder;
  UrlOpener _open_url;
};

// The form built into `layout`, or null.
_SchemaForm* _schema_form_of(QLayout* layout);

}  // namespace ostrel
