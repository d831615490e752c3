/*
 * Shows the deck's icon list as rows and turns a click on a row into a rename or delete command on
 * the serial link. All commands go through `_start`, which parks the worker in `_request`; while
 * that pointer is set, refresh, rename, delete and closing return at once. Replies come back to
 * the GUI thread, where `_on_list` builds the rows. A confirmed rename or delete updates the local
 * copy and then lists the deck again, so the rows show what the deck reports and are never edited
 * in place.
 */
#include "device_icons/edit_icons_dialog.h"

#include "core/icon_files.h"
#include "core/paths.h"
#include "device/serial_request_worker.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_thumbs.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Device names become local paths only when they pass the deck's own name rule, so a
// listing such as "../x" can reach nothing outside the icon folders.
QString local_file(const QString& dir, const QString& name) {
  // An empty folder is refused because `QDir` would read it as the current directory. The empty
  // result means "no local copy" to callers: no thumbnail, nothing to rename, no second question
  // on delete.
  if (dir.isEmpty() || !_is_valid_stream_filename(name)) return QString();
  const QString p = QDir(dir).filePath(name);
  return QFileInfo(p).isFile() ? p : QString();
}

// Message boxes and prompts that show device names: plain text, never markup.
QMessageBox::StandardButton plain_box(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                      QMessageBox::StandardButton def = QMessageBox::NoButton) {
  // `exec()` runs a nested event loop, so other dialog code can run before the answer arrives.
  // That is why callers that go on afterwards test their `QPointer` and `_request` again.
  QMessageBox box(icon, title, text, buttons, parent);
  box.setTextFormat(Qt::PlainText);
  if (def != QMessageBox::NoButton) box.setDefaultButton(def);
  return static_cast<QMessageBox::StandardButton>(box.exec());
}

// The typed text comes back even on cancel, so callers must test `ok` before using it. The loop
// over the labels runs after `setLabelText`, when the label that shows the device name exists.
QString ask_text(QWidget* parent, const QString& title, const QString& label, const QString& text, bool* ok) {
  QInputDialog dlg(parent);
  dlg.setWindowTitle(title);
  dlg.setLabelText(label);
  dlg.setTextValue(text);
  for (QLabel* l : dlg.findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  *ok = dlg.exec() == QDialog::Accepted;
  return dlg.textValue();
}

}  // namespace

// The thumbnail loader and the widgets must exist before the first `_refresh`, which uses both.
// That refresh waits 50 ms on a timer bound to the dialog, so it is dropped if the dialog goes
// first.
_EditIconsDialog::_EditIconsDialog(QWidget* parent, std::shared_ptr<CDCReader> reader, const QString& user_icons_dir)
    : FramelessDialog(QStringLiteral("Edit Icons on Device"), parent), _reader(std::move(reader)),
      _user_icons_dir(user_icons_dir) {
  setFixedSize(560, 520);
  _thumbs = new IconThumbLoader(QSize(28, 28), this);
  _build_ui();
  QTimer::singleShot(50, this, &_EditIconsDialog::_refresh);
}

// `reject`, `done` and `closeEvent` hold the dialog open during a request, but destruction by a
// parent widget passes through none of them, so a worker may still be set here.
_EditIconsDialog::~_EditIconsDialog() { _join_worker(_request, this); }

void _EditIconsDialog::_build_ui() {
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(18, 14, 18, 14);
  lay->setSpacing(10);
  auto* head = new QLabel(QStringLiteral("Icons stored on the device"));
  head->setStyleSheet(QStringLiteral("font-family:'%1'; font-size:13pt; font-weight:bold; color:%2;").arg(FONT(), _title_color()));
  lay->addWidget(head);
  auto* warn = new QLabel(QStringLiteral("Renaming or deleting an icon won't update macros / sliders that reference it — "
                                         "you'll see a broken icon there until you re-assign them."));
  warn->setWordWrap(true);
  warn->setStyleSheet(QStringLiteral("font-family:'%1'; font-size:10pt; color:%2;").arg(FONT(), ORANGE));
  lay->addWidget(warn);

  _list = _add_scroll_list(lay);
  _status_lbl = new QLabel(QStringLiteral("Loading…"));
  // Plain text because `_on_list` puts the failure message of a request into this label.
  _status_lbl->setTextFormat(Qt::PlainText);
  _status_lbl->setAlignment(Qt::AlignCenter);
  _status_lbl->setWordWrap(true);
  _status_lbl->setStyleSheet(QStringLiteral("color:%1; font-size:12px;").arg(_close_idle_color()));
  _list->addWidget(_status_lbl);
  // Rows are inserted between the status label and this stretch, which keeps a short list at the
  // top.
  _list->addStretch(1);

  auto* foot = new QHBoxLayout;
  _count_lbl = new QLabel;
  _count_lbl->setStyleSheet(QStringLiteral("color:%1; font-size:11px;").arg(_close_idle_color()));
  foot->addWidget(_count_lbl);
  foot->addStretch(1);
  // The accent outlines the button; its label takes the accent as it reads on the glass.
  _refresh_btn = new QPushButton(_fa(QStringLiteral("fa5s.sync-alt"), _on_glass(ACCENT)), QStringLiteral("  Refresh"));
  _refresh_btn->setIconSize(QSize(12, 12));
  _refresh_btn->setFixedHeight(30);
  _refresh_btn->setCursor(Qt::PointingHandCursor);
  _refresh_btn->setStyleSheet(QStringLiteral("QPushButton { color:%3; background:transparent; border:1.5px solid %1;"
                                             " border-radius:8px; padding:0 12px; font-size:12px; } QPushButton:disabled { color:%2;"
                                             " border-color:%2; }")
                                  .arg(ACCENT, _on_glass(GRAY), _on_glass(ACCENT)));
  connect(_refresh_btn, &QPushButton::clicked, this, &_EditIconsDialog::_refresh);
  _close_btn = new QPushButton(QStringLiteral("Close"));
  _close_btn->setFixedHeight(30);
  _close_btn->setCursor(Qt::PointingHandCursor);
  _close_btn->setStyleSheet(QStringLiteral("QPushButton { color:%1; background:%2; border:none; border-radius:8px;"
                                           " padding:0 18px; font-size:12px; } QPushButton:hover { background:%3; }")
                                .arg(ON_ACCENT, ACCENT, ACCENT_HOVER));
  connect(_close_btn, &QPushButton::clicked, this, &QDialog::accept);
  foot->addWidget(_refresh_btn);
  foot->addWidget(_close_btn);
  lay->addLayout(foot);
}

QWidget* _EditIconsDialog::_build_row(const QString& name) {
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("iconRow"));
  row->setStyleSheet(QStringLiteral("#iconRow { background:%1; border-radius:6px; } #iconRow:hover { background:%2; }")
                         .arg(CARD2, CARD));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(10, 6, 10, 6);
  h->setSpacing(8);
  auto* thumb = new QLabel;
  thumb->setFixedSize(28, 28);
  thumb->setAlignment(Qt::AlignCenter);
  // The user's own folder wins over the shared icons folder when both hold a file of this name.
  // The picture is therefore the local file's, found by name alone; nothing is read from the deck
  // for it.
  QString file = local_file(_user_icons_dir, name);
  if (file.isEmpty()) file = local_file(ICONS_DIR(), name);
  // The placeholder stays unless the local copy decodes (off the window's thread).
  thumb->setPixmap(_fa(QStringLiteral("fa5s.image"), GRAY).pixmap(22, 22));
  if (!file.isEmpty()) _thumbs->add(thumb, file);
  auto* label = new QLabel(name);
  label->setObjectName(QStringLiteral("iconName"));
  label->setTextFormat(Qt::PlainText);
  label->setStyleSheet(QStringLiteral("color:%1; font-size:12px; background:transparent;").arg(WHITE));
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* ren = new QPushButton(_fa(QStringLiteral("fa5s.edit"), GRAY), QString());
  ren->setObjectName(QStringLiteral("renameBtn"));
  ren->setFlat(true);
  ren->setFixedSize(28, 26);
  ren->setIconSize(QSize(14, 14));
  ren->setToolTip(QStringLiteral("Rename"));
  ren->setCursor(Qt::PointingHandCursor);
  ren->setStyleSheet(QStringLiteral("QPushButton { background:transparent; border:none; }"));
  // The name is captured by value: the row outlives this call, and the click may come much later.
  connect(ren, &QPushButton::clicked, this, [this, name] { _on_rename(name); });
  auto* del = new QPushButton(_fa(QStringLiteral("fa5s.trash"), QStringLiteral("#FF453A")), QString());
  del->setObjectName(QStringLiteral("deleteBtn"));
  del->setFlat(true);
  del->setFixedSize(28, 26);
  del->setIconSize(QSize(14, 14));
  del->setToolTip(QStringLiteral("Delete"));
  del->setCursor(Qt::PointingHandCursor);
  del->setStyleSheet(QStringLiteral("QPushButton { background:transparent; border:none; border-radius:6px; }"
                                    "QPushButton:hover { background: rgba(255, 69, 58, 40); }"));
  connect(del, &QPushButton::clicked, this, [this, name] { _on_delete(name); });
  h->addWidget(thumb);
  h->addWidget(label, 1);
  h->addWidget(ren);
  h->addWidget(del);
  return row;
}

// The slice builder is stopped first, otherwise a pending slice could add rows of the old list
// after the clearing. Rows vanish at once through `hide()`, while their deletion waits for the
// event loop. The layout is off during the loop so that it is recomputed once and not for every
// row removed.
void _EditIconsDialog::_clear_rows() {
  _row_slices.cancel();
  _thumbs->clear();
  QLayout* top = _list->parentWidget()->layout();
  top->setEnabled(false);
  for (QWidget* r : _rows) {
    _list->removeWidget(r);
    r->hide();
    r->deleteLater();
  }
  top->setEnabled(true);
  top->invalidate();
  _rows.clear();
}

// Callers must have checked that `_request` is null: the pointer is overwritten here without a
// test, and the dialog keeps track of only one worker.
void _EditIconsDialog::_start(const QString& command, const QString& ok_prefix, const QString& err_prefix,
                              double timeout_s, std::function<void(bool, const QString&)> done) {
  _refresh_btn->setEnabled(false);
  _request = new SerialRequestWorker(_reader, command, ok_prefix, err_prefix, timeout_s);
  if (_tune_worker) _tune_worker(*_request);
  // This is the worker's own `finished`, carrying the result; the connection further down uses
  // `QThread::finished`, which comes when the thread ends and is what frees the worker. The wait
  // gives the thread up to 50 ms to end without holding the window longer.
  connect(_request, &SerialRequestWorker::finished, this, [this, done](bool ok, const QString& message) {
    if (_request) _request->wait(50);
    // Cleared before `done` runs: after a rename or delete, `done` calls `_refresh`, which would
    // return at once if `_request` were still set.
    _request = nullptr;
    _refresh_btn->setEnabled(true);
    done(ok, message);
  });
  connect(_request, &QThread::finished, _request, &QObject::deleteLater);
  _request->start();
}

// Reached from the opening timer, the Refresh button and each successful rename or delete. The old
// rows go before the request starts, so a list that fails to load leaves only the status text.
void _EditIconsDialog::_refresh() {
  if (_request) return;
  _status_lbl->setText(QStringLiteral("Loading…"));
  _status_lbl->show();
  _clear_rows();
  _start(QStringLiteral("LIST_ICONS"), QStringLiteral("ICON_LIST,"), QStringLiteral("ICON_LIST_ERR"), 5.0,
         [this](bool ok, const QString& m) { _on_list(ok, m); });
}

void _EditIconsDialog::_on_list(bool ok, const QString& message) {
  if (!ok) {
    _status_lbl->setText(QStringLiteral("Could not load list:\n%1").arg(message));
    _status_lbl->show();
    _count_lbl->clear();
    return;
  }
  // No value means the reply could not be read; an empty list is a good answer from a deck without
  // icons. The two get different texts.
  const std::optional<QStringList> names = _parse_icon_list(message);
  if (!names) {
    _status_lbl->setText(QStringLiteral("Could not parse device response"));
    _status_lbl->show();
    return;
  }
  _names = *names;
  if (_names.isEmpty()) {
    _status_lbl->setText(QStringLiteral("No icons on the device yet — use Add Icons to upload one."));
    _status_lbl->show();
  } else {
    _status_lbl->hide();
  }
  _count_lbl->setText(QStringLiteral("%1 icon%2").arg(_names.size()).arg(_names.size() == 1 ? QString() : QStringLiteral("s")));
  // A deck may list many icons: their rows come a slice at a time, the list laid out once a
  // slice.
  const int first = _list->indexOf(_status_lbl) + 1;
  // The slices run after this function returns, so they work on their own copy of the list. The
  // hidden status label keeps its place in the layout: with it at index 0, `first` is 1, and icon
  // 0 goes to index 1, icon 5 to index 6. This order holds because `_clear_rows` cancels the
  // slices before it takes rows out.
  const QStringList listed = _names;
  _row_slices.hold_layout(_list->parentWidget());
  _row_slices.start(
      listed.size(),
      [this, listed, first](int k) {
        QWidget* row = _build_row(listed[k]);
        _list->insertWidget(first + k, row);
        row->show();
        _rows << row;
      },
      {}, 16);
}

void _EditIconsDialog::_on_rename(const QString& old_name) {
  if (_request) return;
  // The suggestion always ends in ".png": "mic.jpg" and "mic" both give "mic.png". A dot at
  // position 0 is not taken as the start of an extension, so such a name is kept whole.
  const int dot = old_name.lastIndexOf(QLatin1Char('.'));
  QString typed = (dot > 0 ? old_name.left(dot) : old_name) + QStringLiteral(".png");
  QPointer<_EditIconsDialog> self(this);
  QString answer;
  // Asks until the name is usable or the user gives up. `typed` carries the last entry into the
  // next prompt, so a refused name can be corrected and need not be typed again. An unchanged name
  // ends the loop without a request, before the other checks could call it taken.
  for (;;) {
    bool accepted = false;
    const QString got = ask_text(this, QStringLiteral("Rename icon"), QStringLiteral("Rename %1 to:").arg(old_name), typed,
                                 &accepted);
    if (!self || !accepted) return;
    answer = got.trimmed();
    typed = answer;
    if (answer == old_name) return;
    if (!_validate_icon_name(answer)) {
      _warn_invalid_icon_name(this);
      if (!self) return;
      continue;
    }
    if (_names.contains(answer)) {
      plain_box(this, QMessageBox::Warning, QStringLiteral("Name in use"), QStringLiteral("'%1' is already on the device.").arg(answer));
      if (!self) return;
      continue;
    }
    break;
  }
  // Checked again because the prompts ran the event loop, and a request may have started since the
  // first check, such as the refresh from the opening timer.
  if (_request) return;
  _start(QStringLiteral("RENAME_ICON,%1,%2").arg(old_name, answer), QStringLiteral("RENAME_ICON_OK"),
         QStringLiteral("RENAME_ICON_ERR"), 10.0, [this, old_name, answer](bool ok, const QString& m) {
           if (!ok) {
             plain_box(this, QMessageBox::Warning, QStringLiteral("Rename failed"), _friendly_error(m));
             return;
           }
           // The local copy follows only once the deck has confirmed, and only in the user's
           // folder, not in the shared one. If a file with the new name is already there, both
           // files stay as they are.
           const QString from = local_file(_user_icons_dir, old_name);
           const QString to = QDir(_user_icons_dir).filePath(answer);
           if (!from.isEmpty() && !QFileInfo::exists(to)) QFile::rename(from, to);
           _refresh();
         });
}

void _EditIconsDialog::_on_delete(const QString& name) {
  if (_request) return;
  QPointer<_EditIconsDialog> self(this);
  const auto sure = plain_box(this, QMessageBox::Question, QStringLiteral("Delete icon"),
                                          QStringLiteral("Delete %1 from the device?\n\nMacros or sliders that reference "
                                                         "this icon will need to be re-assigned afterwards.")
                                              .arg(name),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (!self || sure != QMessageBox::Yes) return;
  // The second question is asked before the command is sent, so the reply handler has nothing left
  // to ask. Answering No to it still deletes the icon on the deck; both boxes default to No.
  bool drop_local = false;
  const QString local = local_file(_user_icons_dir, name);
  if (!local.isEmpty()) {
    const auto also = plain_box(
        this, QMessageBox::Question, QStringLiteral("Local copy"),
        QStringLiteral("You also have a local copy of %1 in your PC icons folder.\nDelete that too?").arg(name),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (!self) return;
    drop_local = also == QMessageBox::Yes;
  }
  if (_request) return;
  _start(QStringLiteral("DELETE_ICON,%1").arg(name), QStringLiteral("DELETE_ICON_OK"), QStringLiteral("DELETE_ICON_ERR"),
         10.0, [this, local, drop_local](bool ok, const QString& m) {
           if (!ok) {
             plain_box(this, QMessageBox::Warning, QStringLiteral("Delete failed"), _friendly_error(m));
             return;
           }
           // The file goes only after the deck's OK, so a failed delete leaves the local copy too.
           if (drop_local) QFile::remove(local);
           _refresh();
         });
}

// Escape arrives here. It is ignored during a request, as the worker's result still needs this
// dialog.
void _EditIconsDialog::reject() {
  if (_request) return;
  FramelessDialog::reject();
}

void _EditIconsDialog::done(int r) {
  // Covers the Close button too: no result may arrive at a closed dialog.
  if (_request) return;
  FramelessDialog::done(r);
}

// The event must be ignored explicitly; returning with it accepted would let the window close.
void _EditIconsDialog::closeEvent(QCloseEvent* e) {
  if (_request) {
    e->ignore();
    return;
  }
  FramelessDialog::closeEvent(e);
}

}  // namespace ostrel
