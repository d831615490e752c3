#pragma once
// Sends a firmware image to the device over the running connection, as one exclusive
// transfer with the header "FW_UPDATE,<size>", reporting progress and a final message.
#include <QByteArray>
#include <QString>
#include <QThread>

#include <memory>
#include <utility>

namespace ostrel {

class CDCReader;
class SerialError;

// Waits and limits of a firmware transfer; tests shorten the waits.
struct FirmwareTimings {
  double lock_wait = 10.0;        // seconds to wait for the transfer lock
  double settle = 0.050;          // after pausing the reader
  double ready_deadline = 10.0;   // for "FW_UPDATE_READY"
  double poll = 0.050;
  double before_payload = 0.3;    // after the ready answer
  int chunk_size = 4096;
  double chunk_gap = 0.030;       // after each chunk
  int write_tries = 5;            // per chunk, for write time-outs
  double retry_sleep = 0.2;       // after a timed-out write
  double verify_deadline = 60.0;  // for "FW_UPDATE_OK"
};

class FirmwareUpdateWorker : public QThread {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxFirmwareBytes = 4194304;  // 4 MiB

  // `reader` must outlive the worker (the caller keeps it until finished).
  FirmwareUpdateWorker(std::shared_ptr<CDCReader> reader, const QByteArray& image, QObject* parent = nullptr);
  ~FirmwareUpdateWorker() override;  // waits for a transfer in progress to end
  void set_timings(const FirmwareTimings& timings) { _timings = timings; }

 signals:
  void progress(int sent, int total);
  void status(const QString& text);
  void finished(bool ok, const QString& message);

 protected:
  void run() override;

 private:
  struct Result {
    bool ok;
    QString message;
  };
  Result transfer(class ExclusiveTransfer& tx);

  std::shared_ptr<CDCReader> _reader;
  QByteArray _image;
  FirmwareTimings _timings;
};

// Outcome of a link lost (or a write stalled) after `sent_before` of `size` bytes were
// written completely: within the last `tail_bytes` the device has everything but the tail
// and is taken to be rebooting into the new firmware; earlier it is the `failure` message.
std::pair<bool, QString> _link_loss_outcome(qint64 sent_before, qint64 size, const QString& failure,
                                            qint64 tail_bytes = 8192);

// True when a port error was a write that timed out (the device stopped taking bytes), as
// opposed to a lost link.
bool _is_write_timeout(const SerialError& error);

}  // namespace ostrel
