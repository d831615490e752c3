/*
 * A one-shot thread: run() lists the ports, marks the likely ones by their description, sorts them
 * and hands the result over in a single ports_found signal.
 */
#include "device/serial_port_scanner.h"

#include "core/capabilities.h"
#include "core/log.h"
#include "device/port_enumerator.h"

#include <QDebug>

#include <algorithm>

namespace ostrel {

bool _is_likely_port_description(const QString& description) {
  // The match is case-sensitive: "USB Serial Port" counts as likely, "usb serial port" does not.
  static const char* const kWords[] = {"USB Serial", "CP210", "CH340", "CH341", "UART", "ESP32", "Ostrel"};
  for (const char* w : kWords)
    if (description.contains(QLatin1String(w))) return true;
  return false;
}

QList<ScannedPort> _sort_scanned_ports(QList<ScannedPort> ports) {
  std::stable_sort(ports.begin(), ports.end(), [](const ScannedPort& a, const ScannedPort& b) {
    if (a.likely != b.likely) return a.likely;
    // Character order, not numeric: "COM10" comes before "COM9".
    return QString::compare(a.device, b.device, Qt::CaseSensitive) < 0;
  });
  return ports;
}

SerialPortScanner::SerialPortScanner(Enumerate enumerate, QObject* parent)
    : QThread(parent), _enumerate(std::move(enumerate)) {
  // Both types must be registered before a queued connection can carry them from this thread to
  // the receiver's.
  qRegisterMetaType<ostrel::ScannedPort>();
  qRegisterMetaType<QList<ostrel::ScannedPort>>();
}

SerialPortScanner::~SerialPortScanner() { wait(); }

void SerialPortScanner::run() {
  QList<ScannedPort> found;
  run_contained(
      [&] {
        // Leaves the lambda only, so the signal below still goes out.
        if (!HAS_SERIAL) return;
        QList<PortInfo> ports;
        try {
          ports = _enumerate ? _enumerate() : port_enumerator()->ports();
        } catch (const std::exception& e) {
          qDebug().noquote() << "port scan failed:" << e.what();
          return;
        }
        for (const PortInfo& p : ports)
          found.append({p.name, p.description, _is_likely_port_description(p.description)});
        found = _sort_scanned_ports(found);
      },
      QStringLiteral("SerialPortScanner.run"));
  // A skipped scan or a failed listing gets here too, with an empty list, so the receiver need not
  // wait for a separate error signal.
  emit ports_found(found);
}

}  // namespace ostrel
