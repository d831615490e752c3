#pragma once
// A long-lived part that follows the deck (master-volume sync, meter poller, device-update
// handler, the mixer page's device wiring; later the screen feeds, the plugin bridge and
// storage mode). The device session tells every participant, on the GUI thread:
//
//   reader_started   a new reader exists and its thread is about to start: connect the
//                    reader signals this part handles (queued), start what follows a reader
//   deck_identified  the deck reported an R5K type (its boot sync is 500 ms away)
//   boot             the boot sync is built: add what this part owns to the list
//   boot_queued      the boot list is queued
//   link_changed     the link's state or identity changed: read it from the DeviceHost
//   readers_stopping the reader is being torn down (new monitoring, Disconnect, Reconnect,
//                    re-run setup, storage mode, quit): stop what follows the reader. A
//                    reader that fails on its own (unplugged) is not torn down; only
//                    link_changed tells of it
//   quitting         the application is about to quit; the reader still runs: end background
//                    work that could still write to the deck or hold its link (a firmware
//                    download, a macro run), so that "REBOOT" goes out and is the last line
//   quit             the application quits; the reader has stopped and "REBOOT" was sent
//
// How a part joins: its owner (the wiring in app/) calls
// `session.add_participant(&part, DeviceParticipant::<Order>)` once, after building it and
// before monitoring starts, and `remove_participant` if the part dies before the session.
// Nothing else changes: no window method, no forwarding. The order fixes when a part hears
// readers_stopping, boot and quit relative to the others (lower first, equal orders in
// registration order); reader_started, deck_identified and link_changed go in the same order.
// The constants below are the Quit order of the deck: feeds stop before the master sync,
// the meter poller last before the reader; at quit the OBS meter connection (feeds) ends
// before the MIDI ports close (mixer), then the audio caches drop, then plugins unload, and
// last the service clients take their threads with them, since everything before may use
// them.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace ostrel {

class CDCReader;

// What the parts above the session put into a boot sync.
struct BootContribution {
  // The mixer page's active profile name ("" none); unset while there is no mixer page.
  std::optional<QString> active_profile;
  // "SET_MASTER_VOL=<v>" and "SET_MASTER_MUTE,<m>", each only when the system's state could
  // be read, each ending in "\n": the master-volume sync's, recorded as what the deck shows.
  QStringList master_lines;
};

class DeviceParticipant {
 public:
  enum Order : int {
    kFeeds = 100,
    kMixer = 200,
    kMasterSync = 300,
    kMeters = 400,
    kUpdates = 500,
    kAudio = 600,
    kPlugins = 700,
    kStorage = 800,
    kServices = 900,
  };

  virtual ~DeviceParticipant() = default;

  virtual void reader_started(const std::shared_ptr<CDCReader>& reader) { (void)reader; }
  virtual void deck_identified(const QString& type) { (void)type; }
  virtual void boot(BootContribution& boot) { (void)boot; }
  virtual void boot_queued() {}
  virtual void link_changed() {}
  virtual void readers_stopping() {}
  virtual void quitting() {}
  virtual void quit() {}
};

}  // namespace ostrel
