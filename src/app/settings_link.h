#pragma once
// The settings view's way to the window and the device session: reconnect, disconnect,
// re-run setup, the background animation, the link state.
#include "settings/settings_host.h"

namespace ostrel {

class MainWindow;

class SettingsLink : public SettingsHost {
 public:
  explicit SettingsLink(MainWindow* window) : _w(window) {}

  DeviceHost* device_host() override;
  bool has_reader() const override;
  QString reader_port() const override;
  QString selected_port() const override;
  void user_disconnect() override;
  void reconnect_device(std::function<void(bool connected, const QString& why)> answered) override;
  void stop_readers(bool notify_device) override;
  void rerun_setup() override;
  void set_aurora_animation(bool on) override;

 private:
  MainWindow* _w;
};

}  // namespace ostrel
