#pragma once
// Stand-ins for the parts that follow the deck (feeds, mixer wiring, master sync, meters,
// audio, plugins): each records what the device session tells it, so tests can check the
// order of start, stop and quit steps without those parts built in.
#include "device/device_participant.h"
#include "session/device_session.h"

#include <QMap>
#include <QStringList>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace ostrel::test {

// Records each event it is told under the name given for it (events without a name are
// not recorded).
class RecordingPart : public DeviceParticipant {
 public:
  RecordingPart(QStringList* log, QMap<QString, QString> names) : _log(log), _names(std::move(names)) {}
  std::function<void(BootContribution&)> on_boot;

  void reader_started(const std::shared_ptr<CDCReader>&) override { note("reader_started"); }
  void deck_identified(const QString&) override { note("deck_identified"); }
  void boot(BootContribution& b) override {
    note("boot");
    if (on_boot) on_boot(b);
  }
  void boot_queued() override { note("boot_queued"); }
  void link_changed() override { note("link_changed"); }
  void readers_stopping() override { note("readers_stopping"); }
  void quitting() override { note("quitting"); }
  void quit() override { note("quit"); }

 private:
  void note(const char* event) {
    const QString n = _names.value(QString::fromLatin1(event));
    if (!n.isEmpty()) *_log << n;
  }
  QStringList* _log;
  QMap<QString, QString> _names;
};

// The recording parts of a whole application, registered in the deck's order.
struct RecordingParts {
  QStringList* log;
  double* master;
  bool* mute;
  QString* profile;
  std::vector<std::unique_ptr<RecordingPart>> parts;

  void add_to(DeviceSession& session, bool mixer) {
    auto add = [&](int order, QMap<QString, QString> names) {
      parts.push_back(std::make_unique<RecordingPart>(log, std::move(names)));
      session.add_participant(parts.back().get(), order);
      return parts.back().get();
    };
    add(DeviceParticipant::kFeeds, {{"readers_stopping", "stop_device_feeds"}, {"quit", "stop_obs_meter"}});
    if (mixer) {
      RecordingPart* m = add(DeviceParticipant::kMixer, {{"quit", "close_midi_ports"}});
      m->on_boot = [this](BootContribution& b) { b.active_profile = *profile; };
    }
    RecordingPart* ms = add(DeviceParticipant::kMasterSync,
                            {{"boot_queued", "start_master_sync"}, {"readers_stopping", "stop_master_sync"}});
    ms->on_boot = [this](BootContribution& b) {
      if (*master >= 0.0) b.master_lines << QStringLiteral("SET_MASTER_VOL=%1\n").arg(static_cast<int>(std::nearbyint(*master * 100)));
      b.master_lines << QStringLiteral("SET_MASTER_MUTE,%1\n").arg(*mute ? 1 : 0);
    };
    add(DeviceParticipant::kMeters, {{"reader_started", "meter_on"}, {"readers_stopping", "stop_meter_worker"}});
    add(DeviceParticipant::kUpdates, {{"quitting", "stop_background_jobs"}});
    add(DeviceParticipant::kAudio, {{"quit", "invalidate_audio_caches"}});
    add(DeviceParticipant::kPlugins, {{"reader_started", "install_device_senders"},
                                      {"deck_identified", "reset_widget_inventory"},
                                      {"quit", "unload_plugins"}});
    add(DeviceParticipant::kServices, {{"quit", "stop_service_clients"}});
  }
};

}  // namespace ostrel::test
