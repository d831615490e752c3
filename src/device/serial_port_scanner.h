#pragma once
// One scan of the system's serial ports for the port picker: likely ports first.
#include "device/port_enumerator.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QThread>

#include <functional>

namespace ostrel {

struct ScannedPort {
  QString device;
  QString description;
  bool likely = false;
};

// Likely when the description holds one of the words USB serial adapters and the deck use.
bool _is_likely_port_description(const QString& description);
// The scan's order: likely ports first, then by device name in plain character order.
QList<ScannedPort> _sort_scanned_ports(QList<ScannedPort> ports);

class SerialPortScanner : public QThread {
  Q_OBJECT

 public:
  // The ports to scan, in the system's order; may throw. Called on the scanner's thread.
  using Enumerate = std::function<QList<PortInfo>()>;

  // `enumerate` is the device session's port list (tests hand both the same fake deck);
  // empty: the process-wide enumerator.
  explicit SerialPortScanner(Enumerate enumerate = {}, QObject* parent = nullptr);
  // Waits for a thread still running rather than let it outlive its object.
  ~SerialPortScanner() override;

 signals:
  void ports_found(const QList<ostrel::ScannedPort>& ports);

 protected:
  void run() override;

 private:
  Enumerate _enumerate;
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::ScannedPort)
Q_DECLARE_METATYPE(QList<ostrel::ScannedPort>)
