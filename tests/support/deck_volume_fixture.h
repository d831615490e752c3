#pragma once
// The deck's USB volume as the system's own drive layer (Linux) sees it, in a temporary
// folder: a mount table, sysfs and label links holding one removable disk labelled "OSTREL",
// mounted at `mount_point`. For tests and benchmarks that eject through the real layer with a
// `udisksctl` of their own.
#include "device_icons/deck_drive.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace ostrel::test {

struct DeckVolumeFixture {
  QTemporaryDir dir;
  LinuxDriveSources src;
  QString mount_point;

  // `udisksctl`: the tool the layer runs (a path).
  bool make(const QString& udisksctl) {
    const QDir root(dir.path());
    const QString disk = QStringLiteral("sys/devices/pci0000:00/usb1/1-2/host6/block/sdc");
    if (!root.mkpath(disk) || !root.mkpath(QStringLiteral("sys/class/block")) || !root.mkpath(QStringLiteral("by-label")) ||
        !root.mkpath(QStringLiteral("media/OSTREL/icons")))
      return false;
    if (!write(root.filePath(disk + QStringLiteral("/removable")), "1\n")) return false;
    if (!QFile::link(root.filePath(disk), root.filePath(QStringLiteral("sys/class/block/sdc"))) ||
        !QFile::link(QStringLiteral("../../sdc"), root.filePath(QStringLiteral("by-label/OSTREL"))))
      return false;
    mount_point = root.filePath(QStringLiteral("media/OSTREL"));
    if (!write(root.filePath(QStringLiteral("mountinfo")),
               "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n61 22 8:32 / " + mount_point.toUtf8() +
                   " rw,nosuid shared:41 - vfat /dev/sdc rw\n"))
      return false;
    src.mountinfo = root.filePath(QStringLiteral("mountinfo"));
    src.sys_class_block = root.filePath(QStringLiteral("sys/class/block"));
    src.by_label = root.filePath(QStringLiteral("by-label"));
    src.udisksctl = udisksctl;
    return true;
  }

 private:
  static bool write(const QString& path, const QByteArray& text) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
  }
};

}  // namespace ostrel::test
