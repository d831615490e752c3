#pragma once
// The process-wide registry of loaded plugins and the base class every plugin implements.
// The embedded-Python plugin subsystem provides the concrete plugins; the rest of the program
// (macro engine, editors, slider routing, device bridge) only ever reaches plugins through
// this registry. Hooks may throw: every caller contains their failures.
#include "core/json_fwd.h"

#include <QByteArray>
#include <QSettings>
#include <QString>

class QLabel;
class QLayout;

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

using PluginAction = std::pair<QString, QString>;  // (action id, display name)
using PluginActionGroup = std::pair<QString, std::vector<PluginAction>>;  // (group name, actions)

class OstrelPlugin {
 public:
  virtual ~OstrelPlugin() = default;

  // Identity and presentation (the package's manifest may override the class values, so these
  // are read each time they are needed).
  virtual QString plugin_id() const = 0;
  virtual QString plugin_name() const { return QStringLiteral("Unnamed Plugin"); }
  virtual QString plugin_icon() const { return QStringLiteral("fa5s.puzzle-piece"); }
  virtual QString plugin_version() const { return QStringLiteral("0.0.0"); }
  virtual QString plugin_author() const { return QString(); }
  virtual QString plugin_description() const { return QString(); }
  virtual QString plugin_icon_color() const { return QString(); }
  virtual QString widget_id() const { return QString(); }

  virtual void on_unload() {}

  // Macro step hooks. All but execute_macro_step run on the GUI thread.
  virtual std::vector<PluginAction> get_macro_actions() { return {}; }
  virtual std::vector<PluginActionGroup> get_macro_action_groups() { return {}; }
  virtual std::map<QString, QString> get_macro_action_icons() { return {}; }
  virtual Json get_macro_step_defaults();  // an empty object
  virtual void prime_client(QSettings& settings) { (void)settings; }
  // Runs on a macro runner thread; the plugin guards what it shares with its GUI-side hooks.
  virtual void execute_macro_step(const Json& step) { (void)step; }
  virtual QString describe_macro_step(const Json& step) {
    (void)step;
    return plugin_name();
  }

  // Slider mode: (mode id, display name), or nothing.
  virtual std::optional<std::pair<QString, QString>> get_slider_mode() { return std::nullopt; }

  // Editors and settings (GUI thread): the plugin adds its own widgets to the layout.
  // The step editor's widgets go below the builder's action selector. upd(row, key, value) sets
  // one field of the edited step (row -1: the step being added), upd_refresh does the same and
  // redraws the step list, lbl(text) makes a caption label; fields are written only through
  // them, with `row`. A plugin may keep them: they do nothing once this editor is gone.
  using StepUpdate = std::function<void(int row, const QString& key, const Json& value)>;
  using CaptionLabel = std::function<QLabel*(const QString& text)>;
  virtual void build_macro_editor(const Json& step, int row, QLayout* layout, StepUpdate upd, StepUpdate upd_refresh,
                                  CaptionLabel lbl) {
    (void)step, (void)row, (void)layout, (void)upd, (void)upd_refresh, (void)lbl;
  }
  virtual void build_slider_config_ui(int slider_index, QLayout* layout, QSettings& settings) {
    (void)slider_index, (void)layout, (void)settings;
  }
  // key -> value, stored per slider by the slider editor.
  virtual Json save_slider_config(int slider_index);  // an empty object
  virtual bool has_settings_ui() { return false; }
  virtual void build_settings_ui(QLayout* layout, QSettings& settings) { (void)layout, (void)settings; }

  // The deck's custom widgets (GUI thread).
  virtual void on_widget_event(const QString& widget_id, const QString& element_id, const QString& action) {
    (void)widget_id, (void)element_id, (void)action;
  }
  virtual void on_widget_shown(const QString& widget_id) { (void)widget_id; }
  virtual void on_widget_hidden(const QString& widget_id) { (void)widget_id; }
  // The paired widget's bundle folder, and every (widget id, bundle folder) of the package.
  virtual std::optional<QString> widget_bundle_dir() { return std::nullopt; }
  virtual std::vector<std::pair<QString, QString>> widget_bundle_dirs() { return {}; }
};

using PluginPtr = std::shared_ptr<OstrelPlugin>;

// One entry of the step-type list: (type, label, icon-font name).
struct MacroStepTypeInfo {
  QString type;
  QString label;
  QString icon;
  bool operator==(const MacroStepTypeInfo& o) const {
    return type == o.type && label == o.label && icon == o.icon;
  }
};

class PluginRegistry {
 public:
  using WDataSender = std::function<bool(const QString& line)>;
  // Handed no pixels, the picture sender only answers whether a deck would take one now.
  using WImgSender = std::function<bool(const QString& key, const QByteArray& rgb565, int w, int h)>;

  static PluginRegistry& instance();

  // The loaded plugins in registration order (a snapshot: plugins stay alive while held).
  std::vector<std::pair<QString, PluginPtr>> plugins() const;

  // Adds a plugin; false when its id is empty or already taken (the first keeps it).
  bool register_plugin(const PluginPtr& plugin);
  // Removes the plugin, its step type and its slider modes; does not call on_unload.
  void unregister(const QString& plugin_id);

  PluginPtr get_macro_plugin(const QString& step_type) const;
  PluginPtr get_slider_plugin(const QString& mode_id) const;
  std::vector<MacroStepTypeInfo> all_macro_step_types() const;
  std::vector<std::pair<QString, QString>> all_slider_modes() const;

  // Device senders the main window installs at each connection; read from any thread.
  void set_wdata_sender(WDataSender sender);
  void set_wimg_sender(WImgSender sender);
  WDataSender _wdata_sender() const;
  WImgSender _wimg_sender() const;

  // Forget every plugin and sender (tests only).
  void _clear_for_tests();

 private:
  PluginRegistry() = default;

  mutable std::mutex _mutex;
  std::vector<std::pair<QString, PluginPtr>> _plugins;
  std::map<QString, PluginPtr> _step_types;
  std::vector<std::pair<QString, PluginPtr>> _slider_modes;  // mode id -> plugin, first-seen order
  WDataSender _wdata;
  WImgSender _wimg;
};

}  // namespace ostrel
