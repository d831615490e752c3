/*
 * Lets the user drag, pin, hide and search playlists and writes the arrangement back to the
 * settings. Loading runs off the window's thread; its answer is sorted and turned into rows slice
 * by slice, and only after the last slice is saving allowed and the cover worker started. Each
 * row's state lives in its item's data roles: the delegate paints them, clicks in the list flip
 * them and saving reads them back in row order. Saved URIs that the loaded list lacks are set
 * aside and appended again on saving. Both reset and save replace the shared cover map, because
 * its covers are filed by carousel index.
 */
#include "feeds/playlist_order_dialog.h"

#include "core/json.h"
#include "core/log.h"
#include "feeds/rgb565_image.h"
#include "feeds/shared_http.h"
#include "integrations/spotify/spotify_client.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QAction>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

using D = _PlaylistRowDelegate;

// ---- Thumbnail worker ----

_PlaylistThumbWorker::_PlaylistThumbWorker(std::vector<std::pair<QString, QString>> pairs, QObject* parent)
    : QThread(parent), _pairs(std::move(pairs)) {}

// Fetches the covers one after another. A stop is looked for before each cover, in the callback
// given to the fetch, after the body has arrived and before the signal, so little work follows a
// stop request. The row is identified by URI, since its position may change meanwhile.
void _PlaylistThumbWorker::run() {
  for (const auto& pair : _pairs) {
    // Named copies, not structured bindings: a lambda may not capture those before C++20.
    const QString& uri = pair.first;
    const QString& url = pair.second;
    if (_stop) return;
    if (url.isEmpty()) continue;
    // A return inside this lambda gives up one cover only; the check at the top of the loop is
    // what ends the thread.
    run_contained([&] {
      const auto body = _fetch_image_body(url, 6.0, [this] { return !_stop.load() && !isInterruptionRequested(); });
      if (!body || body->isEmpty() || _stop) return;
      // Decoded here, off the window's thread: the cover is outside data.
      const QImage img = _decode_image_bytes(*body, QStringLiteral("the playlist cover at ") + url, QSize(92, 92));
      // Expanding fills the 92 px square and lets the longer side overhang: 200 x 100 becomes 184
      // x 92, and the delegate clips the rest. A QImage is sent because a QPixmap belongs to the
      // GUI thread, where _on_thumb makes it.
      if (!img.isNull() && !_stop)
        emit thumb_ready(uri, img.scaled(92, 92, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    }, QStringLiteral("playlist cover"));
  }
}

// ---- Row delegate ----

QSize D::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width(), ROW_H};
}

// Shared by paint() and the list's mousePressEvent, so the drawn icon and its click area move
// together. The + 1 is there because QRect::right() is left + width - 1. In a row from x 0 and 400
// wide, the area starts at 399 + 1 - 52 = 348 and ends 14 px before the row's edge.
QRect D::eyeRect(const QRect& r) { return {r.right() + 1 - 52, r.top() + (r.height() - 38) / 2, 38, 38}; }

// Also used for hit testing, and paint() ends the texts before it. In a 400 px row it starts at x
// 308 and is 38 wide, which leaves 2 px to the eye's area at 348; a larger width would make the
// two overlap.
QRect D::pinRect(const QRect& r) { return {r.right() + 1 - 92, r.top() + (r.height() - 38) / 2, 38, 38}; }

// The track count is shown only above zero. An owner with no count gives just the owner, and a
// hidden playlist with neither gives "Hidden" without a separator.
QString D::sub_line(const QString& owner, qint64 tracks, bool hidden) {
  QString s;
  if (!owner.isEmpty() && tracks > 0) s = QStringLiteral("%1  ·  %2 songs").arg(owner).arg(tracks);
  else if (tracks > 0) s = QStringLiteral("%1 songs").arg(tracks);
  else s = owner;
  if (hidden) s = s.isEmpty() ? QStringLiteral("Hidden") : s + QStringLiteral("   ·   Hidden");
  return s;
}

void D::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The view uses the same painter for its other rows, so the opacity, pen and font set here must
  // be undone by the restore() at the end.
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->setRenderHint(QPainter::SmoothPixmapTransform);
  const QRect R = option.rect;
  // The list has no spacing of its own; this inset makes the gaps between the cards.
  const QRectF card = QRectF(R).adjusted(6, 5, -6, -5);
  const bool selected = option.state & QStyle::State_Selected;
  const bool hover = option.state & QStyle::State_MouseOver;
  QColor fill(CARD);
  if (selected) {
    fill = QColor(ACCENT);
    fill.setAlpha(48);
  } else if (hover) {
    fill = QColor(255, 255, 255, 18);
  }
  QPainterPath path;
  path.addRoundedRect(card, 13, 13);
  p->fillPath(path, fill);
  if (selected) {
    p->setPen(QPen(QColor(ACCENT), 1.4));
    p->drawPath(path);
  }

  const bool hidden = index.data(HIDDEN).toBool();
  const bool pinned = index.data(PINNED).toBool();
  // Dims the number, cover and texts of a hidden playlist. Opacity goes back to 1.0 before the
  // icons, so that the eye that brings the playlist back stays clearly visible.
  p->setOpacity(hidden ? 0.42 : 1.0);

  // Number.
  QFont nf(FONT());
  nf.setPointSize(11);
  nf.setWeight(QFont::DemiBold);
  p->setFont(nf);
  p->setPen(QColor(pinned && !hidden ? GREEN : QStringLiteral("#76767b")));
  const QRect num(static_cast<int>(card.left()) + 16, R.top(), 22, R.height());
  // The row's position in the whole list: rows filtered out by the search still count, so a match
  // keeps its real number.
  p->drawText(num, Qt::AlignRight | Qt::AlignVCenter, QString::number(index.row() + 1));

  // Cover.
  const QRect cover(num.left() + 36, R.top() + (R.height() - 46) / 2, 46, 46);
  // A nested save() confines the rounded clip to the cover; without its restore() the texts and
  // icons would be clipped away.
  p->save();
  QPainterPath clip;
  clip.addRoundedRect(QRectF(cover), 9, 9);
  p->setClipPath(clip);
  const QPixmap pix = index.data(PIX).value<QPixmap>();
  if (!pix.isNull()) {
    const QSize s = pix.size().scaled(cover.size(), Qt::KeepAspectRatioByExpanding);
    // The + 1 makes up for QRect::center() rounding down. For a cover at x 100 and 46 wide,
    // right() is 145 and the centre 122, and 122 - 23 + 1 is 100 again.
    p->drawPixmap(QRect(cover.center().x() - s.width() / 2 + 1, cover.center().y() - s.height() / 2 + 1, s.width(),
                        s.height()),
                  pix);
  } else {
    p->fillRect(cover, QColor(CARD2));
    const QRect ic(cover.center().x() - 8, cover.center().y() - 8, 18, 18);
    _fa(QStringLiteral("fa5s.music"), QStringLiteral("#8a8a8e")).paint(p, ic);
  }
  p->restore();

  // Texts.
  const QRect pin = pinRect(R);
  const int left = cover.right() + 1 + 14;
  // The texts end 10 px before the pin area; the lower bound keeps the width positive in a very
  // narrow row.
  const int w = std::max(10, pin.left() - left - 10);
  const int cy = R.top() + R.height() / 2;
  QFont tf(FONT());
  tf.setPointSize(11);
  tf.setBold(true);
  p->setFont(tf);
  p->setPen(QColor(WHITE));
  const QRect title(left, cy - 19, w, 20);
  p->drawText(title, Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(tf).elidedText(index.data(NAME).toString(), Qt::ElideRight, w));
  QFont sf(FONT());
  sf.setPointSize(9);
  sf.setBold(false);
  p->setFont(sf);
  p->setPen(QColor(hidden ? RED : GRAY));
  const QRect sub(left, cy + 1, w, 18);
  p->drawText(sub, Qt::AlignLeft | Qt::AlignVCenter,
              QFontMetrics(sf).elidedText(
                  sub_line(index.data(OWNER).toString(), index.data(TRACKS).toLongLong(), hidden), Qt::ElideRight, w));

  // Icons.
  p->setOpacity(1.0);
  const QRect pinIcon(pin.center().x() - 8, pin.center().y() - 8, 17, 17);
  _fa(QStringLiteral("fa5s.thumbtack"), pinned ? GREEN : QStringLiteral("#6e6e73")).paint(p, pinIcon);
  const QRect eye = eyeRect(R);
  const QRect eyeIcon(eye.center().x() - 9, eye.center().y() - 9, 19, 19);
  if (hidden) _fa(QStringLiteral("fa5s.eye-slash"), QStringLiteral("#8e8e93")).paint(p, eyeIcon);
  else _fa(QStringLiteral("fa5s.eye"), GREEN).paint(p, eyeIcon);
  p->restore();
}

// ---- List ----

_ReorderList::_ReorderList(QWidget* parent) : QListWidget(parent) {
  // Rows can only be moved within this list. Drag order needs no bookkeeping, because saving reads
  // the rows as they stand.
  setDragDropMode(QAbstractItemView::InternalMove);
  setDefaultDropAction(Qt::MoveAction);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setMouseTracking(true);
  // Holds because the delegate gives every row the same ROW_H; rows of differing height would be
  // laid out wrongly.
  setUniformItemSizes(true);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSpacing(0);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
}

// A newly pinned row goes to the top, an unpinned one directly behind the remaining pins.
// Unpinning P1 in P1, P2, P3, A takes it out, counts two pins and inserts at 2: P2, P3, P1, A.
void _ReorderList::_toggle_pin(int row) {
  QListWidgetItem* it = item(row);
  if (!it) return;
  const bool now_pinned = !it->data(D::PINNED).toBool();
  it->setData(D::PINNED, now_pinned);
  // takeItem() hands the item over without deleting it, and the same object is inserted again, so
  // the dialog's URI-to-item pointers stay valid. It must precede the count, and the insertion
  // must follow, or the item would be lost.
  takeItem(row);
  int target = 0;
  if (!now_pinned) {
    for (int i = 0; i < count(); ++i)
      if (item(i)->data(D::PINNED).toBool()) ++target;
  }
  insertItem(target, it);
  setCurrentItem(it);
  viewport()->update();
  emit pinChanged();
}

void _ReorderList::mousePressEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) {
    QListWidgetItem* it = itemAt(e->pos());
    if (it) {
      const QRect r = visualItemRect(it);
      // Clicks on the pin or the eye stop here and don't reach the base class, so they start
      // neither a selection nor a drag. The return is also needed because _toggle_pin may have
      // moved the row, after which r no longer describes it.
      if (D::pinRect(r).contains(e->pos())) {
        _toggle_pin(row(it));
        e->accept();
        return;
      }
      if (D::eyeRect(r).contains(e->pos())) {
        it->setData(D::HIDDEN, !it->data(D::HIDDEN).toBool());
        viewport()->update();
        emit hiddenChanged();
        e->accept();
        return;
      }
    }
  }
  QListWidget::mousePressEvent(e);
}

// ---- Dialog ----

namespace {

// The colours are filled in by placeholder number, not by place in the text: %4 is ON_GREEN
// although it comes second.
QString button_style(bool primary) {
  if (primary)
    return QStringLiteral(
               "QPushButton { background: %1; color: %4; border: none; border-radius: 9px; padding: 8px 20px;"
               " font-size: 13px; font-weight: 700; }"
               "QPushButton:hover { background: #3ee06a; }"
               "QPushButton:disabled { background: %2; color: %3; }")
        .arg(GREEN, CARD2, GRAY, ON_GREEN);
  return QStringLiteral(
             "QPushButton { background: %1; color: %2; border: none; border-radius: 9px; padding: 8px 16px;"
             " font-size: 13px; }"
             "QPushButton:hover { background: %3; }")
      .arg(CARD2, WHITE, SEP);
}

}  // namespace

// The settings object is kept by pointer and used until the dialog ends, so it must outlive the
// dialog.
PlaylistOrderDialog::PlaylistOrderDialog(QSettings* settings, QWidget* parent) : QDialog(parent), _s(settings) {
  setWindowTitle(QStringLiteral("Library Playlist Order"));
  setMinimumSize(420, 520);
  resize(460, 660);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(18, 16, 18, 16);
  outer->setSpacing(12);

  auto* header = new QHBoxLayout;
  header->setSpacing(11);
  auto* icon = new QLabel(this);
  // apply_style() finds the heading and subheading by their object names and uses the result
  // unchecked; a renamed label must be renamed there too.
  icon->setObjectName(QStringLiteral("pod_icon"));
  icon->setFixedSize(28, 28);
  icon->setPixmap(_fa(QStringLiteral("fa5s.compact-disc"), GREEN).pixmap(26, 26));
  header->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  auto* heading = new QLabel(QStringLiteral("Library Playlist Order"), this);
  heading->setObjectName(QStringLiteral("pod_heading"));
  // The no-break space keeps "Liked Songs" together when the text wraps.
  auto* subheading = new QLabel(QStringLiteral("Drag to reorder · pin to keep at the front · eye to hide. Liked") +
                                    QChar(0x00A0) + QStringLiteral("Songs is always first."),
                                this);
  subheading->setObjectName(QStringLiteral("pod_sub"));
  subheading->setWordWrap(true);
  titles->addWidget(heading);
  titles->addWidget(subheading);
  header->addLayout(titles, 1);
  outer->addLayout(header);

  _search = new QLineEdit(this);
  _search->setObjectName(QStringLiteral("pod_search"));
  _search->setPlaceholderText(QStringLiteral("Search playlists…"));
  _search->setClearButtonEnabled(true);
  _search->addAction(_fa(QStringLiteral("fa5s.search"), GRAY), QLineEdit::LeadingPosition);
  connect(_search, &QLineEdit::textChanged, this, &PlaylistOrderDialog::_filter);
  outer->addWidget(_search);

  _list = new _ReorderList(this);
  // A view doesn't own its delegate; the list is passed as parent so that it deletes the delegate.
  _list->setItemDelegate(new _PlaylistRowDelegate(_list));
  connect(_list, &_ReorderList::hiddenChanged, this, &PlaylistOrderDialog::_update_status);
  connect(_list, &_ReorderList::pinChanged, this, &PlaylistOrderDialog::_update_status);
  outer->addWidget(_list, 1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  _status = new QLabel(this);
  _status->setTextFormat(Qt::PlainText);  // carries the service's error text
  _status->setObjectName(QStringLiteral("pod_status"));
  _status->setWordWrap(true);
  _status->setMinimumWidth(60);
  footer->addWidget(_status, 1);
  _reset_btn = new QPushButton(_fa(QStringLiteral("fa5s.undo"), WHITE), QStringLiteral("  Reset"), this);
  _cancel_btn = new QPushButton(QStringLiteral("Cancel"), this);
  _save_btn = new QPushButton(_fa(QStringLiteral("fa5s.check"), ON_GREEN), QStringLiteral("  Save Order"),
                              this);
  for (QPushButton* b : {_reset_btn, _cancel_btn, _save_btn}) {
    // The sheet's bold 13 px text, the icon and the padding: the style's own hint falls short.
    QFont f = b->font();
    f.setPixelSize(13);
    f.setBold(b == _save_btn);
    // Twice the horizontal padding in button_style(): 2 x 20 for the primary button, 2 x 16 for
    // the others. A padding changed there has to be changed here.
    const int pad = b == _save_btn ? 40 : 32;
    b->setMinimumWidth(QFontMetrics(f).horizontalAdvance(b->text()) + pad + (b->icon().isNull() ? 0 : 22));
    // Push buttons in a dialog are auto-default, so Enter in the search field would otherwise
    // press one of them.
    b->setAutoDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    footer->addWidget(b);
  }
  connect(_reset_btn, &QPushButton::clicked, this, &PlaylistOrderDialog::_on_reset);
  connect(_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(_save_btn, &QPushButton::clicked, this, &PlaylistOrderDialog::_on_save);
  outer->addLayout(footer);

  // Has to follow the creation of all widgets, which it styles; _load() comes last since it clears
  // the list and sets the status and the Save button.
  apply_style();
  _enable_dark_titlebar(this);
  _load();
}

// Nothing is waited for: a load still under way answers nobody (its answer is guarded by
// this dialog's life), the thumbnail worker goes to the owner that joins it by quit.
PlaylistOrderDialog::~PlaylistOrderDialog() { _stop_worker(); }

void PlaylistOrderDialog::apply_style() {
  setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(BG));
  findChild<QLabel*>(QStringLiteral("pod_heading"))
      ->setStyleSheet(QStringLiteral("color: %1; font-size: 16px; font-weight: 800;").arg(WHITE));
  findChild<QLabel*>(QStringLiteral("pod_sub"))->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(GRAY));
  _search->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; border-radius: 10px;"
                                        " padding: 8px 10px; font-size: 13px; }"
                                        "QLineEdit:focus { border: 1.5px solid %3; }")
                             .arg(CARD, WHITE, ACCENT));
  _list->setStyleSheet(QStringLiteral(
      "QListWidget { background: transparent; border: none; outline: none; }"
      "QListWidget::item { background: transparent; }"
      "QScrollBar:vertical { width: 8px; margin: 2px; background: transparent; }"
      "QScrollBar::groove:vertical { background: transparent; }"
      "QScrollBar::handle:vertical { background: rgba(255,255,255,128); border-radius: 4px; min-height: 30px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
  _status->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(GRAY));
  _reset_btn->setStyleSheet(button_style(false));
  _cancel_btn->setStyleSheet(button_style(false));
  _save_btn->setStyleSheet(button_style(true));
}

void PlaylistOrderDialog::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  _enable_dark_titlebar(this);
}

void PlaylistOrderDialog::closeEvent(QCloseEvent* e) {
  // The destructor stops the worker as well, for endings that bring no close event. A second call
  // finds no worker and returns.
  _stop_worker();
  QDialog::closeEvent(e);
}

// The pointer is cleared and the signals are cut before the thread is asked to stop, so covers it
// still emits don't come here. stop() doesn't wait: the thread may be in the middle of a fetch, so
// its ownership passes to _hand_off_thread.
void PlaylistOrderDialog::_stop_worker() {
  if (!_thumb_worker) return;
  _PlaylistThumbWorker* w = _thumb_worker;
  _thumb_worker = nullptr;
  disconnect(w, nullptr, this, nullptr);
  w->stop();
  _hand_off_thread(std::unique_ptr<QThread>(w));
}

// Starts over, both for a new dialog and after a reset. The cover worker and the pending row
// slices are stopped before the list is cleared, or old slices would add rows to the new list.
// clear() deletes the items, so the raw pointers in _item_by_uri have to go with them, and the
// set-aside URIs must go or a later save would write them back.
void PlaylistOrderDialog::_load() {
  _stop_worker();
  _row_slices.cancel();
  _list->clear();
  _item_by_uri.clear();
  _search->clear();
  _loaded = false;
  _save_btn->setEnabled(false);
  _unseen_pinned.clear();
  _unseen_hidden.clear();
  _unseen_order.clear();

  _status->setText(QStringLiteral("Loading playlists…"));
  // The credentials and then the service may take their time (a locked keyring, a service
  // that never answers): both are asked off the window's thread, which stays live meanwhile,
  // and a dialog closed before the answer simply never hears it. The worker reads the
  // settings through its own object on the same file.
  const SettingsFile file(*_s);
  run_off_gui_latest<Loaded>(
      this, &_loads,
      [file] {
        // Runs off the window's thread and holds only its copy of `file`. It must not touch the
        // dialog, which may be gone by then; everything it learns goes back in `out`.
        Loaded out;
        try {
          const std::unique_ptr<QSettings> own = file.open();
          const std::shared_ptr<SpotifyClient> client = _get_spotify_client(own.get());
          if (!client) {
            out.linked = false;
            return out;
          }
          out.playlists = _library_playlists(client->get_playlists_with_art(50, &out.error));
        } catch (const std::exception& e) {
          // An exception becomes error text, so it reaches the status line through _on_loaded like
          // an error reported by the client.
          out.error = QString::fromUtf8(e.what());
        } catch (...) {
          out.error = QStringLiteral("unknown error");
        }
        return out;
      },
      [this](Loaded loaded) { _on_loaded(std::move(loaded)); });
}

// Runs in the dialog with the worker's answer. Each early return leaves _loaded false and Save
// disabled, so a failed or empty load can't overwrite the saved arrangement. The error is looked
// at before the playlists, so a list that comes with an error is not shown.
void PlaylistOrderDialog::_on_loaded(Loaded loaded) {
  if (!loaded.linked) {
    _status->setText(QStringLiteral("Connect Spotify in Settings to edit the order."));
    return;
  }
  if (!loaded.error.isEmpty()) {
    _status->setText(QStringLiteral("Could not load playlists: ") + loaded.error);
    return;
  }
  std::vector<LibraryPlaylist>& playlists = loaded.playlists;
  if (playlists.empty()) {
    _status->setText(QStringLiteral("No playlists found on your Spotify account."));
    return;
  }
  const QStringList pinned = _carousel_pinned_get(*_s);
  const QStringList order = _carousel_order_get(*_s);
  const QStringList hidden = _carousel_hidden_get(*_s);
  // Finds the saved URIs without a playlist in this answer. With pinned [A, X] and no X in the
  // list, X goes to _unseen_pinned and is written back behind the visible pins.
  QSet<QString> seen;
  for (const auto& p : playlists) seen.insert(p.uri);
  for (const QString& u : pinned)
    if (!seen.contains(u)) _unseen_pinned << u;
  for (const QString& u : hidden)
    if (!seen.contains(u)) _unseen_hidden << u;
  for (const QString& u : order)
    if (!seen.contains(u)) _unseen_order << u;

  // Sorted but not filtered: hidden playlists need a row too, or nobody could show them again. The
  // data is shared with the callbacks because slices may still run after this function has
  // returned.
  auto sorted = std::make_shared<std::vector<LibraryPlaylist>>(_carousel_sorted(std::move(playlists), pinned, order));
  auto pairs = std::make_shared<std::vector<std::pair<QString, QString>>>();
  const QSet<QString> hidden_set(hidden.begin(), hidden.end());
  const QSet<QString> pinned_set(pinned.begin(), pinned.end());
  // The rows a slice at a time; the list is whole (and may be saved) once the last is in.
  _row_slices.start(
      static_cast<int>(sorted->size()),
      [this, sorted, pairs, hidden_set, pinned_set](int k) {
        const LibraryPlaylist& p = (*sorted)[size_t(k)];
        // Without a URI a playlist can be neither saved nor matched to its cover, so it gets no
        // row.
        if (p.uri.isEmpty()) return;
        auto* it = new QListWidgetItem;
        it->setData(D::URI, p.uri);
        it->setData(D::NAME, p.name.isEmpty() ? QStringLiteral("Untitled") : p.name);
        it->setData(D::OWNER, p.owner);
        it->setData(D::HIDDEN, hidden_set.contains(p.uri));
        it->setData(D::TRACKS, p.tracks);
        it->setData(D::PINNED, pinned_set.contains(p.uri));
        it->setSizeHint(QSize(0, D::ROW_H));
        // Items don't accept drops themselves, so a dragged row lands between two others and never
        // on top of one.
        it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled);
        _list->addItem(it);
        _item_by_uri.insert(p.uri, it);
        // Collected in row order, so the covers load from the top of the list down.
        pairs->emplace_back(p.uri, p.image_url);
      },
      [this, pairs] {
        _loaded = true;
        _save_btn->setEnabled(true);
        _update_status();
        // Text typed while the rows were coming in was applied only to those present at the time;
        // this covers the later ones.
        if (!_search->text().isEmpty()) _filter(_search->text());
        auto* w = new _PlaylistThumbWorker(std::move(*pairs));
        // Queued, so that _on_thumb runs on the dialog's thread and not on the worker's. It is
        // connected before start(), or the first covers could be missed.
        connect(w, &_PlaylistThumbWorker::thumb_ready, this, &PlaylistOrderDialog::_on_thumb, Qt::QueuedConnection);
        _thumb_worker = w;
        w->start();
      },
      64);
}

void PlaylistOrderDialog::_on_thumb(const QString& uri, const QImage& img) {
  // Looked up by URI and not by row, so a cover still finds its playlist after a drag or a pin. A
  // URI that is no longer listed gives null and is ignored.
  QListWidgetItem* it = _item_by_uri.value(uri);
  if (!it || img.isNull()) return;
  it->setData(D::PIX, QPixmap::fromImage(img));
  _list->viewport()->update();
}

// Matches the trimmed text in name or owner, ignoring case; empty text shows all rows. setHidden()
// only affects the view and is unrelated to the HIDDEN role: rows filtered out stay in the list
// and are saved in their places.
void PlaylistOrderDialog::_filter(const QString& text) {
  const QString t = text.trimmed().toLower();
  for (int i = 0; i < _list->count(); ++i) {
    QListWidgetItem* it = _list->item(i);
    const bool match = t.isEmpty() || it->data(D::NAME).toString().toLower().contains(t) ||
                       it->data(D::OWNER).toString().toLower().contains(t);
    it->setHidden(!match);
  }
}

// Counts all rows, including those the search filters out, but not the set-aside URIs. The pinned
// and hidden parts appear only above zero, for example "12 playlists  ·  2 pinned".
void PlaylistOrderDialog::_update_status() {
  const int n = _list->count();
  int pinned = 0, hidden = 0;
  for (int i = 0; i < n; ++i) {
    if (_list->item(i)->data(D::PINNED).toBool()) ++pinned;
    if (_list->item(i)->data(D::HIDDEN).toBool()) ++hidden;
  }
  QString s = QStringLiteral("%1 %2").arg(n).arg(n == 1 ? QStringLiteral("playlist") : QStringLiteral("playlists"));
  if (pinned > 0) s += QStringLiteral("  ·  %1 pinned").arg(pinned);
  if (hidden > 0) s += QStringLiteral("  ·  %1 hidden").arg(hidden);
  _status->setText(s);
}

// Takes effect at once: Cancel afterwards doesn't bring the old arrangement back. The set-aside
// URIs are dropped too, as the stored lists are emptied and _load() clears the copies.
void PlaylistOrderDialog::_on_reset() {
  _carousel_order_set(*_s, {});
  _carousel_hidden_set(*_s, {});
  _carousel_pinned_set(*_s, {});
  _s->sync();
  CarouselState::reset_covers();
  _load();
}

// Splits the rows into a pinned and an ordered list, each in row order; hidden is noted in
// addition. Rows A (pinned), B, C (hidden) give pinned [A], order [B, C] and hidden [C], so C
// returns to its place once shown. A pinned row dragged below an unpinned one still goes in front
// at the next load.
void PlaylistOrderDialog::_on_save() {
  if (!_loaded) return;
  QStringList pinned, order, hidden;
  for (int i = 0; i < _list->count(); ++i) {
    const QListWidgetItem* it = _list->item(i);
    const QString uri = it->data(D::URI).toString();
    if (uri.isEmpty()) continue;
    if (it->data(D::PINNED).toBool()) pinned << uri;
    else order << uri;
    if (it->data(D::HIDDEN).toBool()) hidden << uri;
  }
  // More pinned or hidden playlists than are read back would lose the last ones at the next
  // read: nothing is saved, and the dialog says what to undo.
  const int pins = static_cast<int>(pinned.size() + _unseen_pinned.size());
  const int hides = static_cast<int>(hidden.size() + _unseen_hidden.size());
  if (pins > kCarouselMaxUris || hides > kCarouselMaxUris) {
    // With 1,003 pinned and few hidden the message asks to unpin 3. The dialog stays open with all
    // changes, so the user can correct them and save again.
    _status->setText(QStringLiteral("Not saved: at most %1 playlists can be %2. Unpin or show %3 first.")
                         .arg(QLocale(QLocale::English).toString(kCarouselMaxUris))
                         .arg(pins > kCarouselMaxUris ? QStringLiteral("pinned") : QStringLiteral("hidden"))
                         .arg(std::max(pins, hides) - kCarouselMaxUris));
    return;
  }
  // Set-aside URIs go behind the visible ones in their old relative order, so a playlist missing
  // from one answer keeps its pin, its hiding and a place in the order.
  _carousel_pinned_set(*_s, pinned + _unseen_pinned);
  _carousel_order_set(*_s, order + _unseen_order);
  _carousel_hidden_set(*_s, hidden + _unseen_hidden);
  _s->sync();
  // A changed order gives the same index to another playlist, so covers filed under the old
  // indexes would appear on the wrong ones.
  CarouselState::reset_covers();
  accept();
}

int _open_playlist_order_dialog(QSettings* settings, QWidget* parent) {
  // The dialog lives on the stack and exec() blocks until it closes. The result is Accepted only
  // after a save; a reset followed by Cancel returns Rejected although the settings have changed.
  PlaylistOrderDialog dlg(settings, parent);
  return dlg.exec();
}

}  // namespace ostrel
