#pragma once
// What the settings view needs of the window, the device session and the page that hosts it,
// without including app/: the application's wiring fills it. Pages that other areas add to
// the view (the Plugins page, App profiles, Widgets, the icon manager, the update and
// firmware rows, the account sign-in) come in through SettingsExtensions.
#include <QString>

#include <functional>

class QVBoxLayout;
class QWidget;

namespace ostrel {

class DeviceHost;
class FramelessDialog;
class SettingsDialog;

class SettingsHost {
 public:
  virtual ~SettingsHost() = default;

  // The link state and the one way a line reaches the deck; null without a session.
  virtual DeviceHost* device_host() = 0;
  // A device reader exists (what the Device page calls connected), and its port name ("" none).
  virtual bool has_reader() const = 0;
  virtual QString reader_port() const = 0;
  // The port in use or to use next ("" none).
  virtual QString selected_port() const = 0;

  // The manual Disconnect that nothing undoes until the user reconnects.
  virtual void user_disconnect() = 0;
  // "Reconnecting...", the reader stopped, the best port chosen, monitoring 400 ms later;
  // `answered(connected, why)` runs on this thread once the attempt has an answer (why: the
  // port, or why none opened; empty when a Disconnect or the setup came first).
  virtual void reconnect_device(std::function<void(bool connected, const QString& why)> answered) = 0;
  // Stops the device link; with notify_device the deck is told to reboot first.
  virtual void stop_readers(bool notify_device) = 0;
  // Shows the first page of the setup wizard.
  virtual void rerun_setup() = 0;
  virtual void set_aurora_animation(bool on) = 0;
};

// Builders and actions of later parts of the view. An empty one leaves its place empty.
struct SettingsExtensions {
  // Page 3 of the stack, the Plugins page (shown without a tab).
  std::function<QWidget*(SettingsDialog&)> plugins_page;
  // Its view switch (0 Installed, 1 Discover); false when it has none.
  std::function<bool(SettingsDialog&, int view)> plugins_show_view;
  // Pages the mixer page shows outside the stack.
  std::function<QWidget*(SettingsDialog&)> profiles_page;
  std::function<QWidget*(SettingsDialog&)> widgets_page;
  // Runs the icon manager modally over the view.
  std::function<void(SettingsDialog&)> open_icon_manager;
  // Adds the "Software Updates" row to the General page's About section.
  std::function<void(SettingsDialog&, QVBoxLayout* column)> software_update_rows;
  // Adds "Check for Updates" and "Update from File" to the Device page's Firmware section.
  std::function<void(SettingsDialog&, QVBoxLayout* column)> firmware_rows;
  // True while a firmware upload runs (the view then refuses to close).
  std::function<bool()> ota_running;
  // The maker-account sign-in form, lifted into the Connections page like the service forms.
  std::function<FramelessDialog*(SettingsDialog&)> account_sign_in;
  // Called before the view closes as a dialog (the Plugins page's embedded browser, its
  // catalog fetch).
  std::function<void(SettingsDialog&)> before_close;
};

}  // namespace ostrel
