#pragma once
// Stores one file (an icon or a widget-bundle file) on the device over the exclusive
// transfer framing, on its own thread.
#include "device/transfer_kind.h"

#include <QByteArray>
#include <QString>
#include <QThread>

#include <memory>

namespace ostrel {

class CDCReader;

// `finished(ok, message)` is emitted once, from the worker's thread just before it ends;
// delete the worker on QThread::finished (deleteLater), not in the handler of this one.
class FileStreamWorker : public QThread {
  Q_OBJECT

 public:
  static constexpr qint64 kMaxFileBytes = 524288;

  // `command` is "ICON_UPLOAD" or "WIDGET_UPLOAD". `reader` may be null (no connection).
  FileStreamWorker(std::shared_ptr<CDCReader> reader, const QString& command, const QString& file_name,
                   const QByteArray& data, QObject* parent = nullptr);
  // Waits for a thread still running rather than let it outlive its object.
  ~FileStreamWorker() override;

  // Tests shorten the waits; set before start().
  TransferKind _kind = TransferKind::file_stream();

 signals:
  void progress(int sent, int total);
  void status(const QString& text);
  void finished(bool ok, const QString& message);

 protected:
  void run() override;

 private:
  void transfer(bool& ok, QString& message);
  // Shared: a reconnect meanwhile must not free the reader under a running transfer.
  std::shared_ptr<CDCReader> _reader;
  QString _command;
  QString _file_name;
  QByteArray _data;
  QString _ready_tag, _ok_tag, _err_tag;
};

}  // namespace ostrel
