#pragma once
// The mixer page's device wiring: every reader's slider, button, page-flip and profile
// signals go to the page; the page's active profile goes into each boot sync; link changes
// refresh its status header; at quit its MIDI ports close. The page reaches the deck through
// the session (MixerHost).
#include "device/device_participant.h"
#include "mixer/mixer_host.h"

namespace ostrel {

class DeviceSession;
class MixerPage;

class MixerDeviceLink : public DeviceParticipant, public MixerHost {
 public:
  MixerDeviceLink(DeviceSession* session, MixerPage* page);

  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void boot(BootContribution& boot) override;
  void link_changed() override;
  void quit() override;

  DeviceHost* device_host() override;
  void _send_command_queue(const QStringList& lines) override;
  void _sync_device_labels() override;
  void _sync_slider(int i) override;
  QString _build_macro_cache_cmd(int page, int slot) override;

 private:
  DeviceSession* _session;
  MixerPage* _page;
};

}  // namespace ostrel
