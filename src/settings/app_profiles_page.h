#pragma once
// The App profiles page: how profiles follow the application in front. The switching itself
// belongs to the mixer page, which the page reaches through AutoSwitchHooks (the settings
// area sits above the mixer's and does not include it).
#include <QString>

#include <functional>

class QSettings;
class QWidget;

namespace ostrel {

class SettingsDialog;

struct AutoSwitchHooks {
  // Sets the mixer page's own Auto-Switch switch (its handler stores the setting, shows or
  // hides the manual selector and starts or stops the watcher when the state changes).
  std::function<void(bool)> set_panel_switch;
  // The foreground watcher: whether it runs, and starting or stopping it.
  std::function<bool()> watcher_running;
  std::function<void(bool)> run_watcher;
  // False where the system never reports the foreground application: the page says so.
  bool foreground_reported = true;
};

// Builds a new page inside the kit's scroll wrap.
QWidget* _build_profiles_page(SettingsDialog& view, AutoSwitchHooks hooks);

// The "Auto-Switch App Profiles" switch: the setting, the mixer page's switch and the watcher
// follow at once.
void _on_auto_switch_settings(QSettings* settings, const AutoSwitchHooks& hooks, bool checked);

}  // namespace ostrel
