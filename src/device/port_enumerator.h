#pragma once
// The system's serial ports with what port detection needs: name, description, USB vendor
// and product ids, and the USB location with its interface number. The process-wide
// enumerator is injectable so tests can present a pseudo-terminal as the deck.
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace ostrel {

struct PortInfo {
  QString name;              // what the reader opens, e.g. "/dev/ttyACM0" or "COM3"
  QString description;       // empty when the system gives none
  QString location;          // USB location text, e.g. "1-3:1.1"; empty when not USB
  int vid = -1;              // USB vendor id, -1 when unknown
  int pid = -1;              // USB product id, -1 when unknown
  int interface_number = -1; // USB interface, -1 when unknown
};

// The run of decimal digits at the very end of a location text, after a "." ("1-3:1.1"
// gives 1); -1 when the location is empty or does not end so.
int _usb_interface_number(const QString& location);

class PortEnumerator {
 public:
  virtual ~PortEnumerator() = default;
  // Ports in the system's enumeration order. May throw when enumeration fails.
  virtual QList<PortInfo> ports() = 0;
};

// QSerialPortInfo for names, descriptions and ids; sysfs for the USB location and interface
// number (`sysfs_root` defaults to "/sys").
class SystemPortEnumerator : public PortEnumerator {
 public:
  explicit SystemPortEnumerator(const QString& sysfs_root = QStringLiteral("/sys"));
  QList<PortInfo> ports() override;
  // The sysfs part alone: fills location and interface number of `info` from
  // <root>/class/tty/<basename of name>/device.
  void add_sysfs_details(PortInfo& info) const;

 private:
  QString _sysfs_root;
};

// A fixed list, or a function: for tests and development tools.
class StaticPortEnumerator : public PortEnumerator {
 public:
  explicit StaticPortEnumerator(std::function<QList<PortInfo>()> source) : _source(std::move(source)) {}
  QList<PortInfo> ports() override { return _source(); }

 private:
  std::function<QList<PortInfo>()> _source;
};

// The process-wide enumerator (the system's unless replaced). Thread-safe.
std::shared_ptr<PortEnumerator> port_enumerator();
// Replaces it; null restores the system's.
void set_port_enumerator(std::shared_ptr<PortEnumerator> enumerator);

}  // namespace ostrel
