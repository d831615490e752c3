/*
 * Sends a batch of icons to the device one after another and shows a row for each, with its state,
 * a progress bar and a running summary. A timer starts the queue, each step takes the first
 * pending row and hands its bytes to a worker thread, and the worker's answer settles the row and
 * schedules the next step. When nothing is pending the queue closes itself off and the Close
 * button opens up. Clicking a failed or skipped row asks for a name and makes the row pending
 * again, which wakes a finished queue. Items, states, errors and row widgets are parallel lists
 * sharing one index, and all of them are touched on the GUI thread.
 */
#include "device_icons/icon_upload_queue_dialog.h"

#include "core/paths.h"
#include "device/file_stream_worker.h"
#include "device_icons/icon_manager_dialog.h"
#include "ui/fa_icon.h"
#include "ui/legible.h"
#include "ui/palette.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// How a row state is drawn. `text` is decoded as UTF-8 by the caller, since it holds characters
// such as "…" and "·" that Latin-1 would garble.
struct StateLook {
  const char* icon;
  QString color;
  const char* text;
};

// A state's colour as it reads on the row's fill; a little past 4.5:1, as the small text is
// drawn blended and never reaches its full colour.
QString on_row(const QString& wish) { return _legible_on(wish, CARD2, 4.8); }

// Pending, and any value not listed, falls to the clock of the default case. The texts are what a
// row shows when no text of its own is passed to _set_row_status.
StateLook look(int state) {
  switch (state) {
    case _IconUploadQueueDialog::UPLOADING:
      return {"fa5s.circle-notch", on_row(ACCENT), "Uploading…"};
    case _IconUploadQueueDialog::DONE:
      return {"fa5s.check-circle", on_row(QStringLiteral("#34C759")), "Done"};
    case _IconUploadQueueDialog::FAILED:
      return {"fa5s.times-circle", on_row(QStringLiteral("#FF453A")), "Failed · click to rename + retry"};
    case _IconUploadQueueDialog::SKIPPED:
      return {"fa5s.ban", GRAY, "Skipped · click to retry"};
    default:
      return {"fa5s.clock", GRAY, "Pending"};
  }
}

// Decides two things beyond the wording: whether a failed name stays reserved, and whether a retry
// proposes a new name.
const QString kExists = QStringLiteral("ICON_UPLOAD_ERR,EXISTS");

}  // namespace

// Matches by prefix, so an answer with more text after the code still gets its phrase; a message
// that fits no entry is shown as it came.
QString _queue_reason_phrase(const QString& message) {
  static const QList<QPair<QString, QString>> table = {
      {QStringLiteral("ICON_UPLOAD_ERR,EXISTS"), QStringLiteral("Already on device")},
      {QStringLiteral("ICON_UPLOAD_ERR,BAD_NAME"), QStringLiteral("Bad name")},
      {QStringLiteral("ICON_UPLOAD_ERR,BAD_SIZE"), QStringLiteral("Bad size")},
      {QStringLiteral("ICON_UPLOAD_ERR,BUSY"), QStringLiteral("Device busy")},
      {QStringLiteral("ICON_UPLOAD_ERR,MOUNT"), QStringLiteral("Mount failed")},
      {QStringLiteral("ICON_UPLOAD_ERR,TIMEOUT"), QStringLiteral("Timed out")},
      {QStringLiteral("ICON_UPLOAD_ERR,PARSE"), QStringLiteral("Parse error")},
  };
  for (const auto& [key, phrase] : table)
    if (message.startsWith(key)) return phrase;
  return message;
}

// Counts up from 2 until a name is free: with "fan.png" and "fan-2.png" used, "fan.png" gives
// "fan-3.png". The result ends in ".png" whatever the extension was.
QString _next_free_icon_name(const QString& name, const QSet<QString>& used) {
  QString stem = name;
  const int dot = stem.lastIndexOf(QLatin1Char('.'));
  // A dot in first place is not taken as the start of an extension, as cutting there would leave
  // an empty stem.
  if (dot > 0) stem = stem.left(dot);
  for (int n = 2;; ++n) {
    const QString suffix = QStringLiteral("-%1").arg(n);
    // Stem and suffix together stay within 28 characters, 32 with ".png". The stem gives way to
    // the suffix: 26 characters remain before "-2", 25 before "-10".
    const QString candidate = stem.left(28 - suffix.size()) + suffix + QStringLiteral(".png");
    if (!used.contains(candidate)) return candidate;
  }
}

// ---- _QueueRowFrame ----

_QueueRowFrame::_QueueRowFrame(int idx, QWidget* parent) : QFrame(parent), _idx(idx) {
  setMouseTracking(true);
  setCursor(Qt::ArrowCursor);
}

void _QueueRowFrame::set_clickable(bool on) {
  _clickable = on;
  setCursor(on ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void _QueueRowFrame::mousePressEvent(QMouseEvent* e) {
  QFrame::mousePressEvent(e);
  // Emitted last: the slot opens a modal question with its own event loop, and nothing here
  // touches the row afterwards.
  if (_clickable && e->button() == Qt::LeftButton) emit clicked(_idx);
}

// ---- _IconUploadQueueDialog ----

_IconUploadQueueDialog::_IconUploadQueueDialog(QWidget* parent, std::shared_ptr<CDCReader> reader,
                                               QVector<IconQueueItem> items, bool save_local_default,
                                               SaveCallback save_local_cb)
    : FramelessDialog(QString(), parent), _reader(std::move(reader)), _items(std::move(items)),
      _save_cb(std::move(save_local_cb)) {
  // States and errors need their full size before _build_ui, because building a row already writes
  // its state by index.
  _states.fill(PENDING, _items.size());
  _errors.fill(QString(), _items.size());
  for (const auto& it : _items) _used_names.insert(it.name);
  _build_ui();
  _save_check->setChecked(save_local_default);
  // Starting from the event loop keeps the first upload out of the constructor, so a worker hook
  // set right after construction still applies to the first item.
  QTimer::singleShot(150, this, &_IconUploadQueueDialog::_start_next);
}

_IconUploadQueueDialog::~_IconUploadQueueDialog() { _join_worker(_worker, this); }

void _IconUploadQueueDialog::_build_ui() {
  const int n = _items.size();
  setWindowTitle(QStringLiteral("Streaming %1 icon%2").arg(n).arg(n == 1 ? QString() : QStringLiteral("s")));
  setFixedSize(560, 460);
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(20, 14, 20, 14);
  lay->setSpacing(10);

  _save_check = new QCheckBox(QStringLiteral("Also save copies to my PC icons folder"));
  _save_check->setToolTip(QStringLiteral("Each successfully-uploaded icon is also written to\n%1\nso it shows up in the "
                                         "macro / slider icon pickers.")
                              .arg(QDir::toNativeSeparators(USER_ICONS_DIR())));
  _save_check->setStyleSheet(QStringLiteral("color:%1; font-size:12px;").arg(_title_color()));
  lay->addWidget(_save_check);

  _active_lbl = new QLabel(QStringLiteral("Preparing…"));
  // This label later carries an icon's name, which must show as typed and not be read as markup.
  _active_lbl->setTextFormat(Qt::PlainText);
  _active_lbl->setStyleSheet(QStringLiteral("color:%1; font-size:13px;").arg(_title_color()));
  lay->addWidget(_active_lbl);

  _bar = new QProgressBar;
  _bar->setFixedHeight(8);
  _bar->setTextVisible(false);
  _bar->setRange(0, 100);
  _bar->setValue(0);
  _bar->setStyleSheet(QStringLiteral("QProgressBar { background:%1; border:none; border-radius:4px; }"
                                     "QProgressBar::chunk { background:%2; border-radius:4px; }")
                          .arg(CARD2, ACCENT));
  lay->addWidget(_bar);

  _bytes_lbl = new QLabel;
  _bytes_lbl->setStyleSheet(QStringLiteral("color:%1; font-size:11px;").arg(_close_idle_color()));
  lay->addWidget(_bytes_lbl);
  lay->addSpacing(4);

  QVBoxLayout* list = _add_scroll_list(lay);
  // Rows are built in ascending order because _build_row appends its widgets; only so does
  // position i in the widget lists belong to item i.
  for (int i = 0; i < n; ++i) {
    _build_row(i);
    list->addWidget(_rows[i]);
  }
  list->addStretch(1);

  _summary_lbl = new QLabel;
  _summary_lbl->setStyleSheet(QStringLiteral("color:%1; font-size:11px;").arg(_close_idle_color()));
  lay->addWidget(_summary_lbl);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  _stop_btn = new QPushButton(QStringLiteral("Stop after current"));
  _stop_btn->setFlat(true);
  _stop_btn->setCursor(Qt::PointingHandCursor);
  _stop_btn->setStyleSheet(QStringLiteral("QPushButton { color:%1; background:transparent; border:none; padding:6px 12px; font-size:12px; }"
                                          "QPushButton:disabled { color:%2; }")
                               .arg(_on_glass(_close_idle_color()), _on_glass(SEP)));
  connect(_stop_btn, &QPushButton::clicked, this, &_IconUploadQueueDialog::_request_stop);
  _close_btn = new QPushButton(QStringLiteral("Close"));
  _close_btn->setCursor(Qt::PointingHandCursor);
  _close_btn->setStyleSheet(QStringLiteral("QPushButton { color:%1; background:%2; border:none; border-radius:8px;"
                                           " padding:6px 18px; font-size:12px; } QPushButton:disabled { background:#3a3a3c; color:%3; }")
                                .arg(ON_ACCENT, ACCENT, _disabled_ink(QStringLiteral("#3a3a3c"))));
  // Stays disabled until _finish_queue. Its enabled state is also how _on_row_clicked recognises a
  // queue that has come to rest.
  _close_btn->setEnabled(false);
  connect(_close_btn, &QPushButton::clicked, this, &QDialog::accept);
  buttons->addWidget(_stop_btn);
  buttons->addWidget(_close_btn);
  lay->addLayout(buttons);
  _refresh_summary();
}

void _IconUploadQueueDialog::_build_row(int idx) {
  auto* row = new _QueueRowFrame(idx);
  row->setObjectName(QStringLiteral("queueRow"));
  row->setStyleSheet(QStringLiteral("#queueRow { background:%1; border-radius:6px; } #queueRow:hover { background:%2; }")
                         .arg(CARD2, CARD));
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(10, 6, 10, 6);
  h->setSpacing(8);
  auto* icon = new QLabel;
  icon->setFixedWidth(18);
  auto* name = new QLabel(_items[idx].name);
  name->setTextFormat(Qt::PlainText);
  name->setStyleSheet(QStringLiteral("color:%1; font-size:12px; background:transparent;").arg(WHITE));
  name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Whole kilobytes, rounded down: 1500 bytes shows as 1 KB, and anything under 1024 as 0 KB.
  auto* size = new QLabel(QStringLiteral("%1 KB").arg(_items[idx].data.size() / 1024));
  size->setStyleSheet(QStringLiteral("color:%1; font-size:11px; background:transparent;").arg(GRAY));
  auto* status = new QLabel;
  status->setTextFormat(Qt::PlainText);
  status->setFixedWidth(180);
  // The longer failure texts take a second line rather than lose their start.
  status->setWordWrap(true);
  status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  h->addWidget(icon);
  h->addWidget(name, 1);
  h->addWidget(size);
  h->addWidget(status);
  connect(row, &_QueueRowFrame::clicked, this, &_IconUploadQueueDialog::_on_row_clicked);
  _rows.push_back(row);
  _row_icons.push_back(icon);
  _row_names.push_back(name);
  _row_status.push_back(status);
  // Has to follow the four appends above, since it reaches into those lists at this index.
  _set_row_status(idx, PENDING);
}

// Changes the state and its look together, but not the _done and _failed counters; callers keep
// those in step themselves.
void _IconUploadQueueDialog::_set_row_status(int idx, int state, const QString& text) {
  if (idx < 0 || idx >= _rows.size()) return;
  _states[idx] = state;
  const StateLook l = look(state);
  _row_icons[idx]->setPixmap(_fa(QString::fromLatin1(l.icon), l.color).pixmap(14, 14));
  _row_status[idx]->setText(text.isEmpty() ? QString::fromUtf8(l.text) : text);
  _row_status[idx]->setStyleSheet(QStringLiteral("color:%1; font-size:11px; background:transparent;").arg(l.color));
  _rows[idx]->set_clickable(state == FAILED || state == SKIPPED);
}

// Done and failed come from counters, skipped from the states. The item being uploaded counts as
// remaining: 5 items with 2 done, 1 failed and 1 skipped leave 1.
QString _IconUploadQueueDialog::_summary_text() const {
  const int skipped = static_cast<int>(std::count(_states.begin(), _states.end(), int(SKIPPED)));
  const int remaining = qMax(0, int(_items.size()) - _done - _failed - skipped);
  QString s = QStringLiteral("%1 done · %2 failed · %3 remaining").arg(_done).arg(_failed).arg(remaining);
  if (_saved > 0) s += QStringLiteral(" · %1 saved locally").arg(_saved);
  return s;
}

void _IconUploadQueueDialog::_refresh_summary() { _summary_lbl->setText(_summary_text()); }

// Runs one step of the queue. The worker check holds it to one transfer at a time, even if a timer
// fires while one is under way.
void _IconUploadQueueDialog::_start_next() {
  // A close between two items ends the batch.
  if (_closed || _worker) return;
  if (_stop) {
    // Skipped rows stay clickable, so a stopped batch can be taken up again row by row.
    for (int i = 0; i < _states.size(); ++i)
      if (_states[i] == PENDING) _set_row_status(i, SKIPPED);
    _finish_queue();
    return;
  }
  // The lowest pending index wins, so a retried row near the top goes before untouched rows below
  // it.
  const int idx = _states.indexOf(PENDING);
  if (idx < 0) {
    _finish_queue();
    return;
  }
  _active = idx;
  _set_row_status(idx, UPLOADING);
  // The place shown is one more than the settled rows: with 2 done and 1 failed out of 5, the
  // label says "4 of 5".
  int k = 1;
  for (int s : _states)
    if (s == DONE || s == SKIPPED || s == FAILED) ++k;
  const IconQueueItem& item = _items[idx];
  _active_lbl->setText(QStringLiteral("Uploading %1  ·  %2 of %3").arg(item.name).arg(k).arg(_items.size()));
  // The bar counts bytes. At least 1 is needed as maximum, because a range of 0 to 0 turns a
  // QProgressBar into a busy indicator.
  _bar->setRange(0, qMax(1, int(item.data.size())));
  _bar->setValue(0);
  _bytes_lbl->setText(QStringLiteral("0 KB / %1 KB").arg(item.data.size() / 1024));
  _refresh_summary();

  _worker = new FileStreamWorker(_reader, QStringLiteral("ICON_UPLOAD"), item.name, item.data);
  // An optional hook that must run before start(), so its settings are in place when the thread
  // begins.
  if (_tune_worker) _tune_worker(*_worker);
  connect(_worker, &FileStreamWorker::progress, this, [this](int sent, int total) {
    _bar->setValue(sent);
    _bytes_lbl->setText(QStringLiteral("%1 KB / %2 KB").arg(sent / 1024).arg(total / 1024));
  });
  connect(_worker, &FileStreamWorker::finished, this, &_IconUploadQueueDialog::_on_item_finished);
  // Not the result signal above but the thread's own, sent once run() is over; the worker has no
  // parent, so this is what frees it.
  connect(_worker, &QThread::finished, _worker, &QObject::deleteLater);
  _worker->start();
}

void _IconUploadQueueDialog::_on_item_finished(bool ok, const QString& message) {
  // The result can arrive while the thread is still winding down, so it gets up to 100 ms to end.
  // Clearing the pointer then lets the next step and row clicks through.
  if (_worker) _worker->wait(100);
  _worker = nullptr;
  const int idx = _active;
  _active = -1;
  if (idx < 0 || idx >= _items.size()) return;
  if (ok) {
    ++_done;
    QString text = QStringLiteral("Done");
    // The box is read for each item as it finishes, so ticking it mid-batch affects the icons
    // still to come. A failed local copy leaves the row done, as the upload itself succeeded.
    if (_save_check->isChecked() && _save_cb) {
      if (_save_cb(_items[idx].name, _items[idx].data)) {
        ++_saved;
        text = QStringLiteral("Done · saved locally");
      } else {
        text = QStringLiteral("Done · local save failed");
      }
    }
    _errors[idx].clear();
    _set_row_status(idx, DONE, text);
  } else {
    ++_failed;
    _errors[idx] = message;
    // An icon that already exists on the device keeps its name reserved, so it is not proposed
    // again; after other failures the name is free for another row.
    if (!message.startsWith(kExists)) _used_names.remove(_items[idx].name);
    _set_row_status(idx, FAILED, _queue_reason_phrase(message) + QStringLiteral(" · click to rename + retry"));
  }
  _refresh_summary();
  QTimer::singleShot(120, this, &_IconUploadQueueDialog::_start_next);
}

void _IconUploadQueueDialog::_on_row_clicked(int idx) {
  if (idx < 0 || idx >= _items.size()) return;
  if (_states[idx] != FAILED && _states[idx] != SKIPPED) return;
  if (_worker) return;
  const QString current = _items[idx].name;
  const bool exists_error = _errors[idx].startsWith(kExists);
  // After an "exists" failure the question starts with a free name, "fan-2.png" for "fan.png";
  // otherwise with the current one.
  QString typed = exists_error ? _next_free_icon_name(current, _used_names) : current;
  // The questions below run their own event loops, in which this dialog may be destroyed; members
  // are touched again only after this pointer has been checked.
  QPointer<_IconUploadQueueDialog> self(this);
  QString answer;
  for (;;) {
    bool accepted = false;
    const QString got = QInputDialog::getText(this, QStringLiteral("Rename and retry"),
                                              QStringLiteral("Current name: %1\nSave as:").arg(current), QLineEdit::Normal,
                                              typed, &accepted);
    if (!self || !accepted) return;
    answer = got.trimmed();
    // Keeps what was typed, so a rejected name comes back for correction instead of being lost.
    typed = answer;
    if (!_validate_icon_name(answer)) {
      _warn_invalid_icon_name(this);
      if (!self) return;
      continue;
    }
    if (answer == current && exists_error) {
      const auto b = QMessageBox::question(
          this, QStringLiteral("Same name"),
          QStringLiteral("Keeping the same name will hit the same 'already on device' error. Continue anyway?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (!self) return;
      if (b != QMessageBox::Yes) continue;
    } else if (answer != current && _used_names.contains(answer)) {
      QMessageBox::warning(
          this, QStringLiteral("Name in use"),
          QStringLiteral("'%1' is already used by another row in this batch. Pick a different name.").arg(answer));
      if (!self) return;
      continue;
    }
    break;
  }
  // The queue may have moved on while the question was open; only a row still waiting for
  // the user is taken back.
  if (_states[idx] != FAILED && _states[idx] != SKIPPED) return;
  // Moves the reservation to the new name, so later questions for other rows see it as taken.
  if (answer != current) {
    _used_names.remove(current);
    _used_names.insert(answer);
  }
  _items[idx].name = answer;
  _row_names[idx]->setText(answer);
  // Takes the failure back out of the count, as the retry will be counted anew. A skipped row
  // needs no such step, being counted from the states.
  if (_states[idx] == FAILED) _failed = qMax(0, _failed - 1);
  _errors[idx].clear();
  _set_row_status(idx, PENDING);
  // A finished queue has no step scheduled, so it is reopened here; the stop flag must be cleared
  // first or the next step would skip the row again. A queue still going finds the pending row by
  // itself.
  if (_close_btn->isEnabled()) {
    _stop = false;
    _close_btn->setEnabled(false);
    _stop_btn->setEnabled(true);
    _stop_btn->setText(QStringLiteral("Stop after current"));
    _refresh_summary();
    QTimer::singleShot(50, this, &_IconUploadQueueDialog::_start_next);
  } else {
    _refresh_summary();
  }
}

void _IconUploadQueueDialog::_request_stop() {
  // Only sets a flag, which _start_next reads: the transfer under way runs to its end.
  _stop = true;
  _stop_btn->setEnabled(false);
  _stop_btn->setText(QStringLiteral("Stopping…"));
}

void _IconUploadQueueDialog::_finish_queue() {
  _worker = nullptr;
  _active = -1;
  _active_lbl->setText(_states.contains(FAILED) ? QStringLiteral("Queue finished — click any failed row to rename + retry.")
                                                : QStringLiteral("Queue finished"));
  // Shows a full bar however the batch ended, even when rows failed or were skipped.
  _bar->setRange(0, 1);
  _bar->setValue(1);
  _bytes_lbl->clear();
  _refresh_summary();
  _stop_btn->setEnabled(false);
  _close_btn->setEnabled(true);
  _close_btn->setFocus();
}

void _IconUploadQueueDialog::reject() {
  // No leaving in the middle of a transfer. Between items it is allowed, and the flag then makes
  // the step already scheduled do nothing.
  if (_worker) return;
  _closed = true;
  FramelessDialog::reject();
}

void _IconUploadQueueDialog::closeEvent(QCloseEvent* e) {
  if (_worker) {
    // The same rule as in reject(), for a close request to the window: ignoring the event keeps
    // the dialog open.
    e->ignore();
    return;
  }
  _closed = true;
  FramelessDialog::closeEvent(e);
}

}  // namespace ostrel
