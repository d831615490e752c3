#pragma once
// The window's part for the mixer page: builds the audio backend and the macro engine, the
// mixer page in the stack's last place, and connects every reader's slider, button, page and
// profile signals to it. Parts of other subsystems (meters, feeds, plugins) are not built
// here: their calls keep the base's quiet defaults.
#include "app/window_peers.h"

#include <memory>

namespace ostrel {

class AudioBackend;
class MacroConfigManager;
class MacroExecutor;
class MixerHost;
class MixerPage;

class MixerWindowPeers : public WindowPeers {
 public:
  MixerWindowPeers();
  ~MixerWindowPeers() override;

  void build_engine(MainWindow& window) override;
  QWidget* make_page(int index, MainWindow& window) override;
  void wire_reader(CDCReader* reader) override;

  bool has_mixer() const override { return _page != nullptr; }
  void apply_default_profile() override;
  void refresh_status_dashboard() override;
  void refresh_theme() override;
  void close_midi_ports() override;
  QString active_profile_name() const override;
  double get_master() override;
  bool get_master_mute() override;
  void invalidate_audio_caches() override;

  MixerPage* page() const { return _page; }
  AudioBackend* audio() const { return _audio.get(); }
  MacroExecutor* executor() const { return _exec.get(); }

 private:
  std::unique_ptr<AudioBackend> _audio;
  std::unique_ptr<MacroConfigManager> _config_mgr;
  std::unique_ptr<MacroExecutor> _exec;
  std::unique_ptr<MixerHost> _host;
  MixerPage* _page = nullptr;
};

}  // namespace ostrel
