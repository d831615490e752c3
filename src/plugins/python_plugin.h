#pragma once
// A Python plugin instance as the rest of the program sees it: an OstrelPlugin in the
// registry (with the slider-mode hooks the mixer reaches). Every hook takes the interpreter
// lock on the calling thread and calls the instance's method, under its package's mark (so
// that what the call leads to is the package's, whichever code runs); a Python error becomes a
// PythonError that the caller contains, as it contains any plugin failure. Once the
// interpreter has ended, the hooks do nothing and answer their defaults.
#include "core/plugin_registry.h"
#include "mixer/slider_plugin_hooks.h"
#include "plugins/plugin_manifest.h"
#include "plugins/python_runtime.h"

#include <QString>

#include <atomic>
#include <memory>

namespace ostrel {

class PythonPlugin : public OstrelPlugin, public SliderModeHooks, public PluginAttributes {
 public:
  // `package_identity`: the capability guard's identity of the package it came from (empty:
  // none, for a module loaded from elsewhere).
  PythonPlugin(py::Ref instance, QString module_name, QString class_name, QString package_identity = QString());
  ~PythonPlugin() override;

  QString module_name() const { return _module; }
  QString class_name() const { return _class; }
  py::PyObj* object() const { return _obj.get(); }
  const QString& package_identity() const { return _identity; }

  // The registry keys the plugin by the id it had when it was registered; from then on
  // plugin_id() answers that id without touching Python.
  void freeze_identity();
  // True when the last get_slider_mode answered something that is no (mode id, name) pair.
  bool bad_slider_mode_answer() const { return _bad_mode.load(); }

  // PluginAttributes (interpreter lock taken inside).
  Json attr(const char* name) const override;
  void set_attr(const char* name, const Json& value) override;
  QString text_attr(const char* name, const QString& def = QString()) const;

  QString plugin_id() const override;
  QString plugin_name() const override;
  QString plugin_icon() const override;
  QString plugin_version() const override;
  QString plugin_author() const override;
  QString plugin_description() const override;
  QString plugin_icon_color() const override;
  QString widget_id() const override;
  QString plugin_icons_dir() const;
  QString source() const;  // _ostrel_source

  // The plugin is handed a settings object that writes only the keys of `settings_id` (its
  // manifest id; empty: its class's plugin_id).
  void on_load(QSettings& settings, const QString& settings_id = QString());
  void on_unload() override;
  std::vector<PluginAction> get_macro_actions() override;
  std::vector<PluginActionGroup> get_macro_action_groups() override;
  std::map<QString, QString> get_macro_action_icons() override;
  Json get_macro_step_defaults() override;
  void prime_client(QSettings& settings) override;
  void execute_macro_step(const Json& step) override;
  QString describe_macro_step(const Json& step) override;
  std::optional<std::pair<QString, QString>> get_slider_mode() override;
  void build_macro_editor(const Json& step, int row, QLayout* layout, StepUpdate upd, StepUpdate upd_refresh,
                          CaptionLabel lbl) override;
  void build_slider_config_ui(int slider_index, QLayout* layout, QSettings& settings) override;
  Json save_slider_config(int slider_index) override;
  bool has_settings_ui() override;
  void build_settings_ui(QLayout* layout, QSettings& settings) override;
  void on_widget_event(const QString& widget_id, const QString& element_id, const QString& action) override;
  void on_widget_shown(const QString& widget_id) override;
  void on_widget_hidden(const QString& widget_id) override;
  std::optional<QString> widget_bundle_dir() override;
  std::vector<std::pair<QString, QString>> widget_bundle_dirs() override;

  // SliderModeHooks
  void handle_slider_value(int index, int value, double fraction) override;
  std::optional<QString> get_slider_color(int index) override;

 private:
  py::Ref _obj;
  QString _module, _class;
  QString _identity;
  bool _frozen = false;
  QString _frozen_id;
  std::atomic<bool> _bad_mode{false};
};

using PythonPluginPtr = std::shared_ptr<PythonPlugin>;

// While it lives (inside the plugin's PackageMark, interpreter lock held), a call of
// `callable`, found on the plugin's instance, and the handling of its result run under the mark
// of the callable's maker too, unless it is the package's own code: a callable that another
// package or nobody made never borrows the package's rights.
class CallerMark {
 public:
  CallerMark(const PythonPlugin& plugin, py::PyObj* callable);
  ~CallerMark();
  CallerMark(const CallerMark&) = delete;
  CallerMark& operator=(const CallerMark&) = delete;

 private:
  bool _pushed = false;
};

// While it lives, the Python code a conversion of a plugin's value runs (its __str__, __bool__,
// __iter__...) runs under the unknown mark: nobody can tell who put the value there.
class ValueMark {
 public:
  explicit ValueMark(const PythonPlugin& plugin);
  ~ValueMark();
  ValueMark(const ValueMark&) = delete;
  ValueMark& operator=(const ValueMark&) = delete;

 private:
  bool _pushed = false;
};

}  // namespace ostrel
