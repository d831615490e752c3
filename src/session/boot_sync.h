#pragma once
// What the deck is told at every connection and after every edit: slider labels, icons and
// colours, its per-page macro cache, the macro page, the desktop profiles and the master
// volume. Lines are built from the slider and macro stores and sent through the paced queue;
// what the parts above the session own (the active profile, the master volume) comes from
// the session's participants.
#include "device/device_participant.h"
#include "session/command_queue.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace ostrel {

class BootSync {
 public:
  // What the boot sync needs of the session; unset hooks act as "not available".
  struct Hooks {
    std::function<bool()> is_r5k;                    // the connected device is an R5K deck
    std::function<void(BootContribution&)> gather;  // the participants' share of a boot sync
    std::function<void()> queued;                    // the boot list was queued
  };

  static const char* const _DEFAULT_SLIDER_LABELS[4];
  static const char* const _DEFAULT_SLIDER_COLORS[4];

  // `write_now` writes one line to the active reader outside the queue (false: no reader).
  using LineWriter = std::function<bool(const QString& line)>;
  BootSync(CommandQueue* queue, LineWriter write_now, Hooks hooks);

  // Line builders (each line ends in "\n").
  static QStringList _build_slider_cmds(int i);
  static QString _build_macro_cache_cmd(int page, int slot);
  static QStringList _build_macro_cache_commands();
  static QStringList _build_boot_commands();
  static QString _build_pc_profiles_cmd();
  static QString _build_pc_profile_active_cmd(const QString& active_name);

  // The full list _boot_device sends (the master-volume sync records the values it reads).
  QStringList _boot_commands_with_extras();

  void _boot_device();
  void _sync_slider(int i);
  void _sync_macro(int g);
  void _sync_device_labels();

  void _on_macro_page_changed(int page);
  void _on_profile_changed(const QString& name);

 private:
  CommandQueue* _queue;
  LineWriter _write_now;
  Hooks _hooks;
};

}  // namespace ostrel
