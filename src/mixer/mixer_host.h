#pragma once
// What the mixer page needs of the main window without including app/: the device link's
// state, the paced command queue, the full label resync and the macro-cache rows.
#include <QString>
#include <QStringList>

namespace ostrel {

class DeviceHost;

class MixerHost {
 public:
  virtual ~MixerHost() = default;
  // The window's link state (connected, frozen, type, serial, firmware); may be null.
  virtual DeviceHost* device_host() = 0;
  // Writes the lines through the active reader one after another (the window's paced queue).
  virtual void _send_command_queue(const QStringList& lines) = 0;
  // Slider lines, the 24 macro-cache rows and the page index 0, through the paced queue.
  virtual void _sync_device_labels() = 0;
  // Slider i's LABEL, ICON and SLIDER_COLOR lines, through the paced queue.
  virtual void _sync_slider(int i) = 0;
  // One macro-cache row ("MCSET ...\n") for the global slot page * 6 + slot.
  virtual QString _build_macro_cache_cmd(int page, int slot) = 0;
};

}  // namespace ostrel
