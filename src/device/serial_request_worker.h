#pragma once
// One request/reply exchange with the device (icon listing, renaming, deleting) under the
// exclusive transfer framing, on its own thread.
#include "device/transfer_kind.h"

#include <QString>
#include <QThread>

#include <memory>

namespace ostrel {

class CDCReader;

// `finished(ok, message)` is emitted once, from the worker's thread just before it ends;
// delete the worker on QThread::finished (deleteLater), not in the handler of this one.
class SerialRequestWorker : public QThread {
  Q_OBJECT

 public:
  SerialRequestWorker(std::shared_ptr<CDCReader> reader, const QString& command, const QString& ok_prefix,
                      const QString& err_prefix, double timeout_s = 5.0, QObject* parent = nullptr);
  // Waits for a thread still running rather than let it outlive its object.
  ~SerialRequestWorker() override;

  // Tests shorten the waits; set before start(). The ok deadline is the time-out.
  TransferKind _kind;

 signals:
  void finished(bool ok, const QString& message);

 protected:
  void run() override;

 private:
  void exchange(bool& ok, QString& message);
  // Shared: a reconnect meanwhile must not free the reader under a running transfer.
  std::shared_ptr<CDCReader> _reader;
  QString _command;
  QString _ok_prefix;
  QString _err_prefix;
};

}  // namespace ostrel
