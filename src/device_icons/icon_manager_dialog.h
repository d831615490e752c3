#pragma once
// The icon manager: the one window through which the user puts icons on the deck over the
// cable (one file, or a batch through the upload queue) or edits what is stored there. GUI
// thread; the upload itself runs on a FileStreamWorker's thread.
#include "ui/frameless_dialog.h"

#include <QByteArray>
#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QLabel;
class QPushButton;
class QSettings;
class QStackedWidget;
class QThread;
class QVBoxLayout;

namespace ostrel {

class CDCReader;
class FileStreamWorker;
class SpinnerWidget;

// The deck's rule for stream names plus the ".png" ending every icon name needs.
bool _validate_icon_name(const QString& name);
// A stream name derived from a file's name: lower case, odd runs folded to "_", at most 28
// stem characters, "icon" when nothing is left.
QString _suggest_icon_name(const QString& path);
// The subtitle of a failed single upload: the device's reason in words, else the message.
QString _single_upload_reason_text(const QString& message);

// Shared by the icon dialogs: the warning for a name that breaks the rule above; a
// frameless scrolling list added to `lay`, answering the list's own layout; and the end of a
// worker thread still running when its dialog goes (its signals no longer reach `owner`).
void _warn_invalid_icon_name(QWidget* parent);
QVBoxLayout* _add_scroll_list(QVBoxLayout* lay);
void _join_worker(QThread* worker, QObject* owner);

// A frame that reports a full left click (press and release inside it).
class _ClickableCard : public QFrame {
  Q_OBJECT
 public:
  explicit _ClickableCard(QWidget* parent = nullptr);
 signals:
  void clicked();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  bool _pressed = false;
};

class _StreamModePickerDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit _StreamModePickerDialog(QWidget* parent = nullptr);
  QString choice;  // "" until picked, then "add" or "edit"
  _ClickableCard* _add_card = nullptr;
  _ClickableCard* _edit_card = nullptr;
  QPushButton* _cancel_btn = nullptr;
};

class IconManagerDialog : public FramelessDialog {
  Q_OBJECT
 public:
  using ReaderSource = std::function<std::shared_ptr<CDCReader>()>;
  // `reader_source` answers the current device reader, or null while there is no link.
  IconManagerDialog(QSettings* settings, ReaderSource reader_source, QWidget* parent = nullptr);
  ~IconManagerDialog() override;

  void _stream_new_icon();
  std::optional<QByteArray> _read_icon_file(const QString& path);
  std::pair<std::optional<QString>, bool> _prompt_icon_name_and_save(const QString& suggested);
  bool _save_icon_locally(const QString& name, const QByteArray& data);
  void _stream_icons_queue(std::shared_ptr<CDCReader> reader, const QStringList& paths);

  void _on_upload_progress(int sent, int total);
  void _on_upload_status(const QString& text);
  void _on_upload_finished(bool ok, const QString& message);

  bool upload_running() const { return _upload_worker != nullptr; }

  void reject() override;

  // Seams the tests replace: the file chooser and the hand-over to the device icon editor.
  std::function<QStringList()> _choose_files;
  std::function<void(std::shared_ptr<CDCReader>)> _run_icon_editor;
  // Applied to every upload worker before it starts (tests shorten its waits).
  std::function<void(FileStreamWorker&)> _tune_worker;

  QSettings* _settings = nullptr;
  ReaderSource _reader_source;
  QStackedWidget* _stack = nullptr;
  QPushButton* _stream_btn = nullptr;
  QLabel* _new_badge = nullptr;
  QPushButton* _storage_btn = nullptr;
  // Status page.
  SpinnerWidget* _spinner = nullptr;
  QLabel* _status_title = nullptr;
  QLabel* _status_sub = nullptr;
  QPushButton* _status_cancel = nullptr;
  // Manage page (the drive's icons while the deck is a USB drive).
  QLabel* _drop_zone = nullptr;

  FileStreamWorker* _upload_worker = nullptr;
  QString _upload_name;
  QByteArray _upload_data;
  bool _upload_save_copy = false;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragLeaveEvent(QDragLeaveEvent* e) override;
  void dropEvent(QDropEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  QWidget* _build_entry_page();
  QWidget* _build_status_page();
  QWidget* _build_manage_page();
  void _place_new_badge();
  void _set_drop_zone_active(bool active);
  // Storage mode lives beside this dialog; until it is present these do nothing.
  void _enter_storage_mode();
  void _import_files(const QStringList& paths);
};

}  // namespace ostrel
