#pragma once
// Lists the icons stored on the deck and renames or deletes them over the running link, one
// request at a time (the deck handles one icon operation at a time). Local copies in the
// user icons folder follow. GUI thread; each request runs on a SerialRequestWorker thread.
#include "device_icons/icon_names.h"
#include "ui/frameless_dialog.h"
#include "ui/slice_builder.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ostrel {

class CDCReader;
class SerialRequestWorker;

class IconThumbLoader;

class _EditIconsDialog : public FramelessDialog {
  Q_OBJECT
 public:
  _EditIconsDialog(QWidget* parent, std::shared_ptr<CDCReader> reader, const QString& user_icons_dir);
  ~_EditIconsDialog() override;

  void _refresh();
  void _on_rename(const QString& old_name);
  void _on_delete(const QString& name);
  bool busy() const { return _request != nullptr; }

  void reject() override;
  void done(int r) override;

  // Applied to every request worker before it starts (tests shorten its waits).
  std::function<void(SerialRequestWorker&)> _tune_worker;

  std::shared_ptr<CDCReader> _reader;
  QString _user_icons_dir;
  QStringList _names;
  SerialRequestWorker* _request = nullptr;
  QVBoxLayout* _list = nullptr;
  QLabel* _status_lbl = nullptr;
  QLabel* _count_lbl = nullptr;
  QPushButton* _refresh_btn = nullptr;
  QPushButton* _close_btn = nullptr;
  QList<QWidget*> _rows;
  // One row per icon the deck lists, a slice at a time.
  SliceBuilder _row_slices;
  IconThumbLoader* _thumbs = nullptr;

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void _build_ui();
  QWidget* _build_row(const QString& name);
  void _clear_rows();
  // Starts one request; `done` runs on the GUI thread with the worker's result.
  void _start(const QString& command, const QString& ok_prefix, const QString& err_prefix, double timeout_s,
              std::function<void(bool, const QString&)> done);
  void _on_list(bool ok, const QString& message);
};

}  // namespace ostrel
