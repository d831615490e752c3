#pragma once
// The Port page's one-shot firmware read: opens the chosen port on its own (no device reader
// runs during setup), asks "VER" and waits 2.5 s for the version line. It reports once, with
// the version or a reason the page shows the user, and is deleted when its thread ends.
#include "device/serial_port.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <optional>

namespace ostrel {

class _FwProbe : public QThread {
  Q_OBJECT
 public:
  explicit _FwProbe(const QString& port, QObject* parent = nullptr);
  // Waits for a run still under way (at most the reply window and a read).
  ~_FwProbe() override;

  const QString _port;
  // Seconds: the pause after opening, and the wait for the version after "VER".
  double _settle_s = 0.2;
  double _reply_s = 2.5;

 signals:
  // ok: the text is the firmware version; otherwise the reason.
  void done(bool ok, const QString& text);

 protected:
  void run() override;
};

// The version a line carries: "VER,<v>" gives <v>, a line holding "Software Version" the text
// after its last ":" (both trimmed, possibly empty); nothing for any other line.
std::optional<QString> _fw_version_from_line(const QString& line);

// The reason shown when `port` does not open.
QString _fw_open_reason(SerialOpenFailure failure, const QString& port);

// Troubleshooting lines for a reason; `port` names the port for the permission tips (the
// group that owns it).
QStringList _fw_tips(const QString& reason, const QString& port);

// The group that owns a port's device file ("dialout" when it cannot be told).
QString _fw_port_group(const QString& port);

}  // namespace ostrel
