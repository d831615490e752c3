#pragma once
// The device's own update requests: "CHECK_UPDATE" asks the maker web service whether newer
// firmware exists and answers with an "UPDATE_RESULT" line; "FW_DO_UPDATE" downloads the
// firmware that check found and flashes it. Both answer on background threads that the
// handler owns and joins. The handler is a device-session participant: it connects every
// reader's check_update and fw_do_update signals to the two slots, and ends its threads as
// the application quits.
#include "core/owned_threads.h"
#include "device/device_participant.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace ostrel {

class CDCReader;

// What the handler needs of the device session. GUI thread only.
class DeviceUpdateHost {
 public:
  virtual ~DeviceUpdateHost() = default;
  virtual std::shared_ptr<CDCReader> _get_active_reader() = 0;
  virtual QString firmware_version() const = 0;  // "" until the device answered "VER"
  virtual QString device_type() const = 0;       // "" until the device answered "DEV_TYPE"
  virtual void _start_device_monitoring() = 0;
};

// Waits of the device-initiated flow; tests shorten them.
struct DeviceUpdateTimings {
  double check_timeout = 10.0;     // update-check request
  double download_timeout = 30.0;  // firmware download
  double lock_wait = 10.0;
  double settle = 0.050;
  double ready_deadline = 10.0;
  double poll = 0.050;
  double before_payload = 0.3;
  int chunk_size = 4096;
  double chunk_gap = 0.030;
  double ok_deadline = 30.0;
  int reconnect_delay_ms = 15000;
};

class DeviceUpdateHandler : public QObject, public DeviceParticipant {
  Q_OBJECT

 public:
  // The largest image the device-initiated road downloads, the same limit the firmware
  // worker applies.
  static constexpr qint64 kMaxDownloadBytes = 4194304;

  explicit DeviceUpdateHandler(DeviceUpdateHost* host, QObject* parent = nullptr);
  ~DeviceUpdateHandler() override;  // shuts down
  void set_timings(const DeviceUpdateTimings& timings);

  // Quit: a check or a download in flight is aborted, a flash stops between chunks or
  // waits, nothing more is written to the device, and every thread is joined. Later
  // requests are ignored. GUI thread.
  void shutdown();
  // Background jobs not yet joined (running, or ended and not yet forgotten).
  int job_count() const { return _jobs.count(); }

  // The firmware address the last successful check found ("" until then). Any thread.
  QString _fw_pending_url() const;

  // Text from the web service that goes into a device line, made safe for one line.
  static QString _one_line(const QString& text);
  // The update-check address for the given device.
  static QString _update_check_url(const QString& base, const QString& device_type, const QString& version);

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void quitting() override { shutdown(); }

 public slots:
  void _handle_device_update_check();
  void _handle_device_do_update();

 signals:
  // Background results, queued to the handler's thread (what tests and diagnostics watch).
  void update_check_answered(const QString& line);
  // outcome: 1 flashed, 0 failed after the transfer, -1 stopped without an outcome.
  void device_flash_done(int outcome);

 private:
  struct Shared;
  void on_flash_outcome(bool ok);
  DeviceUpdateHost* _host;
  std::shared_ptr<Shared> _shared;
  OwnedThreads _jobs;
};

}  // namespace ostrel
