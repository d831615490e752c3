#pragma once
// The deck as a USB drive: in storage mode it reboots into a mass-storage volume labelled
// "OSTREL" whose folder `icons` holds its icons. Finding that volume and ejecting it safely
// is the platform's business; only a volume that carries the deck's label is ever taken, so a
// user's own stick is never written to, deleted from or ejected.
#include <QString>

#include <memory>
#include <optional>

namespace ostrel {

class DeckDriveAccess {
 public:
  virtual ~DeckDriveAccess() = default;
  // The root of the mounted deck volume ("E:\" on Windows, the mount point elsewhere).
  virtual std::optional<QString> find() = 0;
  // Blocking. True when the volume was released and the deck told to leave storage mode.
  virtual bool eject(const QString& root) = 0;
};

// The system's own layer (Windows drive letters; Linux mounted removable volumes and
// udisks2; nothing on macOS).
std::shared_ptr<DeckDriveAccess> _platform_deck_drive_access();

// What the dialogs use; tests put a drive of their own in its place (null restores the
// system's).
void _set_deck_drive_access(std::shared_ptr<DeckDriveAccess> access);
std::shared_ptr<DeckDriveAccess> _deck_drive_access();

// The deck's drive root, or nothing.
std::optional<QString> _find_ostrel_drive();
// Blocking, never on the GUI thread: the icon manager calls it on its eject worker, the icon
// library on work off the window's thread.
bool _safe_eject_drive(const QString& root);

// The deck volume's `icons` folder under `root`.
QString _drive_icons_dir(const QString& root);

// True when a volume label names the deck (any letter case).
bool _is_deck_label(const QString& label);

#ifdef __linux__
// The Linux layer reads the mount table, sysfs and the udev label links; tests point it at a
// fixture tree. A volume is the deck's when it is mounted, sits on a removable or USB disk and
// its label contains "OSTREL".
struct LinuxDriveSources {
  QString mountinfo = QStringLiteral("/proc/self/mountinfo");
  QString sys_class_block = QStringLiteral("/sys/class/block");
  QString by_label = QStringLiteral("/dev/disk/by-label");
  QString udisksctl = QStringLiteral("udisksctl");
};
struct LinuxDeckVolume {
  QString mount_point;
  QString device;  // "/dev/sdb1"
  QString label;
};
std::optional<LinuxDeckVolume> _find_linux_deck_volume(const LinuxDriveSources& src);
std::shared_ptr<DeckDriveAccess> _linux_deck_drive_access(LinuxDriveSources src);
#endif

}  // namespace ostrel
