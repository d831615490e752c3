#pragma once
// What lower areas need of the main window's device link without including app/: the one
// source of link state, and a way to write a command line to the active reader.
#include <QString>

#include <functional>

namespace ostrel {

class DeviceHost {
 public:
  virtual ~DeviceHost() = default;
  // Queues one command line (a "\n" is added when missing) for the active reader's writer
  // (its write_command) and returns at once. False when the line was not taken: no active
  // reader, no open port, a byte transfer holding the link; a line taken goes out unless the
  // port fails or the deck stops reading. Any thread.
  virtual bool write_device_line(const QString& line) = 0;
  // The same; when the line was taken, `done(written)` runs on the link's writer thread once
  // it went out (true) or was lost (false). It does not run when the line was not taken.
  virtual bool write_device_line(const QString& line, std::function<void(bool written)> done) {
    const bool taken = write_device_line(line);
    if (taken && done) done(true);
    return taken;
  }
  virtual bool device_connected() const = 0;
  virtual bool device_frozen() const = 0;
  virtual QString device_type() const = 0;
  virtual QString firmware_version() const = 0;
  virtual QString device_serial() const = 0;
};

}  // namespace ostrel
