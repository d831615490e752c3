/*
 * Asks the device on a serial port for its firmware version from a worker thread and reports
 * either the version or a sentence saying why there is none. The troubleshooting tips are picked
 * by searching such a sentence for words, so the wording of the reasons and the words searched for
 * have to change together. The timing fields are read by the worker without a lock: set them
 * before start().
 */
#include "wizard/fw_probe.h"

#include "core/capabilities.h"
#include "core/log.h"

#include <QDeadlineTimer>
#include <QFile>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace ostrel {

namespace {

// Dropping non-ASCII bytes lets a prefix match despite noise before it: 0xFF followed by "VER,1"
// becomes "VER,1". The cast matters because char may be signed.
QString ascii_line(const QByteArray& raw) {
  QByteArray kept;
  kept.reserve(raw.size());
  for (char c : raw)
    if (static_cast<unsigned char>(c) < 0x80) kept.append(c);
  return QString::fromLatin1(kept).trimmed();
}

QString error_kind(const std::exception& e) {
  if (dynamic_cast<const SerialTimeoutError*>(&e)) return QStringLiteral("SerialTimeoutError");
  if (dynamic_cast<const SerialError*>(&e)) return QStringLiteral("SerialError");
  return QStringLiteral("Exception");
}

}  // namespace

// "VER,1.2" gives "1.2". Without a colon, lastIndexOf returns -1 and the whole "Software Version"
// line is returned.
std::optional<QString> _fw_version_from_line(const QString& line) {
  if (line.startsWith(QLatin1String("VER,"))) return line.mid(4).trimmed();
  if (line.contains(QLatin1String("Software Version"))) return line.mid(line.lastIndexOf(QLatin1Char(':')) + 1).trimmed();
  return std::nullopt;
}

QString _fw_open_reason(SerialOpenFailure failure, const QString& port) {
  switch (failure) {
    case SerialOpenFailure::InUse:
      return QStringLiteral("%1 is busy — close other apps using it").arg(port);
    case SerialOpenFailure::NotFound:
      return QStringLiteral("%1 not found — check the cable").arg(port);
    case SerialOpenFailure::PermissionDenied:
      return QStringLiteral("No permission to open %1").arg(port);
    case SerialOpenFailure::Other:
      break;
  }
  return QStringLiteral("Could not open %1").arg(port);
}

QString _fw_port_group(const QString& port) {
#ifndef _WIN32
  struct stat st {};
  if (::stat(QFile::encodeName(port).constData(), &st) == 0) {
    // Null when the group id has no entry; the name is copied at once because getgrgid returns
    // shared static storage.
    if (const group* g = ::getgrgid(st.st_gid)) {
      const QString name = QString::fromLocal8Bit(g->gr_name);
      if (!name.isEmpty() && name != QLatin1String("root")) return name;
    }
  }
#else
  (void)port;
#endif
  return QStringLiteral("dialout");
}

// The first match wins. "No response from COM3 (device not answering)" reaches the third set,
// while "Serial error: SerialTimeoutError" matches no word and gets the general advice.
QStringList _fw_tips(const QString& reason, const QString& port) {
  const QString r = reason.toLower();
  auto has = [&](const char* word) { return r.contains(QLatin1String(word)); };
  if (has("permission")) {
    const QString grp = _fw_port_group(port);
    return {QStringLiteral("Your user may not open serial ports."),
            QStringLiteral("Join the port's group, %1:").arg(grp),
            QStringLiteral("sudo usermod -aG %1 $USER").arg(grp),
            QStringLiteral("then log in again and Retry.")};
  }
  if (has("busy") || has("in use") || has("access is denied") || has("another")) {
    return {QStringLiteral("Another app is using this port."), QStringLiteral("Often a 2nd Ostrel Control window —"),
            QStringLiteral("close it from the tray, then Retry.")};
  }
  if (has("not found") || has("no response") || has("not answering")) {
    return {QStringLiteral("No device is answering here."), QStringLiteral("Try another cable or USB port,"),
            QStringLiteral("power-cycle the device, then Retry.")};
  }
  return {QStringLiteral("Reconnect the device and Retry."), QStringLiteral("If it persists, try another cable.")};
}

_FwProbe::_FwProbe(const QString& port, QObject* parent) : QThread(parent), _port(port) {}

// A QThread must not be destroyed while it runs; wait() returns at once if it never started or has
// finished.
_FwProbe::~_FwProbe() { wait(); }

void _FwProbe::run() {
  bool ok = false;
  QString text;
  run_contained(
      [&] {
        if (!HAS_SERIAL || _port.isEmpty()) {
          text = QStringLiteral("Serial support unavailable on this PC");
          return;
        }
        SerialPort port;
        SerialOptions options;
        // Short against the reply window, so a silent device still lets the loop check its
        // deadline.
        options.read_timeout = 0.3;
        options.write_timeout = _reply_s;
        try {
          port.open(_port, options);
        } catch (const SerialOpenError& e) {
          text = _fw_open_reason(e.failure(), _port);
          return;
        } catch (const std::exception&) {
          text = _fw_open_reason(SerialOpenFailure::Other, _port);
          return;
        }
        try {
          QThread::msleep(static_cast<unsigned long>(_settle_s * 1000));
          // Cleared after the pause and before the query: input from the opening is dropped, and
          // the reply cannot be.
          port.reset_input_buffer();
          port.write(QByteArrayLiteral("VER\n"));
          port.flush();
          QString version;
          const QDeadlineTimer deadline(static_cast<qint64>(_reply_s * 1000));
          while (!deadline.hasExpired()) {
            const QString line = ascii_line(port.readline());
            if (line.isEmpty()) continue;
            // A version line with nothing after its marker also ends the loop, and is then
            // reported as no response.
            if (const std::optional<QString> v = _fw_version_from_line(line)) {
              version = *v;
              break;
            }
          }
          if (!version.isEmpty()) {
            ok = true;
            text = version;
          } else {
            text = QStringLiteral("No response from %1 (device not answering)").arg(_port);
          }
        } catch (const std::exception& e) {
          text = QStringLiteral("Serial error: ") + error_kind(e);
        }
        // The result is already settled, so a failing close must not change it.
        try {
          port.close();
        } catch (...) {
        }
      },
      QStringLiteral("_FwProbe.run"));
  // Work that stopped before setting a result leaves the text empty; listeners still get a reason.
  if (!ok && text.isEmpty()) text = QStringLiteral("Serial error: Exception");
  emit done(ok, text);
}

}  // namespace ostrel
