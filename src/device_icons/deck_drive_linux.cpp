/*
 * Finds the deck's volume by following each mount table entry to its block device, that device's
 * sysfs directory and its udev label link. The first mount that passes all the tests wins.
 * Ejecting repeats the search, then has udisksctl unmount the volume and power off the drive.
 */
#include "device_icons/deck_drive.h"

#include "core/child_process.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <cstdio>

namespace ostrel {

namespace {

// The mount table escapes blanks, tabs, newlines and backslashes as three octal digits.
QString unescape_octal(const QByteArray& in) {
  // "MY\040DECK" becomes "MY DECK": octal 040 is 32, a blank. A backslash without three octal
  // digits after it is kept as it stands.
  QByteArray out;
  for (int i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 3 < in.size()) {
      bool ok = false;
      const int v = in.mid(i + 1, 3).toInt(&ok, 8);
      if (ok) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += in[i];
  }
  return QString::fromUtf8(out);
}

// udev writes unsafe bytes of a label as "\xHH".
QString unescape_hex(const QString& in) {
  // Bytes are gathered first and decoded as UTF-8 at the end, because a letter such as "\xc3\xa9"
  // spans two escapes.
  QByteArray out;
  const QByteArray b = in.toUtf8();
  for (int i = 0; i < b.size(); ++i) {
    if (b[i] == '\\' && i + 3 < b.size() && b[i + 1] == 'x') {
      bool ok = false;
      const int v = b.mid(i + 2, 2).toInt(&ok, 16);
      if (ok) {
        out += char(v);
        i += 3;
        continue;
      }
    }
    out += b[i];
  }
  return QString::fromUtf8(out);
}

QByteArray read_small(const QString& path) {
  QFile f(path);
  // An unreadable file gives an empty result, which the caller's test against "1" treats as not
  // removable.
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(4096).trimmed();
}

// Removable media, or any disk on a USB bus (some bridges do not set the removable bit).
bool on_removable_disk(const LinuxDriveSources& src, const QString& name) {
  const QString node = QDir(src.sys_class_block).filePath(name);
  // Resolves the class link to the real device directory, whose path shows the bus; it is empty
  // when there is no such device.
  const QString real = QFileInfo(node).canonicalFilePath();
  if (real.isEmpty()) return false;
  // The removable flag belongs to the disk, not the partition. For sdb1 the real path ends in
  // "sdb/sdb1", and its parent is the disk.
  const QString disk = QFileInfo::exists(QDir(real).filePath(QStringLiteral("partition")))
                           ? QFileInfo(real).absolutePath()
                           : real;
  if (read_small(QDir(disk).filePath(QStringLiteral("removable"))) == "1") return true;
  return real.contains(QLatin1String("/usb"));
}

QString label_of(const LinuxDriveSources& src, const QString& name) {
  QDir dir(src.by_label);
  // QDir::System is needed because the links lead to device nodes, which a plain listing leaves
  // out.
  for (const QFileInfo& fi : dir.entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
    const QString target = QFile::symLinkTarget(fi.absoluteFilePath());
    // The link's name is the label and its target the device: "OSTREL" pointing to "../../sdb1"
    // matches the name "sdb1".
    if (!target.isEmpty() && QFileInfo(target).fileName() == name) return unescape_hex(fi.fileName());
  }
  return {};
}

class LinuxDeckDrive : public DeckDriveAccess {
 public:
  explicit LinuxDeckDrive(LinuxDriveSources src) : _src(std::move(src)) {}

  std::optional<QString> find() override {
    const auto vol = _find_linux_deck_volume(_src);
    if (!vol) return std::nullopt;
    return vol->mount_point;
  }

  bool eject(const QString& root) override {
    // Looked up again: only the deck's own volume, still mounted where the dialog found it.
    const auto vol = _find_linux_deck_volume(_src);
    if (!vol || QDir::cleanPath(vol->mount_point) != QDir::cleanPath(root)) return false;
    // Power-off is tried only after the unmount succeeded.
    return run({QStringLiteral("unmount"), QStringLiteral("-b"), vol->device, QStringLiteral("--no-user-interaction")}) &&
           run({QStringLiteral("power-off"), QStringLiteral("-b"), vol->device, QStringLiteral("--no-user-interaction")});
  }

 private:
  bool run(const QStringList& args) {
    QProcess p;
    // Merged so that the failure message below includes what the tool wrote to stderr.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(_src.udisksctl, args);
    // Quit does not wait for a udisks that hangs (the daemon finishes the job by itself).
    if (!_wait_child(p, 30000)) {
      // A false wait covers both a program that never started and one that ran past 30 s; the
      // process error tells them apart.
      if (p.error() == QProcess::FailedToStart)
        std::fprintf(stderr, "[Storage] cannot run %s: %s\n", qPrintable(_src.udisksctl), qPrintable(p.errorString()));
      else
        std::fprintf(stderr, "[Storage] %s %s timed out\n", qPrintable(_src.udisksctl), qPrintable(args.value(0)));
      return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
      std::fprintf(stderr, "[Storage] %s %s failed: %s\n", qPrintable(_src.udisksctl), qPrintable(args.value(0)),
                   p.readAll().trimmed().constData());
      return false;
    }
    return true;
  }

  LinuxDriveSources _src;
};

}  // namespace

std::optional<LinuxDeckVolume> _find_linux_deck_volume(const LinuxDriveSources& src) {
  QFile f(src.mountinfo);
  if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
  const QList<QByteArray> lines = f.readAll().split('\n');
  for (const QByteArray& line : lines) {
    // Split before unescaping: blanks inside a path are still "\040" here and cannot shift the
    // fields.
    const QList<QByteArray> fields = line.split(' ');
    // A variable number of optional fields precedes the lone "-", so the source is counted from
    // there. In "36 25 8:17 / /media/OSTREL rw shared:29 - vfat /dev/sdb1 rw" the dash is at 7,
    // the device at 9 and the mount point at 4. The empty piece after the last newline has no dash
    // and is skipped.
    const int dash = fields.indexOf("-");
    if (dash < 6 || dash + 2 >= fields.size()) continue;
    const QString device = unescape_octal(fields[dash + 2]);
    // Drops file systems without a device node, such as proc and tmpfs.
    if (!device.startsWith(QLatin1String("/dev/"))) continue;
    const QString name = QFileInfo(device).fileName();
    if (name.isEmpty() || !on_removable_disk(src, name)) continue;
    const QString label = label_of(src, name);
    if (!_is_deck_label(label)) continue;
    return LinuxDeckVolume{unescape_octal(fields[4]), device, label};
  }
  return std::nullopt;
}

std::shared_ptr<DeckDriveAccess> _linux_deck_drive_access(LinuxDriveSources src) {
  return std::make_shared<LinuxDeckDrive>(std::move(src));
}

// The empty braces select the real system paths given as defaults in LinuxDriveSources.
std::shared_ptr<DeckDriveAccess> _platform_deck_drive_access() { return _linux_deck_drive_access({}); }

}  // namespace ostrel
