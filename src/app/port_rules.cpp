/*
 * Chooses the deck's serial port from a port list in two separate ways. One scores each record and
 * keeps the highest score. The other sorts the records with the deck's vendor id by USB interface
 * number, and the best-port choice takes the firmware port found there before it falls back to
 * keywords. No state passes between calls, so the list's order decides between equals.
 */
#include "app/port_rules.h"

#include <QStringList>

namespace ostrel {

namespace {
const QStringList& score1_keywords() {
  static const QStringList k = {QStringLiteral("USB Serial"), QStringLiteral("CP210"), QStringLiteral("CH340"),
                                QStringLiteral("CH341"),      QStringLiteral("UART"),  QStringLiteral("ESP32"),
                                QStringLiteral("ACM")};
  return k;
}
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

int _interface_number(const PortRecord& p) {
  if (p.interface >= 0) return p.interface;
  const QString& loc = p.location;
  // Scans back over the closing digits: "1-1.2:1.1" stops at the last "1", finds "." before it and
  // gives 1, while "1-1" finds "-" and gives -1.
  int i = loc.size();
  while (i > 0 && loc.at(i - 1).isDigit() && loc.at(i - 1).unicode() < 128) --i;
  // The test for 0 must come before `at(i - 1)`, which would otherwise read index -1 for text made
  // of digits alone.
  if (i == loc.size() || i == 0 || loc.at(i - 1) != QLatin1Char('.')) return -1;
  bool ok = false;
  const int n = loc.mid(i).toInt(&ok);
  // Digits too large for an int also count as no number.
  return ok ? n : -1;
}

int _autodetect_score(const PortRecord& p) {
  if (p.vid == OSTREL_USB_VID) return 3;
  if (p.description.contains(QLatin1String("Ostrel"))) return 2;
  if (contains_any(p.description, score1_keywords())) return 1;
  return 0;
}

QString _autodetect_ostrel_port(const QList<PortRecord>& ports) {
  int best = 0;
  QString port;
  for (const PortRecord& p : ports) {
    const int s = _autodetect_score(p);
    if (s > best) {
      best = s;
      port = p.device;
    }
  }
  return port;
}

ClassifiedPorts _classify_ostrel_ports(const QList<PortRecord>& ports) {
  QList<PortRecord> cand;
  for (const PortRecord& p : ports) {
    if (p.vid == OSTREL_USB_VID) cand << p;
  }
  ClassifiedPorts out;
  if (cand.isEmpty()) return out;
  for (const PortRecord& p : cand) {
    if (_interface_number(p) == 1) {
      out.fw = p.device;
      return out;
    }
  }
  // A lone candidate with no known interface is taken as the firmware port; one known as interface
  // 0 falls through to `dl`.
  if (cand.size() == 1 && _interface_number(cand.first()) < 0) {
    out.fw = cand.first().device;
    return out;
  }
  for (const PortRecord& p : cand) {
    if (_interface_number(p) == 0) {
      out.dl = p.device;
      return out;
    }
  }
  out.dl = cand.first().device;
  return out;
}

QString _best_device_port(const QList<PortRecord>& ports, const QString& selected) {
  const ClassifiedPorts c = _classify_ostrel_ports(ports);
  // `c.dl` is not consulted, so a download-mode port is returned only through a keyword or as
  // `selected`.
  if (!c.fw.isEmpty()) return c.fw;
  for (const PortRecord& p : ports) {
    if (contains_any(p.description, best_keywords())) return p.device;
  }
  return selected;
}

}  // namespace ostrel
