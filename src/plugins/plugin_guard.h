#pragma once
// What the trust gate, the loaders and start-up tell the capability guard. The guard itself
// (the interpreter's audit hook, attribution, ceilings and consent) plugs in here; until it
// does, this pass-through records nothing and lets every operation through.
#include "core/json.h"

#include <QString>

class QObject;
class QThread;

namespace ostrel {

class PluginGuard {
 public:
  virtual ~PluginGuard() = default;
  virtual void set_gui_thread(QThread* thread) { (void)thread; }
  virtual void set_bypass(bool on) { (void)on; }
  virtual void install() {}
  // The package of this identity carries a valid publisher signature.
  virtual void mark_signed(const QString& identity) { (void)identity; }
  // The package folder `folder_name` stands for the manifest id `plugin_id`.
  virtual void set_alias(const QString& folder_name, const QString& plugin_id) {
    (void)folder_name;
    (void)plugin_id;
  }
  // The manifest's `permissions` (null when the manifest has none) of a package folder,
  // declared before any of its code runs.
  virtual void set_declared(const QString& folder_name, const Json& permissions) {
    (void)folder_name;
    (void)permissions;
  }
  // The loader compiled `code_object` (a Python code object) from the package file
  // `file_path`: frames running it, and the code it holds, count as that package's.
  // Interpreter lock held.
  virtual void _own_package_code(void* code_object, const QString& file_path) {
    (void)code_object;
    (void)file_path;
  }
  // The object with the signal consent_requested(QObject*), or null.
  virtual QObject* qobject() { return nullptr; }
};

// The process's guard (a pass-through until one is installed).
PluginGuard& plugin_guard();
void _install_plugin_guard(PluginGuard* guard);  // null restores the pass-through

}  // namespace ostrel
