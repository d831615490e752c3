#pragma once
// Uploads a batch of icons to the deck strictly one after another (the deck takes one icon
// transfer at a time), one row per file; failed or skipped rows can be renamed and retried.
// GUI thread; each upload runs on its own FileStreamWorker thread.
#include "ui/frameless_dialog.h"

#include <QByteArray>
#include <QFrame>
#include <QSet>
#include <QString>
#include <QVector>

#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace ostrel {

class CDCReader;
class FileStreamWorker;

class _QueueRowFrame : public QFrame {
  Q_OBJECT
 public:
  explicit _QueueRowFrame(int idx, QWidget* parent = nullptr);
  void set_clickable(bool on);
  bool clickable() const { return _clickable; }
  int index() const { return _idx; }
 signals:
  void clicked(int idx);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  int _idx;
  bool _clickable = false;
};

struct IconQueueItem {
  QString path;
  QString name;
  QByteArray data;
};

// The queue's phrase for a device refusal, or the message itself.
QString _queue_reason_phrase(const QString& message);
// "<stem>-<n>.png" for the first n >= 2 not in `used`, the stem cut so the name stays within
// 32 characters.
QString _next_free_icon_name(const QString& name, const QSet<QString>& used);

class _IconUploadQueueDialog : public FramelessDialog {
  Q_OBJECT
 public:
  enum State { PENDING = 0, UPLOADING = 1, DONE = 2, FAILED = 3, SKIPPED = 4 };
  using SaveCallback = std::function<bool(const QString&, const QByteArray&)>;

  _IconUploadQueueDialog(QWidget* parent, std::shared_ptr<CDCReader> reader, QVector<IconQueueItem> items,
                         bool save_local_default = true, SaveCallback save_local_cb = {});
  ~_IconUploadQueueDialog() override;

  void _set_row_status(int idx, int state, const QString& text = QString());
  QString _summary_text() const;
  void _start_next();
  void _on_row_clicked(int idx);
  void _request_stop();
  void _finish_queue();

  void reject() override;

  // Applied to every upload worker before it starts (tests shorten its waits).
  std::function<void(FileStreamWorker&)> _tune_worker;

  std::shared_ptr<CDCReader> _reader;
  QVector<IconQueueItem> _items;
  QVector<int> _states;
  QVector<QString> _errors;
  QSet<QString> _used_names;
  int _active = -1;
  FileStreamWorker* _worker = nullptr;
  int _done = 0, _failed = 0, _saved = 0;
  bool _stop = false;
  bool _closed = false;
  SaveCallback _save_cb;

  QCheckBox* _save_check = nullptr;
  QLabel* _active_lbl = nullptr;
  QProgressBar* _bar = nullptr;
  QLabel* _bytes_lbl = nullptr;
  QLabel* _summary_lbl = nullptr;
  QPushButton* _stop_btn = nullptr;
  QPushButton* _close_btn = nullptr;
  QVector<_QueueRowFrame*> _rows;
  QVector<QLabel*> _row_icons, _row_names, _row_status;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void _build_ui();
  void _build_row(int idx);
  void _refresh_summary();
  void _on_item_finished(bool ok, const QString& message);
};

}  // namespace ostrel
