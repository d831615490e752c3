// The icon manager's storage mode: the deck reboots as a USB drive, its icons are managed as
// plain files, the drive is ejected and the serial link comes back.
#include "device/cdc_reader.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_style.h"
#include "device_icons/icon_thumbs.h"
#include "core/off_gui.h"
#include "core/icon_files.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/standard_dialogs.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStorageInfo>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Cards per row in the manage grid. _fill_grid turns a running index into a cell with it, so index
// 9 lands in row 1, column 2.
constexpr int kGridColumns = 7;
// Space reckoned for one imported icon when the free bytes are checked before a batch, so ten
// files ask for 40960 bytes.
constexpr qint64 kBytesPerIcon = 4096;

// The ending for a counted noun: empty for 1 and "s" for other numbers, zero included, which gives
// "0 icons" and "1 icon".
QString plural(int n) { return n == 1 ? QString() : QStringLiteral("s"); }

// The one test for what counts as an icon, shared by the listing and the import. Case is ignored,
// so "MIC.PNG" passes; only the name is looked at, not the content.
bool is_png_name(const QString& name) { return name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive); }

// The drive's icon names, sorted by character code (upper case first).
QStringList drive_png_names(const QString& dir) {
  QStringList names;
  // Hidden and system files are listed too, so an icon carrying such an attribute can still be
  // seen and deleted here.
  for (const QString& n : QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System))
    if (is_png_name(n)) names << n;
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a < b; });
  return names;
}

}  // namespace

// ---- _IconCard ----

_IconCard::_IconCard(const QString& path, const QString& name, QWidget* parent)
    : QFrame(parent), icon_path(path), filename(name) {
  setObjectName(QStringLiteral("iconCard"));
  setFixedSize(80, 80);
  setCursor(Qt::PointingHandCursor);
  picture = _fill_icon_card(this, name, name, 8, 6);
  // Placed by hand and left out of the card's layout, so showing it moves neither picture nor
  // caption. It is created after them and therefore lies on top.
  _check = new QLabel(QStringLiteral("✓"), this);
  _check->setFixedSize(18, 18);
  _check->move(4, 4);
  _check->setAlignment(Qt::AlignCenter);
  _check->setStyleSheet(_icon_font_css(10, true) +
                        QStringLiteral(" color:%1; background:%2; border-radius:9px; border:none;").arg(ON_ACCENT, ACCENT));
  _check->hide();
  restyle();
}

// Changes the look alone. The dialog's _selected_icons is the record of what is selected, so a
// caller has to keep that set in step.
void _IconCard::set_selected(bool sel) {
  _selected = sel;
  _check->setVisible(sel);
  restyle();
}

// The id selector keeps the border on the card and off its child labels. The hover border exists
// only in the unselected style, so hovering does not thin the 2px border of a selected card.
void _IconCard::restyle() {
  setStyleSheet(_selected ? QStringLiteral("#iconCard { background:%1; border-radius:8px; border:2px solid %2; }")
                                .arg(CARD, ACCENT)
                          : QStringLiteral("#iconCard { background:%1; border-radius:8px; border:none; }"
                                           " #iconCard:hover { border:1px solid %2; }")
                                .arg(CARD, ACCENT));
}

// The card does not flip its own state. It reports its filename, and _on_card_clicked changes the
// set and answers through set_selected.
void _IconCard::mousePressEvent(QMouseEvent* e) {
  QFrame::mousePressEvent(e);
  if (e->button() == Qt::LeftButton) emit clicked(filename);
}

// Lays out a picture above an elided caption and returns the still empty picture label for the
// caller to fill. Both labels are made without a parent; adding them to the layout installed on
// the card hands them to the card, which deletes them.
QLabel* _fill_icon_card(QWidget* card, const QString& caption, const QString& name, int pt, int bottom_margin) {
  auto* lay = new QVBoxLayout(card);
  lay->setContentsMargins(4, 8, 4, bottom_margin);
  lay->setSpacing(4);
  auto* img = new QLabel;
  img->setObjectName(QStringLiteral("iconPicture"));
  img->setFixedSize(32, 32);
  img->setAlignment(Qt::AlignCenter);
  img->setStyleSheet(QStringLiteral("background:transparent; border:none;"));
  lay->addWidget(img, 0, Qt::AlignHCenter);
  auto* text = new ElidedLabel;
  text->setObjectName(QStringLiteral("iconCaption"));
  text->set_full_text(name, caption);
  text->setAlignment(Qt::AlignCenter);
  text->setStyleSheet(_icon_font_css(pt) + QStringLiteral(" color:%1; background:transparent; border:none;").arg(GRAY));
  lay->addWidget(text);
  return img;
}

// ---- _EjectWorker ----

void _EjectWorker::run() {
  // Anything other than a normal answer counts as a failed eject. An exception leaving run() would
  // end the whole program, so it is caught here, and the dialog still gets its signal and can
  // leave the waiting page.
  bool ok = false;
  try {
    ok = _safe_eject_drive(_drive);
  } catch (...) {
    ok = false;
  }
  // Sent from inside run(), so the thread is still winding down when the dialog hears of it. That
  // is why _on_eject_done waits on the worker first.
  emit finished(ok);
}

// ---- pages ----

QPushButton* _icon_tool_button(const QString& text, const QString& fa_name, const QString& bg, const QString& hover,
                               int height, int pt, bool bold, const QString& fg) {
  // Two spaces set the text off from the icon. Code that changes the text later has to bring them
  // along, as _update_selection_ui does.
  auto* b = new QPushButton(_fa(fa_name, fg), QStringLiteral("  ") + text);
  b->setIconSize(QSize(12, 12));
  b->setFixedHeight(height);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { %1 background:%2; color:%4; border:none; border-radius:8px;"
                                  " padding:0 12px; } QPushButton:hover { background:%3; }")
                       .arg(_icon_font_css(pt, bold), bg, hover, fg));
  return b;
}

// Builds the scrolling area for a card grid and answers the inner widget and its grid through the
// two reference parameters. The returned scroll area owns both; the caller has to put it into a
// layout or give it a parent.
QScrollArea* _icon_grid_scroll(int spacing, int margins, bool thin_bar, QWidget*& host, QGridLayout*& grid) {
  QScrollArea* scroll = nullptr;
  if (thin_bar) {
    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background:transparent; }"
                                         " QScrollBar:vertical { width:8px; background:transparent; }"
                                         " QScrollBar::handle:vertical { background:%1; border-radius:4px; min-height:24px; }"
                                         " QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height:0; }")
                              .arg(SEP));
  } else {
    scroll = _make_scroll_area();
  }
  host = new QWidget;
  host->setStyleSheet(QStringLiteral("background:transparent;"));
  // This outer layout is what host->layout() answers, not the grid. _fill_grid switches it off
  // during a rebuild, and its closing stretch keeps a few rows at the top instead of spreading
  // them over the height.
  auto* host_lay = new QVBoxLayout(host);
  host_lay->setContentsMargins(0, 0, 0, 0);
  grid = new QGridLayout;
  grid->setSpacing(spacing);
  grid->setContentsMargins(margins, margins, margins, margins);
  grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  host_lay->addLayout(grid);
  host_lay->addStretch(1);
  scroll->setWidget(host);
  return scroll;
}

// The one page for the waits of storage mode: entering, ejecting and reconnecting. Those steps
// only change the texts, the spinner and the button through the members set here, so the page has
// to exist before _enter_storage_mode runs.
QWidget* IconManagerDialog::_build_status_page() {
  auto* page = new QWidget;
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(40, 40, 40, 40);
  lay->setSpacing(16);
  lay->addStretch(1);
  _spin_label = new QLabel;
  _spin_label->setFixedSize(48, 48);
  _spin_label->setAlignment(Qt::AlignCenter);
  lay->addWidget(_spin_label, 0, Qt::AlignHCenter);
  _status_title = _plain_label(QString());
  _status_title->setAlignment(Qt::AlignCenter);
  _status_title->setStyleSheet(_icon_font_css(14, true) + QStringLiteral(" color:%1;").arg(_title_color()));
  lay->addWidget(_status_title);
  _status_sub = _plain_label(QString());
  _status_sub->setAlignment(Qt::AlignCenter);
  _status_sub->setWordWrap(true);
  _status_sub->setStyleSheet(_icon_font_css(11) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  lay->addWidget(_status_sub);
  lay->addSpacing(12);
  _status_cancel = new QPushButton(QStringLiteral("Cancel"));
  _status_cancel->setFixedSize(140, 40);
  _status_cancel->setCursor(Qt::PointingHandCursor);
  _status_cancel->setStyleSheet(QStringLiteral("QPushButton { %1 color:%2; background:transparent; border:1.5px solid %3;"
                                               " border-radius:10px; } QPushButton:hover { background:%4; color:%5; }"
                                               " QPushButton:disabled { color:%3; }")
                                    .arg(_icon_font_css(12), _close_idle_color(), SEP, CARD, WHITE));
  // The button goes to reject() whether it reads "Cancel" or "Close"; the later steps change its
  // text, not its action.
  connect(_status_cancel, &QPushButton::clicked, this, &IconManagerDialog::reject);
  lay->addWidget(_status_cancel, 0, Qt::AlignHCenter);
  lay->addStretch(1);
  return page;
}

// Builds the page around the grid and also installs the default file chooser, free-space query and
// icon browser. A replacement for one of those has to be set after this has run, or it is
// overwritten.
QWidget* IconManagerDialog::_build_manage_page() {
  _thumbs = new IconThumbLoader(QSize(32, 32), this);
  auto* page = new QWidget;
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(20, 12, 20, 16);
  lay->setSpacing(8);

  auto* path_row = new QHBoxLayout;
  auto* folder = new QLabel;
  folder->setPixmap(_fa(QStringLiteral("fa5s.folder-open"), ACCENT).pixmap(14, 14));
  path_row->addWidget(folder);
  _path_label = _plain_label(QString());
  _path_label->setStyleSheet(_icon_font_css(11) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  path_row->addWidget(_path_label, 1);
  _count_label = _plain_label(QString());
  _count_label->setStyleSheet(_icon_font_css(11) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  path_row->addWidget(_count_label);
  lay->addLayout(path_row);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  _add_btn = _icon_tool_button(QStringLiteral("Add Icons"), QStringLiteral("fa5s.plus"), ACCENT, ACCENT_HOVER, 32, 11, false,
                               ON_ACCENT);
  connect(_add_btn, &QPushButton::clicked, this, &IconManagerDialog::_add_icons);
  _browse_btn = _icon_tool_button(QStringLiteral("Browse Icons"), QStringLiteral("fa5s.search"), CARD2, SEP, 32, 11,
                                  false, WHITE);
  connect(_browse_btn, &QPushButton::clicked, this, &IconManagerDialog::_open_icon_browser);
  _select_all_btn = _icon_tool_button(QStringLiteral("Select All"), QStringLiteral("fa5s.check-double"), CARD2,
                                      SEP, 32, 11, false, WHITE);
  connect(_select_all_btn, &QPushButton::clicked, this, &IconManagerDialog::_toggle_select_all);
  _delete_btn = _icon_tool_button(QStringLiteral("Delete Selected"), QStringLiteral("fa5s.trash-alt"), DANGER_FILL,
                                  DANGER_FILL_HOVER, 32, 11);
  connect(_delete_btn, &QPushButton::clicked, this, &IconManagerDialog::_delete_selected);
  // Shown by _update_selection_ui once at least one icon is selected.
  _delete_btn->hide();
  _done_btn = _icon_tool_button(QStringLiteral("Done"), QStringLiteral("fa5s.check"), GREEN, QStringLiteral("#28b84c"), 32,
                                11, true, ON_GREEN);
  connect(_done_btn, &QPushButton::clicked, this, &IconManagerDialog::_done_flow);
  buttons->addWidget(_add_btn);
  buttons->addWidget(_browse_btn);
  buttons->addWidget(_select_all_btn);
  buttons->addWidget(_delete_btn);
  buttons->addStretch(1);
  buttons->addWidget(_done_btn);
  lay->addLayout(buttons);

  _sel_bar = new QFrame;
  _sel_bar->setObjectName(QStringLiteral("selBar"));
  _sel_bar->setFixedHeight(30);
  _sel_bar->setStyleSheet(QStringLiteral("#selBar { background:%1; border-radius:6px; }").arg(CARD2));
  auto* bar = new QHBoxLayout(_sel_bar);
  bar->setContentsMargins(10, 0, 6, 0);
  _sel_label = _plain_label(QString());
  _sel_label->setStyleSheet(_icon_font_css(10) +
                            QStringLiteral(" color:%1; background:transparent;").arg(ACCENT_TEXT));
  bar->addWidget(_sel_label, 1);
  _clear_sel_btn = new QPushButton(QStringLiteral("Clear selection"));
  _clear_sel_btn->setFlat(true);
  _clear_sel_btn->setCursor(Qt::PointingHandCursor);
  _clear_sel_btn->setStyleSheet(QStringLiteral("QPushButton { %1 color:%2; background:transparent; border:none; }"
                                               " QPushButton:hover { color:%3; }")
                                    .arg(_icon_font_css(10), GRAY, WHITE));
  connect(_clear_sel_btn, &QPushButton::clicked, this, &IconManagerDialog::_clear_selection);
  bar->addWidget(_clear_sel_btn);
  _sel_bar->hide();
  lay->addWidget(_sel_bar);

  QScrollArea* scroll = _icon_grid_scroll(8, 4, true, _grid_host, _grid);
  lay->addWidget(scroll, 1);

  _drop_zone = _plain_label(QStringLiteral("Drag PNG files here or click Add Icons"));
  _drop_zone->setAlignment(Qt::AlignCenter);
  _drop_zone->setFixedHeight(50);
  lay->addWidget(_drop_zone);
  _set_drop_zone_active(false);

  _choose_import_files = [this] {
    return _choose_open_files(this, QStringLiteral("Select PNG Icons"),
                                         QStringLiteral("PNG Images (*.png)"));
  };
  // _import_files calls this on a worker thread, so it captures nothing of the dialog. An invalid
  // volume gives -1, which means unknown and turns the space check off rather than failing the
  // import.
  _free_space = [](const QString& root) {
    const QStorageInfo storage(root);
    return storage.isValid() ? storage.bytesAvailable() : qint64(-1);
  };
  _run_icon_browser = [this] {
    auto* browser = new IconBrowserDialog(_settings, _device, _reader_source, this);
    browser->exec();
  };
  return page;
}

void IconManagerDialog::_set_drop_zone_active(bool active) {
  // Lets callers ask for the highlight even when the manage page has not been built.
  if (!_drop_zone) return;
  _drop_zone->setStyleSheet(_icon_font_css(11) +
                            (active ? QStringLiteral(" color:%1; border:2px dashed %1; border-radius:10px; background:%2;")
                                          .arg(_legible_on(ACCENT, CARD), CARD)
                                    : QStringLiteral(" color:%1; border:2px dashed %2; border-radius:10px; background:%3;")
                                          .arg(GRAY, SEP, CARD)));
}

void IconManagerDialog::_set_status(const QString& title, const QString& sub) {
  _status_title->setText(title);
  _status_sub->setText(sub);
}

// Takes the pointer by reference so that the member itself becomes null and a second call does
// nothing. The timer goes through deleteLater because _poll_drive and others call this from the
// timer's own timeout, where deleting it at once would pull it away under its signal.
void IconManagerDialog::_stop_timer(QTimer*& timer) {
  if (!timer) return;
  timer->stop();
  timer->deleteLater();
  timer = nullptr;
}

// ---- entering and the drive poll ----

void IconManagerDialog::_enter_storage_mode() {
  // Set before the command goes out and taken back below if the command cannot be written.
  _in_storage = true;
  _stack->setCurrentIndex(1);
  _start_spinner();
  _set_status(QStringLiteral("Sending command..."), QString());
  _status_cancel->setText(QStringLiteral("Cancel"));
  _status_cancel->setEnabled(true);
  _status_cancel->show();
  std::shared_ptr<CDCReader> reader = _reader_source ? _reader_source() : nullptr;
  // A reader left over from a deck that is gone drops the line: the deck would never reboot
  // into a drive, and the page would wait for one as if it did.
  if (!reader || !reader->write_command(QStringLiteral("ENTER_STORAGE\n"))) {
    _set_status(QStringLiteral("Could not communicate with device"), QStringLiteral("Make sure device is connected via USB"));
    _stop_spinner();
    _in_storage = false;
    return;
  }
  // The deck is rebooting: the link goes without a "REBOOT" of its own. The stop belongs to
  // the window, so it happens even if this dialog closes first.
  if (_device.stop_readers) {
    // Copied out so that the delayed call needs nothing from the dialog, which may be gone by
    // then. Its context is the parent window, or the application when there is no parent.
    auto stop = _device.stop_readers;
    QObject* anchor = parentWidget() ? static_cast<QObject*>(parentWidget()) : static_cast<QObject*>(qApp);
    QTimer::singleShot(_timings.stop_readers_ms, anchor, [stop] { stop(false); });
  }
  // Bound to the dialog, unlike the stop above, so closing the dialog drops it. With the default
  // timings the link stops at 500 ms and this follows at 2000 ms.
  QTimer::singleShot(_timings.first_poll_ms, this, &IconManagerDialog::_start_drive_poll);
}

void IconManagerDialog::_start_drive_poll() {
  _set_status(QStringLiteral("Waiting for drive to appear..."), QStringLiteral("Device is rebooting into storage mode"));
  _poll_count = 0;
  // A poll still running from an earlier round is ended first, so two timers do not count the
  // attempts together.
  _stop_timer(_poll_timer);
  _poll_timer = new QTimer(this);
  connect(_poll_timer, &QTimer::timeout, this, &IconManagerDialog::_poll_drive);
  _poll_timer->start(_timings.poll_ms);
}

// One scan per timer tick. The attempt is counted before the scan but the limit is tested after
// it, so with 30 attempts a drive that shows up on the 30th is still taken.
void IconManagerDialog::_poll_drive() {
  ++_poll_count;
  _status_sub->setText(QStringLiteral("Scanning drives... (attempt %1/%2)").arg(_poll_count).arg(_timings.poll_attempts));
  const std::optional<QString> drive = _find_ostrel_drive();
  if (drive) {
    // Stopped before moving on; another tick would find the same drive again and queue a second
    // load.
    _stop_timer(_poll_timer);
    _drive = drive;
    _set_status(QStringLiteral("Drive found!"), QDir::toNativeSeparators(*drive));
    QTimer::singleShot(_timings.found_ms, this, &IconManagerDialog::_load_icons_async);
    return;
  }
  if (_poll_count >= _timings.poll_attempts) {
    _stop_timer(_poll_timer);
    _stop_spinner();
    _set_status(QStringLiteral("Drive not found"),
                QStringLiteral("Timed out after 30 seconds. Try again or check USB connection."));
    _status_cancel->setText(QStringLiteral("Close"));
  }
}

void IconManagerDialog::_load_icons_async() {
  if (!_drive) return;
  const QString dir = _drive_icons_dir(*_drive);
  // The drive is a disk of unknown speed: made and counted off the window's thread.
  run_off_gui<int>(
      this,
      [dir] {
        // mkpath also succeeds for a folder that already exists, so a drive without an icon folder
        // gets one. -1 marks a failure and stays distinct from 0, a readable folder with no icons.
        if (!QDir().mkpath(dir) || !QFileInfo(dir).isReadable()) return -1;
        return static_cast<int>(drive_png_names(dir).size());
      },
      [this, dir](int n) {
        // A drive that cannot be read says so rather than leaving "Drive found!" turning forever.
        if (n < 0) {
          _stop_spinner();
          _set_status(QStringLiteral("Could not read the drive"),
                      QStringLiteral("%1 cannot be created or read.").arg(QDir::toNativeSeparators(dir)));
          _status_cancel->setText(QStringLiteral("Close"));
          return;
        }
        // The count serves this message only; _show_manage_page lists the folder anew for the
        // grid.
        _set_status(QStringLiteral("Loading icons..."), QStringLiteral("Found %1 icon%2").arg(n).arg(plural(n)));
        QTimer::singleShot(_timings.loading_ms, this, &IconManagerDialog::_show_manage_page);
      });
}

void IconManagerDialog::_show_manage_page() {
  // The page shows once its listing is there; the spinner turns until then.
  _refresh_grid([this] {
    _stop_spinner();
    _stack->setCurrentIndex(2);
  });
}

// Works in two steps: the names are read on a worker, then _fill_grid builds the cards back on the
// window's thread. Without a drive there is nothing to read, so the grid is emptied and `then`
// runs before this returns.
void IconManagerDialog::_refresh_grid(std::function<void()> then) {
  const QString dir = _drive ? _drive_icons_dir(*_drive) : QString();
  _path_label->setText(QDir::toNativeSeparators(dir));
  if (dir.isEmpty()) {
    _fill_grid(dir, std::nullopt);
    if (then) then();
    return;
  }
  run_off_gui_latest<std::optional<QStringList>>(
      this, &_listing_generation,
      [dir]() -> std::optional<QStringList> {
        // Listing a folder that is gone would give an empty list, just like a folder without
        // icons. The empty optional keeps the two apart.
        if (!QFileInfo(dir).isDir()) return std::nullopt;
        return drive_png_names(dir);
      },
      [this, dir, then](std::optional<QStringList> names) {
        _fill_grid(dir, names);
        if (then) then();
      });
}

void IconManagerDialog::_fill_grid(const QString& dir, const std::optional<QStringList>& listed) {
  // Slices still due from the previous listing would put their cards into the new grid, so they
  // are called off before anything is removed.
  _card_slices.cancel();
  QLayout* top = _grid_host->layout();
  // With the layout off, taking out the old items does not set off a new arrangement each time; it
  // is switched on and invalidated once they are gone.
  top->setEnabled(false);
  // From the last item on: each is taken without moving the others.
  while (_grid->count() > 0) delete _grid->takeAt(_grid->count() - 1);
  for (_IconCard* card : std::as_const(_icon_cards)) {
    // deleteLater acts only when control is back in the event loop, so the card is hidden now to
    // keep it from showing among the new ones.
    card->hide();
    card->deleteLater();
  }
  top->setEnabled(true);
  top->invalidate();
  _icon_cards.clear();
  _thumbs->clear();
  if (!listed) {
    _count_label->setText(QStringLiteral("0 icons"));
    _update_selection_ui();
    return;
  }
  const QStringList& names = *listed;
  _count_label->setText(QStringLiteral("%1 icon%2").arg(names.size()).arg(plural(names.size())));
  const QSet<QString> present(names.begin(), names.end());
  // The selection outlives a refresh as far as its files do: with a, b and c selected and b gone
  // from the drive, a and c stay selected.
  _selected_icons.intersect(present);
  // A drive may hold many icons: their cards come a slice at a time, the grid laid out once a
  // slice.
  _card_slices.hold_layout(_grid_host);
  _card_slices.start(
      names.size(),
      [this, dir, names](int i) {
        const QString path = QDir(dir).filePath(names[i]);
        auto* card = new _IconCard(path, names[i], _grid_host);
        connect(card, &_IconCard::clicked, this, &IconManagerDialog::_on_card_clicked);
        // The selection can change between two slices, so the state is read from the set when the
        // card is made, not when the fill began.
        card->set_selected(_selected_icons.contains(names[i]));
        _grid->addWidget(card, i / kGridColumns, i % kGridColumns);
        card->show();
        _icon_cards.insert(names[i], card);
        _thumbs->add(card->picture, path);
      },
      [this] { _update_selection_ui(); }, 16);
  // Run now for the surviving selection and again after the last slice, because the "Deselect All"
  // text depends on how many cards exist.
  _update_selection_ui();
}

// Brackets a job on the drive: _import_files and _delete_selected call it with true before the
// work starts and with false from the result handler, both on the window's thread.
void IconManagerDialog::_set_drive_busy(bool busy) {
  _drive_busy = busy;
  for (QPushButton* b : {_add_btn, _delete_btn, _select_all_btn, _done_btn})
    if (b) b->setEnabled(!busy);
  if (!busy && _eject_when_idle) {
    // Both flags are down before _done_flow is called. With _drive_busy still set it would merely
    // ask for a later eject again, and with this one left set the next finished job would start
    // another eject.
    _eject_when_idle = false;
    _done_flow();
  }
}

// ---- import ----

void IconManagerDialog::_add_icons() {
  // The mount point is checked before the chooser opens, so the user does not pick files for a
  // drive that has been pulled out.
  if (!_drive || !QFileInfo::exists(*_drive)) {
    _drop_zone->setText(QStringLiteral("Drive disconnected!"));
    return;
  }
  const QStringList paths = _choose_import_files ? _choose_import_files() : QStringList();
  if (!paths.isEmpty()) _import_files(paths);
}

void IconManagerDialog::_import_files(const QStringList& paths) {
  // One job at a time: a second batch asked for during an import or a delete is dropped, not
  // queued.
  if (_drive_busy) return;
  if (!_drive) {
    _drop_zone->setText(QStringLiteral("Drive disconnected!"));
    return;
  }
  // The root and the space query are copied here on the window's thread; the worker lambda gets
  // copies and does not touch the dialog's members.
  const QString root = *_drive;
  const std::function<qint64(const QString&)> free_space = _free_space;
  // Decoding the pictures and writing them to the drive take as long as the files and the
  // drive make them: off the window's thread, which keeps answering meanwhile.
  _set_drive_busy(true);
  _drop_zone->setText(QStringLiteral("Importing..."));
  const CancelFlag cancel = _drive_cancel;
  run_off_gui<QString>(
      this,
      [root, paths, free_space, cancel] {
        CancelScope scope(cancel);
        // Asked before mkpath, which creates missing parents too and could otherwise build the
        // folder where the drive used to be.
        if (!QFileInfo::exists(root)) return QStringLiteral("Drive disconnected!");
        const QString dir = _drive_icons_dir(root);
        QDir().mkpath(dir);
        const qint64 free = free_space ? free_space(root) : -1;
        // The whole batch is refused before a file is written. Three files need 12288 free bytes
        // by this reckoning, and a negative answer skips the test.
        if (free >= 0 && free < kBytesPerIcon * paths.size()) return QStringLiteral("Not enough space on device!");
        // Folders, hidden files and files of other types are included, since a new icon's name can
        // clash with them as well.
        const QStringList entries = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        QSet<QString> existing(entries.begin(), entries.end());
        int added = 0, skipped = 0;
        for (const QString& path : paths) {
          // Looked at between files, so a cancelled import ends after the current one; icons
          // already written stay on the drive and are in the count.
          if (_current_work_cancelled()) break;
          if (!is_png_name(path)) {
            ++skipped;
            continue;
          }
          const QString safe = _safe_icon_filename(QFileInfo(path).fileName(), existing);
          if (_resize_icon_for_device(path, QDir(dir).filePath(safe))) {
            // Added at once so that later files of the batch are checked against it: with
            // one/mic.png and two/mic.png the second sees the first's name as taken. A failed file
            // does not reserve its name.
            existing.insert(safe);
            ++added;
          } else {
            ++skipped;
          }
        }
        return skipped ? QStringLiteral("Added %1 icon%2, skipped %3").arg(added).arg(plural(added)).arg(skipped)
                       : QStringLiteral("Added %1 icon%2").arg(added).arg(plural(added));
      },
      [this](QString message) {
        _drop_zone->setText(message);
        _refresh_grid();
        _set_drive_busy(false);
      });
}

void IconManagerDialog::_open_icon_browser() {
  if (_run_icon_browser) _run_icon_browser();
}

// ---- selection and delete ----

void IconManagerDialog::_on_card_clicked(const QString& filename) {
  // The set changes first and the card follows it. The lookup gives null for a name without a
  // card, and then only the set and the bar change.
  if (_selected_icons.contains(filename)) _selected_icons.remove(filename);
  else _selected_icons.insert(filename);
  if (_IconCard* card = _icon_cards.value(filename)) card->set_selected(_selected_icons.contains(filename));
  _update_selection_ui();
}

void IconManagerDialog::_update_selection_ui() {
  const int n = _selected_icons.size();
  if (n > 0) {
    _sel_bar->show();
    _sel_label->setText(QStringLiteral("%1 icon%2 selected").arg(n).arg(plural(n)));
    _delete_btn->setText(QStringLiteral("  Delete (%1)").arg(n));
    _delete_btn->show();
    // Compared with the cards built so far, so the text may be provisional while slices are still
    // coming. An empty grid does not count as all selected.
    const bool all = !_icon_cards.isEmpty() && n == _icon_cards.size();
    _select_all_btn->setText(all ? QStringLiteral("  Deselect All") : QStringLiteral("  Select All"));
  } else {
    _sel_bar->hide();
    _delete_btn->hide();
    _select_all_btn->setText(QStringLiteral("  Select All"));
  }
}

void IconManagerDialog::_toggle_select_all() {
  // At least as many names as cards means there is nothing left to add, so the button clears
  // instead. With 3 of 5 selected it adds the other two. More names than cards can occur while a
  // refreshed grid is still filling.
  if (_selected_icons.size() >= _icon_cards.size()) {
    _clear_selection();
    return;
  }
  for (auto it = _icon_cards.begin(); it != _icon_cards.end(); ++it) {
    _selected_icons.insert(it.key());
    it.value()->set_selected(true);
  }
  _update_selection_ui();
}

void IconManagerDialog::_clear_selection() {
  _selected_icons.clear();
  for (_IconCard* card : std::as_const(_icon_cards)) card->set_selected(false);
  _update_selection_ui();
}

void IconManagerDialog::_delete_selected() {
  // The busy test keeps a delete from running beside an import or another delete.
  if (!_drive || _selected_icons.isEmpty() || _drive_busy) return;
  const int n = _selected_icons.size();
  // "No" is the default button, so pressing Enter by reflex deletes nothing.
  const auto answer = QMessageBox::question(this, QStringLiteral("Delete Icons"),
                                            QStringLiteral("Delete %1 selected icon%2?").arg(n).arg(plural(n)),
                                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  const QString dir = _drive_icons_dir(*_drive);
  // A copy of the names goes to the worker, while the set stays with the window's thread, where
  // clicks may still change it.
  const QStringList names(_selected_icons.begin(), _selected_icons.end());
  _set_drive_busy(true);
  const CancelFlag cancel = _drive_cancel;
  run_off_gui<int>(
      this,
      [dir, names, cancel] {
        CancelScope scope(cancel);
        // The deck unplugged (or rebooted) under the page: its folder is gone with the drive.
        if (!QFileInfo(dir).isDir()) return -1;
        int deleted = 0;
        for (const QString& name : names) {
          if (_current_work_cancelled()) break;
          if (QFile::remove(QDir(dir).filePath(name))) ++deleted;
        }
        return deleted;
      },
      [this, n](int deleted) {
        // Cleared before the refresh, so the rebuilt cards come up unselected, including those of
        // files that could not be removed.
        _selected_icons.clear();
        // A file the drive kept is told, not counted among the deleted; a delete that removed
        // nothing begins with that.
        const int kept = n - deleted;
        // Tested first, because -1 is a marker and not a count and would make `kept` one more than
        // n. Otherwise 10 selected and 7 removed leave 3 kept, and the last branch reports both
        // numbers.
        if (deleted < 0) {
          _drop_zone->setText(QStringLiteral("Drive disconnected! Nothing was deleted"));
        } else if (kept == 0) {
          _drop_zone->setText(QStringLiteral("Deleted %1 icon%2").arg(deleted).arg(plural(deleted)));
        } else if (deleted == 0) {
          _drop_zone->setText(QStringLiteral("Could not delete %1 icon%2").arg(n).arg(plural(n)));
        } else {
          _drop_zone->setText(
              QStringLiteral("Deleted %1 of %2 icons \u00B7 %3 could not be deleted").arg(deleted).arg(n).arg(kept));
        }
        _refresh_grid();
        _set_drive_busy(false);
      });
}

// ---- leaving: eject and reconnect ----

void IconManagerDialog::_done_flow() {
  // An eject is already running; a second request must not start another worker on the same drive.
  if (_eject_worker) return;
  // Never eject under a copy or a delete: the eject follows once it has ended.
  if (_drive_busy) {
    _eject_when_idle = true;
    return;
  }
  // With no drive found there is nothing to eject, and the dialog closes as accepted.
  if (!_drive) {
    accept();
    return;
  }
  _stack->setCurrentIndex(1);
  _start_spinner();
  _set_status(QStringLiteral("Safely ejecting drive..."), QString());
  // The way out is hidden while the eject runs; _on_eject_done brings it back if the eject fails.
  _status_cancel->hide();
  // Made without a parent, so the dialog's child cleanup does not destroy a thread that is still
  // running, which Qt treats as fatal.
  _eject_worker = new _EjectWorker(*_drive);
  connect(_eject_worker, &_EjectWorker::finished, this, &IconManagerDialog::_on_eject_done);
  // This is QThread's own signal, sent after run() has returned, and not the worker's
  // finished(bool) of the line above. Deleting on that one could hit a live thread.
  connect(_eject_worker, &QThread::finished, _eject_worker, &QObject::deleteLater);
  _eject_worker->start();
}

void IconManagerDialog::_on_eject_done(bool success) {
  // The result was sent from within run(), so the thread is joined before the pointer is dropped.
  // The worker still exists here, since its deletion is posted after this call was.
  if (_eject_worker) _eject_worker->wait();
  _eject_worker = nullptr;
  if (!success) {
    // A failure leaves _drive and _in_storage as they were, because the deck is still a drive.
    _set_status(QStringLiteral("Eject failed — unplug manually"), QStringLiteral("Or close this dialog and try again"));
    _stop_spinner();
    _status_cancel->setText(QStringLiteral("Close"));
    _status_cancel->show();
    return;
  }
  _set_status(QStringLiteral("Drive ejected"), QStringLiteral("Waiting for device to reboot..."));
  // From here on the deck counts as out of storage mode, though the link is back only once
  // _on_reader_connected hears a success.
  _in_storage = false;
  _reconnect_count = 0;
  QTimer::singleShot(_timings.reboot_wait_ms, this, &IconManagerDialog::_begin_reconnect);
}

void IconManagerDialog::_begin_reconnect() {
  // With no window behind the dialog nothing can bring the link back, so the dialog is done.
  if (!_device.start_device_monitoring) {
    _stop_spinner();
    accept();
    return;
  }
  _set_status(QStringLiteral("Reconnecting to device..."), QStringLiteral("Attempt 1/%1").arg(_timings.reconnect_polls));
  _reconnect_ok = false;
  if (_hooked_reader) disconnect(_hooked_reader.data(), &CDCReader::connected, this, nullptr);
  // Forgotten even if the same reader comes back; _hook_reader_signal skips a reader it knows and
  // would leave it unconnected.
  _hooked_reader = nullptr;
  _device.start_device_monitoring();
  // Hooked after monitoring has started, since that may be what puts a new reader in place.
  _hook_reader_signal();
  _stop_timer(_reconnect_timer);
  _reconnect_timer = new QTimer(this);
  connect(_reconnect_timer, &QTimer::timeout, this, &IconManagerDialog::_poll_reconnect);
  _reconnect_timer->start(_timings.reconnect_ms);
}

// Can be called repeatedly: without a reader, or with the one already hooked, it changes nothing;
// a new reader replaces the old connection. Only a QPointer is kept, so the dialog does not keep
// the reader alive and the pointer turns null when the reader goes.
void IconManagerDialog::_hook_reader_signal() {
  std::shared_ptr<CDCReader> reader = _reader_source ? _reader_source() : nullptr;
  if (!reader || reader.get() == _hooked_reader.data()) return;
  if (_hooked_reader) disconnect(_hooked_reader.data(), &CDCReader::connected, this, nullptr);
  _hooked_reader = reader.get();
  // Queued, so a success reported while start_device_monitoring is still running is handled after
  // it has returned, on the dialog's thread.
  connect(reader.get(), &CDCReader::connected, this,
          [this](bool ok, const QString& port) { _on_reader_connected(ok, port); }, Qt::QueuedConnection);
}

void IconManagerDialog::_on_reader_connected(bool ok, const QString& /*port*/) {
  // A failed connection is ignored and the polling goes on. The flag lets the first success
  // through alone, so a repeated signal does not schedule another accept.
  if (!ok || _reconnect_ok) return;
  _reconnect_ok = true;
  // A further tick would write an attempt count over the success message.
  _stop_timer(_reconnect_timer);
  _stop_spinner();
  _set_status(QStringLiteral("Device reconnected!"), QString());
  _status_cancel->hide();
  QTimer::singleShot(_timings.reconnected_ms, this, &IconManagerDialog::accept);
}

void IconManagerDialog::_poll_reconnect() {
  ++_reconnect_count;
  if (_reconnect_ok) return;
  // _begin_reconnect already showed attempt 1, so the first tick shows 2. With 15 polls the last
  // tick would read 16, but the closing message below replaces it at once.
  _status_sub->setText(QStringLiteral("Attempt %1/%2").arg(_reconnect_count + 1).arg(_timings.reconnect_polls));
  // Monitoring is started afresh on ticks 3, 6, 9 and so on, every 6 seconds at the default 2000
  // ms, and the hook then follows a reader that has changed.
  if (_reconnect_count % 3 == 0) {
    _device.start_device_monitoring();
    _hook_reader_signal();
  }
  // Giving up ends the polling but not the hook: a reader that connects afterwards still reaches
  // _on_reader_connected and closes the dialog.
  if (_reconnect_count >= _timings.reconnect_polls) {
    _stop_timer(_reconnect_timer);
    _stop_spinner();
    _set_status(QStringLiteral("Could not reconnect automatically"),
                QStringLiteral("Device may still be rebooting — try reconnecting manually"));
    _status_cancel->setText(QStringLiteral("Close"));
    _status_cancel->show();
  }
}

// ---- spinner ----

void IconManagerDialog::_start_spinner() {
  _spin_angle = 0;
  _spin_base = _fa(QStringLiteral("fa5s.sync-alt"), ACCENT).pixmap(40, 40);
  // The timer is made once and reused by the later waits; starting it again while it runs merely
  // restarts its interval.
  if (!_spin_timer) {
    _spin_timer = new QTimer(this);
    connect(_spin_timer, &QTimer::timeout, this, &IconManagerDialog::_update_spinner);
  }
  _spin_timer->start(50);
  _spin_label->setPixmap(_spin_base);
}

void IconManagerDialog::_update_spinner() {
  // 8 degrees every 50 ms makes a full turn in 45 ticks, about 2.25 seconds, and the angle comes
  // back to exactly 0.
  _spin_angle = (_spin_angle + 8) % 360;
  if (_spin_base.isNull()) return;
  QTransform t;
  t.translate(20, 20);
  t.rotate(_spin_angle);
  t.translate(-20, -20);
  // Turned from the untouched base picture and not from the last frame, so the smoothing does not
  // blur it further with each step.
  const QPixmap rotated = _spin_base.transformed(t, Qt::SmoothTransformation);
  // The turned picture grows to hold its corners: at 48 degrees the 40 pixel square is about 56
  // wide, so 8 pixels are cut from each side. Taking the middle keeps the icon from wobbling in
  // its label.
  const int dx = (rotated.width() - 40) / 2, dy = (rotated.height() - 40) / 2;
  _spin_label->setPixmap(rotated.copy(dx, dy, 40, 40));
}

void IconManagerDialog::_stop_spinner() {
  // The last frame stays in the label; stopping freezes the picture rather than removing it.
  if (_spin_timer) _spin_timer->stop();
}

}  // namespace ostrel
