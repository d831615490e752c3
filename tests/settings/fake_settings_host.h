#pragma once
// The window side of the settings view for its own tests: records what the view asks of it
// and answers with set link facts. Lines go to a recording device state whose write result
// the test chooses.
#include "core/device_host.h"
#include "settings/settings_host.h"
#include "ui/theme.h"

#include <QStringList>
#include <QWidget>

#include <functional>
#include <vector>

namespace ostrel::test {

class RecordingDevice : public DeviceHost {
 public:
  bool write_device_line(const QString& line) override {
    written << line;
    return write_ok;
  }
  bool device_connected() const override { return connected; }
  bool device_frozen() const override { return frozen; }
  QString device_type() const override { return type; }
  QString firmware_version() const override { return firmware; }
  QString device_serial() const override { return serial; }

  bool write_ok = true;
  bool connected = false;
  bool frozen = false;
  QString type = QStringLiteral("Ostrel Deck");
  QString firmware;
  QString serial;
  QStringList written;
};

class FakeSettingsHost : public SettingsHost {
 public:
  DeviceHost* device_host() override { return &device; }
  bool has_reader() const override { return reader; }
  QString reader_port() const override { return reader ? port : QString(); }
  QString selected_port() const override { return selected; }
  void user_disconnect() override {
    calls << QStringLiteral("user_disconnect");
    reader = false;
    device.connected = false;
  }
  void reconnect_device(std::function<void(bool, const QString&)> answered) override {
    calls << QStringLiteral("reconnect_device");
    reconnect_answers.push_back(std::move(answered));
  }
  // What each Reconnect is told, when the test answers it.
  std::vector<std::function<void(bool, const QString&)>> reconnect_answers;
  void stop_readers(bool notify) override { calls << QStringLiteral("stop_readers:%1").arg(notify); }
  void rerun_setup() override { calls << QStringLiteral("rerun_setup"); }
  void set_aurora_animation(bool on) override { calls << QStringLiteral("aurora:%1").arg(on); }

  RecordingDevice device;
  bool reader = false;
  QString port;
  QString selected;
  QStringList calls;
};

// For a test that shows the view's body in a holder of its own: the view owns its body again
// before either goes, and the theme the test switched to is put back.
struct BodyGivenBack {
  QWidget* body;
  QWidget* view;
  bool dark_theme_after = false;
  ~BodyGivenBack() {
    body->hide();
    body->setParent(view);
    if (dark_theme_after) apply_theme(QStringLiteral("dark"));
  }
};

}  // namespace ostrel::test
