#pragma once
// What the deck is told at every connection and after every edit: slider labels, icons and
// colours, its per-page macro cache, the macro page, the desktop profiles and the master
// volume. Lines are built from the slider and macro stores and sent through the paced queue.
#include "app/command_queue.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

namespace ostrel {

class BootSync : public QObject {
  Q_OBJECT
 public:
  // What the boot sync needs of its neighbours; unset hooks act as "not available".
  struct Hooks {
    std::function<bool()> is_r5k;                     // the connected device is an R5K deck
    std::function<bool()> has_mixer;                  // the mixer page exists
    std::function<QString()> active_profile_name;     // the mixer page's active profile
    std::function<double()> get_master;               // master volume 0..1, -1 unknown
    std::function<bool()> get_master_mute;
    std::function<void(int vol)> record_synced_volume;  // master sync's last synced volume
    std::function<void(int mute)> record_synced_mute;   // master sync's last synced mute
    std::function<void()> start_master_sync;
  };

  static const char* const _DEFAULT_SLIDER_LABELS[4];
  static const char* const _DEFAULT_SLIDER_COLORS[4];

  // `write_now` writes one line to the active reader outside the queue (false: no reader).
  BootSync(CommandQueue* queue, CommandQueue::LineWriter write_now, Hooks hooks, QObject* parent = nullptr);

  // Line builders (each line ends in "\n").
  static QStringList _build_slider_cmds(int i);
  static QString _build_macro_cache_cmd(int page, int slot);
  static QStringList _build_macro_cache_commands();
  static QStringList _build_boot_commands();
  static QString _build_pc_profiles_cmd();
  static QString _build_pc_profile_active_cmd(const QString& active_name);
  QString _build_pc_profile_active_cmd() const;

  // The full list _boot_device sends (also records the master values it reads).
  QStringList _boot_commands_with_extras();

  void _boot_device();
  void _sync_slider(int i);
  void _sync_macro(int g);
  void _sync_device_labels();

  // The macro page the deck shows, as far as the desktop has told it.
  int _device_macro_page = 0;

 public slots:
  void _on_macro_page_changed(int page);
  void _on_profile_changed(const QString& name);

 private:
  CommandQueue* _queue;
  CommandQueue::LineWriter _write_now;
  Hooks _hooks;
};

}  // namespace ostrel
