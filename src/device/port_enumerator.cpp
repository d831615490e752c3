/*
 * Lists the serial ports Qt reports and adds their USB location and interface number from sysfs.
 * ports() fills each entry and hands it to add_sysfs_details(), which falls back to the digits of
 * the location text when sysfs gives no number. The process-wide enumerator lives in one slot
 * guarded by g_enum_mutex.
 */
#include "device/port_enumerator.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSerialPortInfo>

#include <mutex>

namespace ostrel {

int _usb_interface_number(const QString& location) {
  int i = location.size();
  while (i > 0 && location[i - 1].isDigit() && location[i - 1].unicode() < 128) --i;
  // "1-3:1.12" leaves i just after the last dot and gives 12; "12" alone, "1-3" and "1-3:1." give
  // -1.
  if (i == location.size() || i == 0 || location[i - 1] != QLatin1Char('.')) return -1;
  bool ok = false;
  const int v = location.mid(i).toInt(&ok);
  // A digit run too large for an int fails the conversion and also gives -1.
  return ok ? v : -1;
}

SystemPortEnumerator::SystemPortEnumerator(const QString& sysfs_root) : _sysfs_root(sysfs_root) {}

void SystemPortEnumerator::add_sysfs_details(PortInfo& info) const {
  const QString base = QFileInfo(info.name).fileName();
  const QString dev = QDir(_sysfs_root).filePath(QStringLiteral("class/tty/%1/device").arg(base));
  const QFileInfo fi(dev);
  if (!fi.exists()) return;
  // The tty's device is the USB interface ("1-3:1.1") for CDC ACM ports; for a USB serial
  // converter it is one level below the interface.
  QDir d(fi.canonicalFilePath());
  // Tries the device's directory, then its parent. The one holding the number file also names the
  // location, unless the caller already set one.
  for (int up = 0; up < 2; ++up) {
    const QString num_file = d.filePath(QStringLiteral("bInterfaceNumber"));
    if (QFile::exists(num_file)) {
      if (info.location.isEmpty()) info.location = d.dirName();
      QFile f(num_file);
      if (f.open(QIODevice::ReadOnly)) {
        bool ok = false;
        // The file holds hexadecimal text: "0a" is interface 10.
        const int n = QString::fromLatin1(f.readAll()).trimmed().toInt(&ok, 16);
        if (ok) info.interface_number = n;
      }
      break;
    }
    if (!d.cdUp()) break;
  }
  if (info.interface_number < 0) info.interface_number = _usb_interface_number(info.location);
}

QList<PortInfo> SystemPortEnumerator::ports() {
  QList<PortInfo> out;
  for (const QSerialPortInfo& p : QSerialPortInfo::availablePorts()) {
    PortInfo info;
    info.name = p.systemLocation().isEmpty() ? p.portName() : p.systemLocation();
#if defined(Q_OS_WIN)
    info.name = p.portName();
#endif
    info.description = p.description();
    if (p.hasVendorIdentifier()) info.vid = p.vendorIdentifier();
    if (p.hasProductIdentifier()) info.pid = p.productIdentifier();
    add_sysfs_details(info);
    out.append(info);
  }
  return out;
}

namespace {
std::mutex g_enum_mutex;
// Created on first use; both callers hold g_enum_mutex while they use the reference.
std::shared_ptr<PortEnumerator>& enum_slot() {
  static std::shared_ptr<PortEnumerator> e;
  return e;
}
}  // namespace

std::shared_ptr<PortEnumerator> port_enumerator() {
  std::lock_guard<std::mutex> lk(g_enum_mutex);
  auto& e = enum_slot();
  if (!e) e = std::make_shared<SystemPortEnumerator>();
  // The caller shares ownership, so an enumerator replaced meanwhile lives until its last user
  // drops it.
  return e;
}

void set_port_enumerator(std::shared_ptr<PortEnumerator> enumerator) {
  std::lock_guard<std::mutex> lk(g_enum_mutex);
  enum_slot() = std::move(enumerator);
}

}  // namespace ostrel
