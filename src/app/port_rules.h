#pragma once
// Which serial port is the deck: USB vendor id, the firmware's own USB interface, and
// description keywords. Pure functions over the system's port list, in enumeration order.
#include <QList>
#include <QString>

namespace ostrel {

struct PortRecord {
  QString device;       // port name ("/dev/ttyACM0", "COM5")
  QString description;  // empty when the system gives none
  int vid = -1;         // USB vendor id, -1 when not a USB port
  QString location;     // USB location ("1-1.2:1.1"); may be empty
  int interface = -1;   // USB interface number when known directly (sysfs), else -1
};

inline constexpr int OSTREL_USB_VID = 0x303A;

// The interface number: `interface` when known, else the decimal digits that end the
// location after a "."; -1 when there are none.
int _interface_number(const PortRecord& p);

// Score rules of auto-detection: 3 vendor id, 2 "Ostrel" in the description, 1 a generic
// USB-serial keyword, 0 otherwise. The highest score wins, the first enumerated on a tie;
// "" when nothing scores.
int _autodetect_score(const PortRecord& p);
QString _autodetect_ostrel_port(const QList<PortRecord>& ports);

struct ClassifiedPorts {
  QString fw;  // the firmware's command port (interface 1), "" when none
  QString dl;  // the chip's download-mode port, "" when none or when fw was found
};
ClassifiedPorts _classify_ostrel_ports(const QList<PortRecord>& ports);

// The firmware port, else the first port with a best-port keyword, else `selected`.
QString _best_device_port(const QList<PortRecord>& ports, const QString& selected);

}  // namespace ostrel
