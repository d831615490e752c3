#pragma once
// What macro conditions read of the main window: whether a device link is up and which
// profile is active. The main window registers an implementation at start-up; its methods
// are called from macro runner threads, so they must be safe against the GUI thread changing
// that state at the same time. `MacroHostStateCopy` is such an implementation: the GUI thread
// pushes every change into it and runners read the copy under its lock.
#include <QString>

#include <memory>
#include <mutex>

namespace ostrel {

class MacroHostState {
 public:
  virtual ~MacroHostState() = default;
  // The current device reader exists and its thread runs.
  virtual bool device_connected() const = 0;
  // The mixer page's active profile name, empty when none is active.
  virtual QString active_profile_name() const = 0;
};

class MacroHostStateCopy : public MacroHostState {
 public:
  bool device_connected() const override;
  QString active_profile_name() const override;
  void set_device_connected(bool connected);
  void set_active_profile_name(const QString& name);

 private:
  mutable std::mutex _m;
  bool _connected = false;
  QString _profile;
};

// Installs (or, with null, removes) the host state. Thread-safe.
void _register_macro_host_state(std::shared_ptr<MacroHostState> state);
std::shared_ptr<MacroHostState> _macro_host_state();

}  // namespace ostrel
