/*
 * Shows the local icon library as a grid of cards to filter, select and delete, and copies it to
 * the deck's drive. `_refresh_grid` collects the icons and loads the cards in batches, and every
 * card is known both by its place in `_card_order` and by file name in `_my_cards`. A sync uses
 * the deck's drive if it is already there; otherwise it sends the storage command and polls until
 * the drive appears, then copies off the GUI thread and offers to eject. Widgets are touched only
 * on the GUI thread: the copy hands back progress texts and a `SyncOutcome`.
 */
#include "device_icons/icon_browser_dialog.h"

#include "core/icon_files.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/platform_utils.h"
#include "device/cdc_reader.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_packs.h"
#include "device_icons/icon_style.h"
#include "device_icons/icon_thumbs.h"
#include "device_icons/icons8_search.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/open_for_user.h"

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>

namespace ostrel {

namespace {

constexpr int kColumns = 8;
// Cards made in one call of `_load_batch`: 60 icons come as 25, 25 and 10.
constexpr int kBatch = 25;

// Gives only the ending, for texts such as "Delete %1 icon%2?": nothing for 1, "s" for any other
// number, 0 included.
QString icons_plural(int n) { return n == 1 ? QString() : QStringLiteral("s"); }

// Sends presses on a card to the library, whatever the button.
class CardPressFilter : public QObject {
 public:
  explicit CardPressFilter(IconBrowserDialog* dlg) : QObject(dlg), _dlg(dlg) {}
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* card = qobject_cast<QFrame*>(obj);
      // The file name kept as a property on the card is the selection key. Returning true ends the
      // event here, so the card itself does not handle the press.
      if (card) _dlg->_toggle(card->property("fname").toString(), card);
      return true;
    }
    return QObject::eventFilter(obj, e);
  }

 private:
  IconBrowserDialog* _dlg;
};

QString square_button_css() {
  return QStringLiteral("QPushButton { background:%1; border:none; border-radius:8px; } QPushButton:hover { background:%2; }"
                        " QPushButton:disabled { background:%3; }")
      .arg(CARD2, SEP, CARD);
}

}  // namespace

// A running copy looks at this flag before each icon, so at most the icon in hand is finished
// after the library closes.
IconBrowserDialog::~IconBrowserDialog() { _sync_cancel.raise(); }

IconBrowserDialog::IconBrowserDialog(QSettings* settings, IconDeviceControl device,
                                     IconManagerDialog::ReaderSource reader_source, QWidget* parent)
    : FramelessDialog(QStringLiteral("Icons"), parent),
      _settings(settings),
      _device(std::move(device)),
      _reader_source(std::move(reader_source)) {
  // The order matters: `_refresh_grid` at the end makes cards, which need the thumbnail loader and
  // the grid host from `_build_ui`. The limit of one per slice means one call of `_load_batch`,
  // that is up to 25 cards, for each turn of the event loop.
  _thumbs = new IconThumbLoader(QSize(32, 32), this);
  setFixedSize(820, 620);
  setModal(true);
  _run_popup = [](QDialog* popup) { popup->exec(); };
  _build_ui();
  _grid_slices.set_most_per_slice(1);
  _grid_slices.hold_layout(_grid_host);
  _refresh_grid();
}

void IconBrowserDialog::_build_ui() {
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(16, 8, 16, 12);
  lay->setSpacing(8);

  auto* top = new QHBoxLayout;
  top->setSpacing(6);
  _filter = new QLineEdit;
  _filter->setPlaceholderText(QStringLiteral("Filter local icons..."));
  _filter->setFixedHeight(36);
  _filter->setStyleSheet(QStringLiteral("QLineEdit { %1 background:%2; color:%3; border:none; border-radius:8px;"
                                        " padding:0 12px; }")
                             .arg(_icon_font_css(11), CARD, WHITE));
  connect(_filter, &QLineEdit::textChanged, this, &IconBrowserDialog::_filter_icons);
  top->addWidget(_filter, 1);
  _count_label = _plain_label(QString());
  _count_label->setStyleSheet(_icon_font_css(10) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  top->addWidget(_count_label);
  auto square = [&](const QString& icon, const QString& tip) {
    auto* b = new QPushButton(_fa(icon, WHITE), QString());
    b->setIconSize(QSize(14, 14));
    b->setFixedSize(36, 36);
    b->setToolTip(tip);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(square_button_css());
    top->addWidget(b);
    return b;
  };
  _folder_btn = square(QStringLiteral("fa5s.folder-open"), QStringLiteral("Open icons folder"));
  connect(_folder_btn, &QPushButton::clicked, this, &IconBrowserDialog::_open_folder);
  _sync_btn = square(QStringLiteral("fa5s.sync-alt"), QStringLiteral("Sync icons to device"));
  connect(_sync_btn, &QPushButton::clicked, this, &IconBrowserDialog::_sync_icons_to_device);
  lay->addLayout(top);

  QScrollArea* scroll = _icon_grid_scroll(6, 2, true, _grid_host, _grid);
  lay->addWidget(scroll, 1);

  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(6);
  _status = _plain_label(QString());
  _status->setStyleSheet(_icon_font_css(10) + QStringLiteral(" color:%1;").arg(_on_glass(ACCENT)));
  bottom->addWidget(_status, 1);
  _delete_btn = _icon_tool_button(QStringLiteral("Delete"), QStringLiteral("fa5s.trash-alt"), DANGER_FILL, DANGER_FILL_HOVER,
                                  32, 10);
  // Shown only while something is selected; `_toggle` switches it with the selection.
  _delete_btn->hide();
  connect(_delete_btn, &QPushButton::clicked, this, &IconBrowserDialog::_delete_selected);
  _icons8_btn = _icon_tool_button(QStringLiteral("Search Icons8"), QStringLiteral("fa5s.search"), ACCENT, ACCENT_HOVER,
                                  32, 10, false, ON_ACCENT);
  connect(_icons8_btn, &QPushButton::clicked, this, &IconBrowserDialog::_open_icons8_search);
  _packs_btn = _icon_tool_button(QStringLiteral("Icon Packs"), QStringLiteral("fa5s.box-open"), CARD2, SEP, 32, 10, false, WHITE);
  connect(_packs_btn, &QPushButton::clicked, this, &IconBrowserDialog::_open_packs_popup);
  bottom->addWidget(_delete_btn);
  bottom->addWidget(_icons8_btn);
  bottom->addWidget(_packs_btn);
  lay->addLayout(bottom);
}

// ---- grid ----

void IconBrowserDialog::_refresh_grid() {
  // Loading stops before the grid is emptied, otherwise a late batch of the previous library could
  // add cards to the new grid.
  _grid_slices.cancel();
  // The old cards leave the grid at once and are let go a slice at a time: a library of
  // thousands of icons is not deleted in one turn.
  _grid_host->layout()->setEnabled(false);
  // From the last item on: each is taken without moving the others.
  while (_grid->count() > 0) delete _grid->takeAt(_grid->count() - 1);
  // Deleting a layout item leaves its widget alive, so the cards are hidden here and queued for
  // deletion. They remain children of the grid host, which may delete them first; `_doomed` holds
  // guarded pointers for that reason.
  for (auto& [name, card] : _card_order) {
    card->hide();
    _doomed.emplace_back(card);
  }
  _grid_host->layout()->setEnabled(true);
  _grid_host->layout()->invalidate();
  // Each step deletes one card and returns true to be called again; entries whose card is already
  // gone are skipped within the same step. False means the queue is empty. A refresh during the
  // demolition just adds its cards to the same queue.
  _demolition.start([this] {
    while (!_doomed.empty()) {
      QPointer<QFrame> card = _doomed.back();
      _doomed.pop_back();
      if (card) {
        delete card.data();
        return true;
      }
    }
    return false;
  });
  // Selection and lookups are emptied together with the grid, as they hold pointers to, or names
  // of, the cards now queued for deletion. Every refresh therefore drops the current selection.
  _card_order.clear();
  _my_cards.clear();
  _my_selected.clear();
  _thumbs->clear();
  _delete_btn->hide();
  _status->clear();
  auto icons = _collect_all_icons();
  _count_label->setText(QString::number(icons.size()));
  _pending = std::move(icons);
  _load_idx = 0;
  // The first batch at once, then one a turn.
  _grid_slices.start([this] { return _load_batch(); }, {}, 1);
}

// Returns true whenever it did work, the last batch included; the call after that finds `_pending`
// empty and returns false. With 60 icons `_load_idx` goes 25, 50, 60, and the fourth call ends the
// loading. An empty library still gets one working call, which sets the count to "0 icons".
bool IconBrowserDialog::_load_batch() {
  if (!_pending) return false;
  const int total = static_cast<int>(_pending->size());
  const int end = std::min(total, _load_idx + kBatch);
  for (; _load_idx < end; ++_load_idx) {
    const auto& [path, name] = (*_pending)[_load_idx];
    QFrame* card = _make_card(path, name);
    // The position follows from the running index across batches: icon 25, the first of the second
    // batch, lands in row 3, column 1.
    _grid->addWidget(card, _load_idx / kColumns, _load_idx % kColumns);
    // Shown here (whatever the filter holds) while the grid's layout is held: left to the
    // layout's own later show, each card would lay out the whole grid again.
    card->show();
    _card_order.emplace_back(name, card);
    _my_cards.insert(name, card);
  }
  if (_load_idx < total) {
    _count_label->setText(QStringLiteral("%1/%2").arg(_load_idx).arg(total));
    return true;
  }
  _count_label->setText(QStringLiteral("%1 icons").arg(total));
  _pending.reset();
  return true;
}

QFrame* IconBrowserDialog::_make_card(const QString& fpath, const QString& fname) {
  auto* card = new QFrame(_grid_host);
  card->setObjectName(QStringLiteral("libCard"));
  // `_delete_selected` reads the path back from the card, and the press filter reads the name, so
  // neither needs a lookup in the icon list.
  card->setProperty("fpath", fpath);
  card->setProperty("fname", fname);
  card->setFixedSize(84, 76);
  card->setCursor(Qt::PointingHandCursor);
  card->setStyleSheet(QStringLiteral("#libCard { background:%1; border-radius:8px; border:none; }").arg(CARD));
  // The caption drops the extension, "mic.png" showing as "mic". A name whose only dot comes first
  // is shown whole.
  const int dot = fname.lastIndexOf(QLatin1Char('.'));
  QLabel* picture = _fill_icon_card(card, dot > 0 ? fname.left(dot) : fname, fname, 7, 4);
  _thumbs->add(picture, fpath);
  // The tick lies over the card's corner, outside its layout, so showing it moves nothing.
  // `_toggle` finds it by its object name.
  auto* check = new QLabel(QStringLiteral("✓"), card);
  check->setObjectName(QStringLiteral("libCheck"));
  check->setFixedSize(16, 16);
  check->move(3, 3);
  check->setAlignment(Qt::AlignCenter);
  check->setStyleSheet(_icon_font_css(9, true) +
                       QStringLiteral(" color:%1; background:%2; border-radius:8px; border:none;").arg(ON_ACCENT, ACCENT));
  check->hide();
  // One filter, made with the first card, serves all cards; it belongs to the dialog and so
  // outlives refreshes of the grid.
  if (!_card_filter) _card_filter = new CardPressFilter(this);
  card->installEventFilter(_card_filter);
  return card;
}

// The set of names is what counts, and the card only mirrors it: border, tick, status text and
// Delete button are all derived from the set after the change.
void IconBrowserDialog::_toggle(const QString& fname, QFrame* card) {
  const bool sel = !_my_selected.contains(fname);
  if (sel) _my_selected.insert(fname);
  else _my_selected.remove(fname);
  if (card) {
    card->setStyleSheet(sel ? QStringLiteral("#libCard { background:%1; border-radius:8px; border:2px solid %2; }").arg(CARD, ACCENT)
                            : QStringLiteral("#libCard { background:%1; border-radius:8px; border:none; }").arg(CARD));
    if (auto* check = card->findChild<QLabel*>(QStringLiteral("libCheck"))) check->setVisible(sel);
  }
  const int n = _my_selected.size();
  _status->setText(n ? QStringLiteral("%1 selected").arg(n) : QString());
  _delete_btn->setVisible(n > 0);
}

void IconBrowserDialog::_filter_icons(const QString& text) {
  const QString needle = text.toLower();
  // Laid out once, not at every card shown or hidden.
  QLayout* lay = _grid_host->layout();
  lay->setEnabled(false);
  // The match ignores case and covers the whole file name with its extension, so "PNG" finds
  // "mic.png". Hiding a card does not change the selection: selected cards that the filter hides
  // are still counted and still deleted by Delete.
  for (auto& [name, card] : _card_order) card->setVisible(needle.isEmpty() || name.toLower().contains(needle));
  lay->setEnabled(true);
  lay->invalidate();
}

void IconBrowserDialog::_delete_selected() {
  if (_my_selected.isEmpty()) return;
  const int n = _my_selected.size();
  const auto answer = QMessageBox::question(this, QStringLiteral("Delete"), QStringLiteral("Delete %1 icon%2?").arg(n).arg(icons_plural(n)),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  int deleted = 0;
  QSet<QString> kept;  // files still there: their cards stay, selected, for another try
  // The loop works on a copy of the names, as it removes entries from `_my_selected` on the way.
  const QStringList names(_my_selected.begin(), _my_selected.end());
  for (const QString& name : names) {
    QFrame* card = _my_cards.value(name);
    if (card) {
      const QString path = card->property("fpath").toString();
      // A file that is already gone is no failure: its card is removed all the same, but it does
      // not count as deleted.
      if (QFileInfo(path).isFile()) {
        if (!QFile::remove(path)) {
          kept.insert(name);
          continue;
        }
        ++deleted;
      }
      _grid->removeWidget(card);
      _my_cards.remove(name);
      // The card must leave `_card_order` before it is deleted, since the placing below and the
      // filter go through that list and use its pointers.
      for (auto it = _card_order.begin(); it != _card_order.end(); ++it)
        if (it->second == card) {
          _card_order.erase(it);
          break;
        }
      delete card;
    }
    _my_selected.remove(name);
    if (deleted % 10 == 0) {
      _status->setText(QStringLiteral("Deleting... %1").arg(deleted));
      QApplication::processEvents();
    }
  }
  // Placed again with the layout off, and laid out once.
  _grid_host->layout()->setEnabled(false);
  // Closes the gaps by giving each remaining card the place of its new index. If the card at index
  // 2 was deleted, the one at index 8 (row 1, column 0) becomes index 7 and moves up to row 0,
  // column 7.
  for (int i = 0; i < static_cast<int>(_card_order.size()); ++i) {
    _grid->removeWidget(_card_order[i].second);
    _grid->addWidget(_card_order[i].second, i / kColumns, i % kColumns);
  }
  _grid_host->layout()->setEnabled(true);
  _grid_host->layout()->invalidate();
  _my_selected = kept;
  _count_label->setText(QStringLiteral("%1 icons").arg(_card_order.size()));
  // A delete that removed nothing begins with that, not with "Deleted 0".
  const int not_deleted = static_cast<int>(kept.size());
  // Of five selected icons with two that cannot be removed, the text is "Deleted 3 · 2 could not
  // be deleted". If all five fail, it is "Could not delete 5 icons". The Delete button stays as
  // long as any are left selected.
  _status->setText(kept.isEmpty() ? QStringLiteral("Deleted %1").arg(deleted)
                   : deleted == 0 ? QStringLiteral("Could not delete %1 icon%2").arg(not_deleted).arg(icons_plural(not_deleted))
                                  : QStringLiteral("Deleted %1 \u00B7 %2 could not be deleted").arg(deleted).arg(not_deleted));
  _delete_btn->setVisible(!kept.isEmpty());
}

void IconBrowserDialog::_open_folder() {
  const QString dir = ICONS_DIR();
  // Without the folder there is nothing to open, and the click does nothing.
  if (!QFileInfo(dir).isDir()) return;
  _open_folder_for_user(dir, this);
}

void IconBrowserDialog::_open_icons8_search() {
  // The popup may have changed the icon folders, so the grid is built anew once it returns,
  // whether or not anything was added.
  _run_popup(new _Icons8Popup(_settings, this));
  _refresh_grid();
}

void IconBrowserDialog::_open_packs_popup() {
  _run_popup(new _PacksPopup(_settings, this));
  _refresh_grid();
}

// ---- sync ----

void IconBrowserDialog::_sync_icons_to_device() {
  if (_sync_running) return;
  // A drive that is already there is used directly: no question, no storage command, and the link
  // is left alone. `_sync_main_ref` is not set on this path.
  if (const std::optional<QString> drive = _find_ostrel_drive()) {
    _do_sync(*drive);
    return;
  }
  std::shared_ptr<CDCReader> reader = _reader_source ? _reader_source() : nullptr;
  // Both are needed: the reader to send the command, and `stop_readers` to let go of the link once
  // the deck leaves it.
  if (!reader || !_device.stop_readers) {
    _status->setText(QStringLiteral("Device not connected via USB"));
    return;
  }
  const auto answer = QMessageBox::question(this, QStringLiteral("Sync"), QStringLiteral("Enter storage mode to sync icons?"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // A line the link does not take (its port gone, a transfer holding it) never reaches the
  // deck: no reboot follows, so neither the wait for its drive nor the stop of the link.
  if (!reader->write_command(QStringLiteral("ENTER_STORAGE\n"))) {
    _status->setText(QStringLiteral("Sync failed: the device did not get the storage command"));
    return;
  }
  // The button has to block a second start while the drive is awaited, because `_sync_running` is
  // set only when the copy begins.
  _sync_btn->setEnabled(false);
  _status->setText(QStringLiteral("Waiting for device..."));
  auto stop = _device.stop_readers;
  // Belongs to the window, like the icon manager's: it happens even if the library closes.
  QObject* anchor = qApp;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) anchor = w;
  QTimer::singleShot(_stop_readers_ms, anchor, [stop] { stop(false); });
  // Remembers that this dialog had the link stopped, so that `_offer_eject` starts the device
  // monitoring again after the eject.
  _sync_main_ref = true;
  _sync_poll_count = 0;
  if (_sync_poll_timer) _sync_poll_timer->deleteLater();
  _sync_poll_timer = new QTimer(this);
  connect(_sync_poll_timer, &QTimer::timeout, this, &IconBrowserDialog::_poll_sync);
  _sync_poll_timer->start(_sync_poll_ms);
}

void IconBrowserDialog::_poll_sync() {
  ++_sync_poll_count;
  _status->setText(QStringLiteral("Scanning drives... (%1/30)").arg(_sync_poll_count));
  const std::optional<QString> drive = _find_ostrel_drive();
  // The drive is looked for before the limit is applied, so one that appears at the 30th try is
  // still used.
  if (drive || _sync_poll_count >= 30) {
    _sync_poll_timer->stop();
    // `deleteLater` because this code runs inside the timer's own signal.
    _sync_poll_timer->deleteLater();
    _sync_poll_timer = nullptr;
  }
  if (drive) {
    _do_sync(*drive);
  } else if (_sync_poll_count >= 30) {
    // Only the time-out gives the button back here; when the drive was found, `_do_sync` keeps it
    // disabled until the copy has ended.
    _sync_btn->setEnabled(true);
    _status->setText(QStringLiteral("Sync failed: timed out waiting for the device's drive"));
  }
}

namespace {

// Filled by the copy on its own thread and read on the GUI thread after it has finished.
// `folder_ok` starts as false, so an early return without a usable folder is reported as a
// failure. Icons already on the drive appear in neither `copied` nor `failed`.
struct SyncOutcome {
  bool folder_ok = false;
  int copied = 0;
  int on_device = 0;
  QStringList failed;   // icons that could not be written to the drive
  QStringList renamed;  // "<local name> → <name on the drive>"
};

}  // namespace

void IconBrowserDialog::_do_sync(const QString& drive) {
  if (_sync_running) return;
  _sync_running = true;
  _sync_btn->setEnabled(false);
  // The drive is a USB stick of unknown speed (or one that stops answering): the copy runs
  // off the window's thread, reports its progress as it goes and ends early when the library
  // closes.
  QPointer<IconBrowserDialog> self(this);
  // The copy itself never follows these pointers: `self` is used only in functions run on the GUI
  // thread, where the dialog cannot vanish between the test and the use.
  const QPointer<QObject> asker(this);
  const CancelFlag cancel = _sync_cancel;
  run_off_gui<std::shared_ptr<SyncOutcome>>(
      this,
      [self, asker, drive, cancel] {
        // Makes the flag the one that `_current_work_cancelled` asks about while this work runs.
        CancelScope scope(cancel);
        auto out = std::make_shared<SyncOutcome>();
        const QString dir = _drive_icons_dir(drive);
        if (!QDir().mkpath(dir)) {
          std::fprintf(stderr, "[Icons] cannot create %s\n", qPrintable(dir));
          return out;
        }
        out->folder_ok = true;
        // Names are compared in lower case because a FAT drive does not tell "Mic.png" from
        // "mic.png". The listing includes hidden and system entries and folders too, since each of
        // them occupies its name.
        QSet<QString> present;
        for (const QString& n : QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
          if (n.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) present.insert(n.toLower());
        const auto icons = _collect_all_icons();
        const int total = static_cast<int>(icons.size());
        for (int i = 0; i < total; ++i) {
          if (_current_work_cancelled()) return out;
          const auto& [path, name] = icons[i];
          // Each icon keeps its own name on the drive; only a name FAT cannot hold is changed,
          // the same way the deck's lines name it.
          const QString on_drive = _drive_icon_filename(name);
          // Presence goes by name alone: an icon already on the drive is neither compared nor
          // written again, even if the local picture has changed. The name is added after each
          // copy, so a later icon that maps to the same drive name does not overwrite the first.
          if (!present.contains(on_drive.toLower())) {
            if (_resize_icon_for_device(path, QDir(dir).filePath(on_drive))) {
              ++out->copied;
              present.insert(on_drive.toLower());
              if (on_drive != name) out->renamed << name + QStringLiteral(" → ") + on_drive;
            } else {
              out->failed << name;
            }
          }
          // Progress is sent every 15 icons and at the last one: for 40 icons at 15, 30 and 40.
          if ((i + 1) % 15 == 0 || i == total - 1) {
            const QString text = QStringLiteral("Syncing... %1/%2").arg(i + 1).arg(total);
            deliver_to_gui(asker, [self, text] {
              // A progress text that arrives after the sync has ended is dropped, so it cannot
              // replace the final result.
              if (!self || !self->_sync_running) return;
              self->_status->setText(text);
              if (self->_sync_progress_seen) self->_sync_progress_seen(text);
            });
          }
        }
        // Counts what the drive holds now, so PNG files that did not come from this library are
        // included. Folders are left out here, unlike in the search for taken names.
        for (const QString& n : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
          if (n.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) ++out->on_device;
        return out;
      },
      [this, drive](std::shared_ptr<SyncOutcome> out) {
        _sync_running = false;
        _sync_btn->setEnabled(true);
        if (!out || !out->folder_ok) {
          _status->setText(QStringLiteral("Sync failed: cannot write to the device"));
          return;
        }
        QString done = QStringLiteral("Synced %1 new icons  •  %2 on device").arg(out->copied).arg(out->on_device);
        QStringList tip;
        if (!out->failed.isEmpty()) {
          // A full or failing drive, an unreadable icon: the sync is not whole, and its text
          // begins with that, never with what reads as done; which ones is in the tooltip.
          const int n = static_cast<int>(out->failed.size());
          // With 3 failures and nothing copied the text is "Sync failed: 3 icons could not be
          // copied"; with 3 failures and 7 copied it is "Sync incomplete: 3 could not be copied  •
          // 7 copied".
          done = out->copied == 0 ? QStringLiteral("Sync failed: %1 icon%2 could not be copied").arg(n).arg(icons_plural(n))
                                  : QStringLiteral("Sync incomplete: %1 could not be copied  •  %2 copied")
                                        .arg(n)
                                        .arg(out->copied);
          tip << QStringLiteral("Not copied to the device:\n") + out->failed.join(QLatin1Char('\n'));
          std::fprintf(stderr, "[Icons] not copied to the device: %s\n", qPrintable(out->failed.join(QStringLiteral(", "))));
        }
        if (!out->renamed.isEmpty()) {
          done += QStringLiteral("  •  %1 renamed").arg(out->renamed.size());
          const QString why = QStringLiteral("Renamed on the device: its drive cannot hold these names");
          tip << why + QStringLiteral(":\n") + out->renamed.join(QLatin1Char('\n'));
          std::fprintf(stderr, "[Icons] %s: %s\n", qPrintable(why), qPrintable(out->renamed.join(QStringLiteral(", "))));
        }
        // Set even when there is nothing to list: the empty text clears the tooltip of an earlier
        // sync.
        _status->setToolTip(tip.join(QStringLiteral("\n\n")));
        _status->setText(done);
        // Ejecting is offered after an incomplete sync as well, but not when the folder could not
        // be created. The timer is bound to the dialog, so closing the library cancels the offer.
        QTimer::singleShot(_offer_eject_ms, this, [this, drive] { _offer_eject(drive); });
      });
}

void IconBrowserDialog::_offer_eject(const QString& drive) {
  const auto answer = QMessageBox::question(this, QStringLiteral("Done"), QStringLiteral("Eject device?"),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) return;
  // The system's eject can take a long while (udisks waits on a busy volume): it runs off the
  // window's thread. The restart of the device monitoring belongs to the main window, not to
  // this dialog, so it still happens when the dialog was closed meanwhile.
  _status->setText(QStringLiteral("Safely ejecting drive..."));
  // Stays empty when the drive was already there at the start of the sync, as this dialog then
  // stopped no link that would need restarting.
  std::function<void()> start;
  if (_sync_main_ref && _device.start_device_monitoring) start = _device.start_device_monitoring;
  // Climbs to the topmost parent and uses it as the context for the work; without a parent the
  // application object takes that part.
  QObject* anchor = qApp;
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) anchor = w;
  QPointer<IconBrowserDialog> self(this);
  QPointer<QObject> anchor_guard(anchor);
  // Copied now, because the dialog may be gone when the eject ends.
  const int restart_ms = _restart_monitoring_ms;
  run_off_gui<bool>(
      anchor, [drive] { return _safe_eject_drive(drive); },
      [self, start, anchor_guard, restart_ms](bool ok) {
        if (self) self->_status->setText(ok ? QStringLiteral("Ejected!") : QStringLiteral("Eject failed — unplug manually"));
        // Monitoring starts again only after a successful eject and after a delay; when the eject
        // failed, the drive may still be mounted.
        if (ok && start && anchor_guard) QTimer::singleShot(restart_ms, anchor_guard, [start] { start(); });
      });
}

}  // namespace ostrel
