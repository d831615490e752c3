#pragma once
// The icon manager: the one window through which the user puts icons on the deck over the
// cable (one file, or a batch through the upload queue) or edits what is stored there. GUI
// thread; the upload itself runs on a FileStreamWorker's thread, and in storage mode the work
// on the deck's drive (listing, card pictures, import, delete) off the window's thread.
#include "core/cancel_flag.h"
#include "core/off_gui.h"
#include "device_icons/icon_names.h"
#include "ui/frameless_dialog.h"
#include "ui/slice_builder.h"

#include <QByteArray>
#include <QFrame>
#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QLabel;
class QGridLayout;
class QPushButton;
class QSettings;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QWidget;

namespace ostrel {

class CDCReader;
class FileStreamWorker;
class IconThumbLoader;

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

// One icon of the deck's drive in the storage-mode grid; a left press toggles its selection.
class _IconCard : public QFrame {
  Q_OBJECT
 public:
  _IconCard(const QString& icon_path, const QString& filename, QWidget* parent = nullptr);
  void set_selected(bool sel);
  bool selected() const { return _selected; }
  QString icon_path;
  QString filename;
  QLabel* picture = nullptr;  // filled off the window's thread
 signals:
  void clicked(const QString& filename);

 protected:
  void mousePressEvent(QMouseEvent* e) override;

 private:
  void restyle();
  QLabel* _check = nullptr;
  bool _selected = false;
};

// Ejects the deck's drive off the GUI thread (the platform calls block).
class _EjectWorker : public QThread {
  Q_OBJECT
 public:
  explicit _EjectWorker(const QString& drive, QObject* parent = nullptr) : QThread(parent), _drive(drive) {}
 signals:
  void finished(bool success);

 protected:
  void run() override;

 private:
  QString _drive;
};

// The window's device link as storage mode needs it. An empty function means there is no
// window behind the dialog.
struct IconDeviceControl {
  // Stops the link; notify_device false: the deck is not told to reboot.
  std::function<void(bool notify_device)> stop_readers;
  std::function<void()> start_device_monitoring;
};

// Waits of the storage-mode flow (tests shorten them).
struct StorageTimings {
  int stop_readers_ms = 500;
  int first_poll_ms = 2000;
  int poll_ms = 1000;
  int poll_attempts = 30;
  int found_ms = 300;
  int loading_ms = 400;
  int reboot_wait_ms = 3000;
  int reconnect_ms = 2000;
  int reconnect_polls = 15;
  int reconnected_ms = 600;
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

  // The largest icon file that is read to be streamed.
  static constexpr qint64 kMaxIconBytes = 524288;

  void _stream_new_icon();
  std::optional<QByteArray> _read_icon_file(const QString& path);
  std::pair<std::optional<QString>, bool> _prompt_icon_name_and_save(const QString& suggested);
  bool _save_icon_locally(const QString& name, const QByteArray& data);
  QString _last_save_error;  // why the last local copy was not saved
  void _stream_icons_queue(std::shared_ptr<CDCReader> reader, const QStringList& paths);

  void _on_upload_progress(int sent, int total);
  void _on_upload_status(const QString& text);
  void _on_upload_finished(bool ok, const QString& message);

  bool upload_running() const { return _upload_worker != nullptr; }

  void reject() override;

  // Storage mode: the deck as a USB drive.
  void _enter_storage_mode();
  void _start_drive_poll();
  void _poll_drive();
  void _load_icons_async();
  void _show_manage_page();
  // Lists the drive off the window's thread and rebuilds the grid; `then` runs once it is.
  void _refresh_grid(std::function<void()> then = {});
  void _add_icons();
  void _import_files(const QStringList& paths);
  void _open_icon_browser();
  void _on_card_clicked(const QString& filename);
  void _update_selection_ui();
  void _toggle_select_all();
  void _clear_selection();
  void _delete_selected();
  void _done_flow();
  void _on_eject_done(bool success);
  void _begin_reconnect();
  void _hook_reader_signal();
  void _on_reader_connected(bool ok, const QString& port = QString());
  void _poll_reconnect();
  void _start_spinner();
  void _update_spinner();
  void _stop_spinner();

  IconDeviceControl _device;
  StorageTimings _timings;
  // The chooser of "Add Icons" and the icon library's run (tests replace both).
  std::function<QStringList()> _choose_import_files;
  std::function<void()> _run_icon_browser;
  // Free bytes on the drive, negative when unknown (tests stand in for a full drive).
  std::function<qint64(const QString& root)> _free_space;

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
  QLabel* _spin_label = nullptr;
  QLabel* _status_title = nullptr;
  QLabel* _status_sub = nullptr;
  QPushButton* _status_cancel = nullptr;
  int _spin_angle = 0;
  QTimer* _spin_timer = nullptr;
  QPixmap _spin_base;
  // Manage page (the drive's icons while the deck is a USB drive).
  QLabel* _path_label = nullptr;
  QLabel* _count_label = nullptr;
  QPushButton* _add_btn = nullptr;
  QPushButton* _browse_btn = nullptr;
  QPushButton* _select_all_btn = nullptr;
  QPushButton* _delete_btn = nullptr;
  QPushButton* _done_btn = nullptr;
  QWidget* _sel_bar = nullptr;
  QLabel* _sel_label = nullptr;
  QPushButton* _clear_sel_btn = nullptr;
  QWidget* _grid_host = nullptr;
  QGridLayout* _grid = nullptr;
  QLabel* _drop_zone = nullptr;
  QSet<QString> _selected_icons;
  QHash<QString, _IconCard*> _icon_cards;
  // One card per icon on the deck's drive, a slice at a time.
  SliceBuilder _card_slices;
  bool filling_grid() const { return _card_slices.running(); }
  IconThumbLoader* _thumbs = nullptr;
  RequestGeneration _listing_generation;
  // An import or a delete is under way on the drive (off the window's thread); an eject asked
  // meanwhile waits for it.
  bool _drive_busy = false;
  bool _eject_when_idle = false;
  CancelFlag _drive_cancel;
  // Storage-mode state.
  std::optional<QString> _drive;
  bool _in_storage = false;
  QTimer* _poll_timer = nullptr;
  int _poll_count = 0;
  _EjectWorker* _eject_worker = nullptr;
  QTimer* _reconnect_timer = nullptr;
  int _reconnect_count = 0;
  bool _reconnect_ok = false;
  QPointer<CDCReader> _hooked_reader;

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
  bool eventFilter(QObject* watched, QEvent* event) override;
  void _set_drop_zone_active(bool active);
  void _fill_grid(const QString& dir, const std::optional<QStringList>& listed);
  void _set_drive_busy(bool busy);
  void _set_status(const QString& title, const QString& sub);
  void _stop_timer(QTimer*& timer);
};

}  // namespace ostrel
