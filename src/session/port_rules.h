#pragma once
// Which serial port is the deck: USB vendor id, the firmware's own USB interface, and
// description keywords. Pure functions over the system's port list, in enumeration order.
#include "device/port_enumerator.h"

#include <QList>
#include <QString>

namespace ostrel {

inline constexpr int OSTREL_USB_VID = 0x303A;

// The port's USB interface: as the system reported it, else read from the end of its
// location; -1 when unknown.
int _port_interface(const PortInfo& p);

// Score rules of auto-detection: 3 vendor id, 2 "Ostrel" in the description, 1 a generic
// USB-serial keyword, 0 otherwise. The highest score wins, the first enumerated on a tie;
// "" when nothing scores.
int _autodetect_score(const PortInfo& p);
QString _autodetect_ostrel_port(const QList<PortInfo>& ports);

struct ClassifiedPorts {
  QString fw;  // the firmware's command port (interface 1), "" when none
  QString dl;  // the chip's download-mode port, "" when none or when fw was found
};
ClassifiedPorts _classify_ostrel_ports(const QList<PortInfo>& ports);

// The firmware port, else the first port with a best-port keyword, else `selected`.
QString _best_device_port(const QList<PortInfo>& ports, const QString& selected);

}  // namespace ostrel
