#pragma once
// The icon library: every local icon (the program's folder and the user's) in one grid, to
// filter, select and delete, with the Icons8 search and the icon packs beside it, and a sync
// that copies what the deck lacks onto its USB drive. GUI thread; the card pictures and the
// copy to the drive are done off it.
#include "core/cancel_flag.h"
#include "device_icons/icon_manager_dialog.h"
#include "ui/frameless_dialog.h"
#include "ui/slice_builder.h"

#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QFrame;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTimer;

namespace ostrel {
class IconThumbLoader;
}

namespace ostrel {

class IconBrowserDialog : public FramelessDialog {
  Q_OBJECT
 public:
  // `device` and `reader_source` are the window's link as the icon manager holds it; the
  // library uses them only when it has to put the deck into storage mode itself.
  IconBrowserDialog(QSettings* settings, IconDeviceControl device, IconManagerDialog::ReaderSource reader_source,
                    QWidget* parent = nullptr);
  // A copy still running stops after the icon it is writing.
  ~IconBrowserDialog() override;

  void _build_ui();
  void _refresh_grid();
  // Builds the next batch of cards; false when none was left. One batch a turn of the event
  // loop, through the window's shared slice builder.
  bool _load_batch();
  // The grid is still being built, or old cards still being let go (tests).
  bool loading() const { return _grid_slices.running() || _demolition.running(); }
  QFrame* _make_card(const QString& fpath, const QString& fname);
  void _toggle(const QString& fname, QFrame* card);
  void _filter_icons(const QString& text);
  void _delete_selected();
  void _open_folder();
  void _open_icons8_search();
  void _open_packs_popup();
  void _sync_icons_to_device();
  void _poll_sync();
  void _do_sync(const QString& drive);
  void _offer_eject(const QString& drive);

  // Waits of the sync (tests shorten them).
  int _stop_readers_ms = 500;
  int _sync_poll_ms = 1000;
  int _offer_eject_ms = 500;
  int _restart_monitoring_ms = 3000;
  // Runs a popup modally (tests drive it); the default shows it with exec().
  std::function<void(QDialog*)> _run_popup;
  // Told each progress text of a copy as it is shown (tests).
  std::function<void(const QString&)> _sync_progress_seen;

  QSettings* _settings = nullptr;
  IconDeviceControl _device;
  IconManagerDialog::ReaderSource _reader_source;

  QLineEdit* _filter = nullptr;
  QLabel* _count_label = nullptr;
  QPushButton* _folder_btn = nullptr;
  QPushButton* _sync_btn = nullptr;
  QWidget* _grid_host = nullptr;
  QGridLayout* _grid = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _delete_btn = nullptr;
  QPushButton* _icons8_btn = nullptr;
  QPushButton* _packs_btn = nullptr;

  // Cards in grid order, by file name; each keeps the path it was built from.
  std::vector<std::pair<QString, QFrame*>> _card_order;
  QHash<QString, QFrame*> _my_cards;
  QSet<QString> _my_selected;
  std::optional<std::vector<std::pair<QString, QString>>> _pending;
  int _load_idx = 0;
  SliceBuilder _grid_slices;
  // Cards of an earlier grid, hidden, deleted a slice at a time.
  std::vector<QPointer<QFrame>> _doomed;
  SliceBuilder _demolition;
  QTimer* _sync_poll_timer = nullptr;
  int _sync_poll_count = 0;
  // Set only when the library itself sent the storage command.
  bool _sync_main_ref = false;
  // A copy to the drive is under way (off the window's thread).
  bool _sync_running = false;
  CancelFlag _sync_cancel;
  IconThumbLoader* _thumbs = nullptr;
  QObject* _card_filter = nullptr;  // turns a press on a card into a toggle
};

}  // namespace ostrel
