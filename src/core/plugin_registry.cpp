/*
 * Keeps the loaded plugins in three tables behind one mutex: by plugin id, by macro step type and
 * by slider mode. Registering fills them and unregistering empties them, while lookups hand out
 * shared pointers that keep a plugin alive after the lock is gone. The listing methods work on a
 * snapshot and ask each plugin afresh, so one that throws is logged and left out without stopping
 * the others. The two device senders are stored under the same mutex.
 */
#include "core/plugin_registry.h"

#include "core/json.h"

#include <QDebug>
#include <QtGlobal>

#include <algorithm>

namespace ostrel {

Json OstrelPlugin::get_macro_step_defaults() { return Json::object(); }

Json OstrelPlugin::save_slider_config(int slider_index) {
  (void)slider_index;
  return Json::object();
}

PluginRegistry& PluginRegistry::instance() {
  static PluginRegistry* registry = new PluginRegistry();  // lives until the process ends
  return *registry;
}

std::vector<std::pair<QString, PluginPtr>> PluginRegistry::plugins() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _plugins;
}

bool PluginRegistry::register_plugin(const PluginPtr& plugin) {
  if (!plugin) return false;
  QString id;
  try {
    id = plugin->plugin_id();
  } catch (...) {
    id.clear();
  }
  if (id.isEmpty()) {
    qWarning("Plugin has no plugin_id, skipping");
    return false;
  }
  {
    // The duplicate check and both insertions share one hold of the lock, so two threads
    // registering the same id cannot both succeed.
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& p : _plugins) {
      if (p.first == id) {
        qWarning().noquote() << QStringLiteral("Duplicate plugin_id '%1', skipping").arg(id);
        return false;
      }
    }
    _plugins.emplace_back(id, plugin);
    _step_types[QStringLiteral("plugin:") + id] = plugin;
  }
  // The hook runs outside the lock: plugin code may call back into the registry.
  std::optional<std::pair<QString, QString>> mode;
  try {
    mode = plugin->get_slider_mode();
  } catch (...) {
    // A failure here costs the plugin only its slider mode: it is already in the other tables and
    // stays registered.
    qWarning().noquote() << QStringLiteral("Plugin '%1' get_slider_mode failed").arg(id);
    mode.reset();
  }
  if (mode && !mode->first.isEmpty()) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Replacing the plugin in place keeps the mode's position: if A and then B register mode
    // "vol", the single entry stays where A put it and now leads to B.
    auto it = std::find_if(_slider_modes.begin(), _slider_modes.end(),
                           [&](const auto& m) { return m.first == mode->first; });
    if (it != _slider_modes.end()) {
      it->second = plugin;  // a later plugin takes the mode over
    } else {
      _slider_modes.emplace_back(mode->first, plugin);
    }
  }
  return true;
}

void PluginRegistry::unregister(const QString& plugin_id) {
  std::vector<PluginPtr> released;  // destroyed after the lock is dropped
  std::lock_guard<std::mutex> lock(_mutex);
  for (auto it = _plugins.begin(); it != _plugins.end();) {
    if (it->first == plugin_id) {
      // This extra reference keeps the plugin alive while the tables below drop theirs, so its
      // destructor cannot run under the lock because of them.
      released.push_back(it->second);
      it = _plugins.erase(it);
    } else {
      ++it;
    }
  }
  _step_types.erase(QStringLiteral("plugin:") + plugin_id);
  // Entries are keyed by mode id, so each plugin has to be asked for its own id. One that throws
  // keeps its entry, and the exception does not cut the compaction short.
  _slider_modes.erase(std::remove_if(_slider_modes.begin(), _slider_modes.end(),
                                     [&](const auto& m) {
                                       try {
                                         return !m.second || m.second->plugin_id() == plugin_id;
                                       } catch (...) {
                                         return false;
                                       }
                                     }),
                      _slider_modes.end());
}

PluginPtr PluginRegistry::get_macro_plugin(const QString& step_type) const {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _step_types.find(step_type);
  return it == _step_types.end() ? PluginPtr() : it->second;
}

PluginPtr PluginRegistry::get_slider_plugin(const QString& mode_id) const {
  std::lock_guard<std::mutex> lock(_mutex);
  for (const auto& m : _slider_modes) {
    if (m.first == mode_id) return m.second;
  }
  return PluginPtr();
}

std::vector<MacroStepTypeInfo> PluginRegistry::all_macro_step_types() const {
  std::vector<MacroStepTypeInfo> out;
  // plugins() returns a copy and releases the mutex, so the hooks called in this loop may use the
  // registry themselves.
  for (const auto& [id, plugin] : plugins()) {
    try {
      // Either kind of action is enough to be listed; only a plugin with neither is passed over.
      if (plugin->get_macro_actions().empty() && plugin->get_macro_action_groups().empty()) continue;
      out.push_back({QStringLiteral("plugin:") + id, plugin->plugin_name(), plugin->plugin_icon()});
    } catch (...) {
      qWarning().noquote() << QStringLiteral("Plugin '%1' macro introspection failed").arg(id);
    }
  }
  return out;
}

std::vector<std::pair<QString, QString>> PluginRegistry::all_slider_modes() const {
  std::vector<std::pair<QString, QString>> out;
  // The mutex is not recursive and get_slider_plugin() takes it, so this loop must not hold it.
  for (const auto& [id, plugin] : plugins()) {
    try {
      auto mode = plugin->get_slider_mode();
      // A mode id taken over by a later plugin is listed once, for its owner.
      if (mode && !mode->first.isEmpty() && get_slider_plugin(mode->first) == plugin) out.push_back(*mode);
    } catch (...) {
      qWarning().noquote() << QStringLiteral("Plugin '%1' slider introspection failed").arg(id);
    }
  }
  return out;
}

void PluginRegistry::set_wdata_sender(WDataSender sender) {
  std::lock_guard<std::mutex> lock(_mutex);
  _wdata = std::move(sender);
}

void PluginRegistry::set_wimg_sender(WImgSender sender) {
  std::lock_guard<std::mutex> lock(_mutex);
  _wimg = std::move(sender);
}

// Returns a copy, so the caller can run the sender without the lock, even while another thread
// installs a new one.
PluginRegistry::WDataSender PluginRegistry::_wdata_sender() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _wdata;
}

PluginRegistry::WImgSender PluginRegistry::_wimg_sender() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _wimg;
}

void PluginRegistry::_clear_for_tests() {
  std::lock_guard<std::mutex> lock(_mutex);
  _plugins.clear();
  _step_types.clear();
  _slider_modes.clear();
  _wdata = nullptr;
  _wimg = nullptr;
}

}  // namespace ostrel
