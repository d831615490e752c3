#pragma once
// What the trust gate, the loaders and start-up tell the capability guard. The guard itself
// (the interpreter's audit hook, attribution, ceilings and consent) plugs in here; until it
// does, this pass-through records nothing and lets every operation through.
#include "core/json_fwd.h"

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
  // The identity of the package whose folder holds `file_path`; empty for a file elsewhere
  // (or without a guard).
  virtual QString _package_identity(const QString& file_path) {
    (void)file_path;
    return QString();
  }
  // The object with the signal consent_requested(QObject*), or null.
  virtual QObject* qobject() { return nullptr; }
};

// While it lives, the Python code the host calls on this thread runs under the package's
// mark: whatever gated action it leads to is the package's, whoever's code it runs (library
// code, callables the package handed over, the dunder methods of what it returned). For every
// call the host makes on a package's behalf. Interpreter lock held; scopes nest.
class PackageMark {
 public:
  explicit PackageMark(const QString& identity);  // empty: no mark
  ~PackageMark();
  PackageMark(const PackageMark&) = delete;
  PackageMark& operator=(const PackageMark&) = delete;

 private:
  bool _pushed = false;
};

// The process's guard (a pass-through until one is installed).
PluginGuard& plugin_guard();
void _install_plugin_guard(PluginGuard* guard);  // null restores the pass-through

}  // namespace ostrel
