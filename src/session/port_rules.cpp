/*
 * Picks the deck's serial port by filtering and ranking the list it is handed, with no state
 * beyond two constant keyword lists. Auto-detection scores the ports one by one, while the
 * best-port choice first classifies those with the deck's vendor id and falls back to descriptions
 * only when that gives no firmware port. Equal candidates are settled by list order, so reordering
 * the input can change the answer.
 */
#include "session/port_rules.h"

#include <QStringList>

namespace ostrel {

namespace {
const QStringList& score1_keywords() {
  static const QStringList k = {QStringLiteral("USB Serial"), QStringLiteral("CP210"), QStringLiteral("CH340"),
                                QStringLiteral("CH341"),      QStringLiteral("UART"),  QStringLiteral("ESP32"),
                                QStringLiteral("ACM")};
  return k;
}
// Differs from the scoring list: a port described only as "ACM" scores 1 in auto-detection but is
// not picked through this one.
const QStringList& best_keywords() {
  static const QStringList k = {QStringLiteral("USB Serial"), QStringLiteral("CP210"), QStringLiteral("CH340"),
                                QStringLiteral("CH341"),      QStringLiteral("UART"),  QStringLiteral("ESP32"),
                                QStringLiteral("Ostrel")};
  return k;
}
bool contains_any(const QString& text, const QStringList& words) {
  for (const QString& w : words) {
    if (text.contains(w, Qt::CaseSensitive)) return true;
  }
  return false;
}
}  // namespace

int _port_interface(const PortInfo& p) {
  return p.interface_number >= 0 ? p.interface_number : _usb_interface_number(p.location);
}

int _autodetect_score(const PortInfo& p) {
  if (p.vid == OSTREL_USB_VID) return 3;
  if (p.description.contains(QLatin1String("Ostrel"))) return 2;
  if (contains_any(p.description, score1_keywords())) return 1;
  return 0;
}

QString _autodetect_ostrel_port(const QList<PortInfo>& ports) {
  int best = 0;
  QString port;
  for (const PortInfo& p : ports) {
    const int s = _autodetect_score(p);
    if (s > best) {
      best = s;
      port = p.name;
    }
  }
  return port;
}

ClassifiedPorts _classify_ostrel_ports(const QList<PortInfo>& ports) {
  QList<PortInfo> cand;
  for (const PortInfo& p : ports) {
    if (p.vid == OSTREL_USB_VID) cand << p;
  }
  ClassifiedPorts out;
  if (cand.isEmpty()) return out;
  // Interface 1 is sought among all candidates before interface 0 is considered, so a deck listed
  // as 0 then 1 still gives its firmware port.
  for (const PortInfo& p : cand) {
    if (_port_interface(p) == 1) {
      out.fw = p.name;
      return out;
    }
  }
  // A lone candidate with an unknown interface counts as firmware; with two unknown ones, the
  // first becomes `dl` instead.
  if (cand.size() == 1 && _port_interface(cand.first()) < 0) {
    out.fw = cand.first().name;
    return out;
  }
  for (const PortInfo& p : cand) {
    if (_port_interface(p) == 0) {
      out.dl = p.name;
      return out;
    }
  }
  out.dl = cand.first().name;
  return out;
}

QString _best_device_port(const QList<PortInfo>& ports, const QString& selected) {
  const ClassifiedPorts c = _classify_ostrel_ports(ports);
  if (!c.fw.isEmpty()) return c.fw;
  // Also reached when only a download port was found; that port is returned only if its
  // description matches or it is `selected`.
  for (const PortInfo& p : ports) {
    if (contains_any(p.description, best_keywords())) return p.name;
  }
  return selected;
}

}  // namespace ostrel
