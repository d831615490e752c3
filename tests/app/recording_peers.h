#pragma once
// A WindowPeers that records what the window asks of its pages, and registers recording
// stand-ins for the parts that follow the deck with the window's session.
#include "app/main_window.h"
#include "app/window_peers.h"
#include "session/recording_parts.h"

#include <QStringList>

namespace ostrel::test {

class RecordingPeers : public WindowPeers {
 public:
  QStringList calls;
  double master = -1.0;
  bool mute = false;
  bool mixer = true;
  QString profile;
  int wizard_step = -1;
  RecordingParts parts{&calls, &master, &mute, &profile, {}};

  void build_engine(MainWindow& w) override {
    calls << "build_engine";
    parts.add_to(*w.session(), mixer);
  }
  void set_wizard_step(int i) override { wizard_step = i; }
  void hwtest_start() override { calls << "hwtest_start"; }
  void hwtest_stop() override { calls << "hwtest_stop"; }
  void apply_default_profile() override { calls << "apply_default_profile"; }
  void refresh_theme() override { calls << "refresh_theme"; }
  QString unsaved;  // what unsaved_work() reports
  QString unsaved_work() const override { return unsaved; }
};

}  // namespace ostrel::test
