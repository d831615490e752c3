#pragma once
// What lower areas need of the main window's device link without including app/: the one
// source of link state, and a way to write a command line to the active reader.
#include <QString>

namespace ostrel {

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // Writes one command line (a "\n" is added when missing) through the active reader's
  // rate-governed write_command. False when the line was not written: no active reader,
  // no open port, a byte transfer holding the link, or the write failed.
  virtual bool write_device_line(const QString& line) = 0;
  virtual bool device_connected() const = 0;
  virtual bool device_frozen() const = 0;
  virtual QString device_type() const = 0;
  virtual QString firmware_version() const = 0;
  virtual QString device_serial() const = 0;
};

}  // namespace ostrel
