/*
 * Runs a fixed-size dialog of three stacked pages that sends PNG icons to the connected device
 * over USB or leads into storage mode, where dropped files are imported. A streaming run takes the
 * link from _reader_source, lets a modal picker choose between adding and editing, then sends one
 * file through a FileStreamWorker thread or several through the queue dialog. The worker's signals
 * update the status page and end in _on_upload_finished, which also writes the optional copy on
 * the PC. _upload_worker doubles as the busy flag: while it is set, no second upload starts here
 * and the dialog refuses to close.
 */
#include "device_icons/icon_manager_dialog.h"

#include "core/icon_files.h"
#include "core/paths.h"
#include "device/file_stream_worker.h"
#include "device_icons/edit_icons_dialog.h"
#include "device_icons/icon_style.h"
#include "device_icons/icon_upload_queue_dialog.h"
#include "ui/fa_icon.h"
#include "ui/legible.h"
#include "ui/palette.h"
#include "ui/standard_dialogs.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace ostrel {

namespace {

// The mode picker's cards: white veils over the glass, at rest and under the mouse.
constexpr int kCardVeil = 15;
// Alpha out of 255, so about 11 % white here against 6 % at rest. The style sheet and the caption
// colour both use this constant; a literal in either place would let them drift apart.
constexpr int kCardHoverVeil = 28;

// Flattens a white veil of the given alpha (0 to 255) over an opaque ground, channel by channel,
// giving the solid colour that text contrast can be worked out against. A channel of 20 under
// alpha 28 becomes 28 + 20 * (1 - 28/255), about 45.8, rounded to 46.
QColor veiled(const QColor& ground, int white_alpha) {
  const double a = white_alpha / 255.0;
  auto mix = [a](int c) { return static_cast<int>(std::lround(255 * a + c * (1 - a))); };
  return QColor(mix(ground.red()), mix(ground.green()), mix(ground.blue()));
}

// Callers append further properties straight behind this text, so it has to end as a finished
// declaration.
QString font_css(int pt, bool bold = false) { return _icon_font_css(pt, bold); }

// Picks the local files whose name ends in .png, in the order they were dragged; "A.PNG" passes as
// well. The test looks at the name alone, not at the content. Null mime data or data without URLs
// gives an empty list, which the drag handlers take as nothing to accept.
QStringList local_png_paths(const QMimeData* mime) {
  QStringList out;
  if (!mime || !mime->hasUrls()) return out;
  for (const QUrl& u : mime->urls()) {
    if (!u.isLocalFile()) continue;
    const QString p = u.toLocalFile();
    if (p.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) out << p;
  }
  return out;
}

}  // namespace

// Turns the message of a failed single upload into the text for the status page. The table is
// built on the first call and kept; a message without a row here is left to _stream_reason_text.
QString _single_upload_reason_text(const QString& message) {
  static const std::vector<std::pair<QString, QString>> table = {
      {QStringLiteral("ICON_UPLOAD_ERR,EXISTS"),
       QStringLiteral("An icon with that name already exists.\nRename it or remove it via storage mode.")},
      {QStringLiteral("ICON_UPLOAD_ERR,BAD_NAME"), QStringLiteral("The device rejected the filename.")},
      {QStringLiteral("ICON_UPLOAD_ERR,BAD_SIZE"), QStringLiteral("The device rejected the file size.")},
      {QStringLiteral("ICON_UPLOAD_ERR,BUSY"), QStringLiteral("The device is busy with another transfer.")},
      {QStringLiteral("ICON_UPLOAD_ERR,MOUNT"), QStringLiteral("Could not access device storage.")},
      {QStringLiteral("ICON_UPLOAD_ERR,TIMEOUT"), QStringLiteral("Transfer timed out.")},
      {QStringLiteral("ICON_UPLOAD_ERR,PARSE"), QStringLiteral("The device could not parse the upload command.")},
  };
  return _stream_reason_text(table, message);
}

// The wording repeats the naming rules by hand, as does the hint in _prompt_icon_name_and_save, so
// a change to the rules has to reach both texts. The lower bound of 5 is one character plus
// ".png", as in "a.png".
void _warn_invalid_icon_name(QWidget* parent) {
  QMessageBox::warning(parent, QStringLiteral("Invalid name"),
                       QStringLiteral("Filename must be 5–32 characters using lowercase letters, digits, '_', '-' or '.', "
                                      "must end in .png, and cannot start with '.' or '-'."));
}

// Adds a frameless scroll area that takes the spare height of `lay` and returns the layout inside
// it, for the caller to fill with rows. The scroll area owns the host widget and the host owns the
// returned layout, so the caller deletes neither. No stretch is added: a caller that wants its
// rows packed at the top has to add one below them.
QVBoxLayout* _add_scroll_list(QVBoxLayout* lay) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea { background:transparent; }"));
  auto* host = new QWidget;
  // A style sheet without a selector also reaches the child widgets, so a row that needs a
  // background has to set its own.
  host->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* list = new QVBoxLayout(host);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(4);
  scroll->setWidget(host);
  lay->addWidget(scroll, 1);
  return list;
}

// Ends a worker for good when its owner goes away. The owner is disconnected first, so no further
// signal of the thread is delivered to a half-destroyed object; then the call blocks until the
// thread has finished, since deleting a running QThread aborts the program. The caller's pointer
// is left dangling, and a null worker is ignored.
void _join_worker(QThread* worker, QObject* owner) {
  if (!worker) return;
  QObject::disconnect(worker, nullptr, owner, nullptr);
  worker->wait();
  delete worker;
}

// ---- _ClickableCard ----

_ClickableCard::_ClickableCard(QWidget* parent) : QFrame(parent) { setCursor(Qt::PointingHandCursor); }

// Remembers whether the press was a left one, so that a release whose press began elsewhere, or
// with another button, does not count as a click.
void _ClickableCard::mousePressEvent(QMouseEvent* e) {
  _pressed = e->button() == Qt::LeftButton;
  QFrame::mousePressEvent(e);
}

// A click needs a left press and a left release, both on the card; dragging off it before letting
// go cancels. The flag is cleared before the signal, and the signal comes last because its handler
// may close the dialog that holds the card, so nothing of the card is touched afterwards.
void _ClickableCard::mouseReleaseEvent(QMouseEvent* e) {
  const bool was = _pressed;
  _pressed = false;
  QFrame::mouseReleaseEvent(e);
  if (was && e->button() == Qt::LeftButton && rect().contains(e->pos())) emit clicked();
}

// ---- _StreamModePickerDialog ----

_StreamModePickerDialog::_StreamModePickerDialog(QWidget* parent)
    : FramelessDialog(QStringLiteral("Icon Streaming"), parent) {
  setFixedSize(620, 440);
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(28, 18, 28, 18);
  lay->setSpacing(10);
  auto* head = new QLabel(QStringLiteral("What do you want to do?"));
  head->setStyleSheet(font_css(17, true) + QStringLiteral(" color:%1;").arg(_title_color()));
  head->setAlignment(Qt::AlignCenter);
  auto* sub = new QLabel(QStringLiteral("Manage icons stored on your R5K device."));
  sub->setStyleSheet(font_css(11) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  sub->setAlignment(Qt::AlignCenter);
  lay->addWidget(head);
  lay->addWidget(sub);
  lay->addSpacing(8);

  // Descriptions read on the lighter (hovered) card as well.
  const QString card_caption = _legible_on(QColor(_close_idle_color()), veiled(_glass_ground(), kCardHoverVeil)).name();
  // Builds one card with a round badge, title and description. The stretches at top and bottom
  // keep the content centred when the layout makes the card taller than its minimum.
  auto make_card = [&](const QString& title, const QString& icon, const QString& desc, const QString& pick) {
    auto* card = new _ClickableCard;
    card->setObjectName(QStringLiteral("modeCard"));
    card->setMinimumHeight(230);
    // The cards lie on the dialog's dark glass in both themes: a lighter veil of it, with
    // texts in the glass's own tones (the theme's card colours are light in the light theme).
    card->setStyleSheet(QStringLiteral("#modeCard { background:rgba(255,255,255,%1); border-radius:14px; }"
                                       "#modeCard:hover { background:rgba(255,255,255,%2); }")
                            .arg(kCardVeil)
                            .arg(kCardHoverVeil));
    auto* cl = new QVBoxLayout(card);
    cl->setContentsMargins(16, 20, 16, 20);
    cl->setSpacing(10);
    cl->addStretch(1);
    auto* badge = new QLabel;
    badge->setFixedSize(72, 72);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("background: rgba(10, 132, 255, 28); border: 1.5px solid rgba(10, 132, 255, 90);"
                                        " border-radius: 36px;"));
    badge->setPixmap(_fa(icon, ACCENT).pixmap(40, 40));
    auto* brow = new QHBoxLayout;
    brow->addStretch(1);
    brow->addWidget(badge);
    brow->addStretch(1);
    cl->addLayout(brow);
    auto* t = new QLabel(title);
    t->setAlignment(Qt::AlignCenter);
    t->setStyleSheet(font_css(15, true) + QStringLiteral(" color:%1; background:transparent;").arg(_title_color()));
    auto* d = new QLabel(desc);
    d->setAlignment(Qt::AlignCenter);
    d->setWordWrap(true);
    d->setStyleSheet(font_css(10) + QStringLiteral(" color:%1; background:transparent;").arg(card_caption));
    cl->addWidget(t);
    cl->addWidget(d);
    cl->addStretch(1);
    // `pick` is captured by value because the connection outlives this call of make_card. The
    // choice is stored before accept(), since the caller reads it while the finished signal is
    // being handled; a dialog that is dismissed leaves it empty.
    connect(card, &_ClickableCard::clicked, this, [this, pick] {
      choice = pick;
      accept();
    });
    return card;
  };
  auto* cards = new QHBoxLayout;
  cards->setSpacing(18);
  _add_card = make_card(QStringLiteral("Add Icons"), QStringLiteral("fa5s.cloud-upload-alt"),
                        QStringLiteral("Upload one or more PNGs\nstraight to the device."), QStringLiteral("add"));
  _edit_card = make_card(QStringLiteral("Edit Icons"), QStringLiteral("fa5s.edit"),
                         QStringLiteral("Rename or delete icons that\nare already on the device."), QStringLiteral("edit"));
  cards->addWidget(_add_card);
  cards->addWidget(_edit_card);
  lay->addLayout(cards, 1);

  _cancel_btn = new QPushButton(QStringLiteral("Cancel"));
  _cancel_btn->setFlat(true);
  _cancel_btn->setFixedHeight(34);
  _cancel_btn->setCursor(Qt::PointingHandCursor);
  // It sits on the dialog's dark glass in both themes, like the close button.
  _cancel_btn->setStyleSheet(QStringLiteral("QPushButton { color:%1; background:transparent; border:none; }"
                                            "QPushButton:hover { color:%2; }")
                                 .arg(_close_idle_color(), _close_hover_color()));
  connect(_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  lay->addWidget(_cancel_btn, 0, Qt::AlignHCenter);
}

// ---- IconManagerDialog ----

IconManagerDialog::IconManagerDialog(QSettings* settings, ReaderSource reader_source, QWidget* parent)
    : FramelessDialog(QStringLiteral("Icon Manager"), parent), _settings(settings), _reader_source(std::move(reader_source)) {
  setFixedSize(700, 550);
  setAcceptDrops(true);
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(0, 0, 0, 0);
  _stack = new QStackedWidget;
  // The order fixes the page numbers used as plain literals elsewhere: 0 is the entry page, 1 the
  // status page, 2 the manage page. Inserting a page before another means changing the checks in
  // closeEvent, dragEnterEvent and dropEvent as well.
  _stack->addWidget(_build_entry_page());
  _stack->addWidget(_build_status_page());
  _stack->addWidget(_build_manage_page());
  _stack->setCurrentIndex(0);
  lay->addWidget(_stack);

  // The file chooser and the icon editor are held as replaceable functions, and these are their
  // defaults. _stream_new_icon copes with an empty one: no chooser counts as no files picked, no
  // editor as nothing to run.
  _choose_files = [this] {
    return _choose_open_files(this, QStringLiteral("Choose icon PNGs (select one or many)"),
                                         QStringLiteral("PNG Images (*.png)"));
  };
  _run_icon_editor = [this](std::shared_ptr<CDCReader> reader) {
    auto* editor = new _EditIconsDialog(this, std::move(reader), USER_ICONS_DIR());
    editor->exec();
  };
}

// Closing is refused while an upload or an eject runs, so this only covers destruction from
// outside.
IconManagerDialog::~IconManagerDialog() {
  // Raised before the joins so that work watching this flag can end early. Each join blocks this
  // thread until its worker has finished, and a worker that was never started is skipped as null.
  _drive_cancel.raise();
  _join_worker(_upload_worker, this);
  _join_worker(_eject_worker, this);
}

// Builds page 0 from top to bottom, with a stretch at both ends to centre the column. The
// streaming button leads to _stream_new_icon and the storage button to _enter_storage_mode.
QWidget* IconManagerDialog::_build_entry_page() {
  auto* page = new QWidget;
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(40, 40, 40, 40);
  lay->setSpacing(16);
  lay->addStretch(1);

  auto* icon = new QLabel;
  icon->setPixmap(_fa(QStringLiteral("fa5s.images"), ACCENT).pixmap(64, 64));
  icon->setAlignment(Qt::AlignCenter);
  lay->addWidget(icon);

  auto* title = new QLabel(QStringLiteral("Icon Manager"));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(font_css(22, true) + QStringLiteral(" color:%1;").arg(_title_color()));
  lay->addWidget(title);

  auto* desc = new QLabel(QStringLiteral("Manage custom PNG icons on your R5K device.\nStream icons live over USB without "
                                         "rebooting, or enter\nstorage mode to bulk-manage them as a regular USB drive."));
  desc->setAlignment(Qt::AlignCenter);
  desc->setWordWrap(true);
  desc->setStyleSheet(font_css(12) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  lay->addWidget(desc);

  _stream_btn = new QPushButton(_fa(QStringLiteral("fa5s.bolt"), ON_ACCENT), QStringLiteral("  Icon Streaming"));
  _stream_btn->setIconSize(QSize(20, 20));
  _stream_btn->setFixedSize(320, 54);
  _stream_btn->setCursor(Qt::PointingHandCursor);
  // Under the mouse the accent brightens, as every filled accent button does.
  _stream_btn->setStyleSheet(QStringLiteral("QPushButton { %1 background:%2; color:%3; border:none; border-radius:14px; }"
                                            "QPushButton:hover { background:%4; }")
                                 .arg(font_css(15, true), ACCENT, ON_ACCENT, ACCENT_HOVER));
  connect(_stream_btn, &QPushButton::clicked, this, &IconManagerDialog::_stream_new_icon);
  // The badge straddles the button's top edge: it belongs to the page, not to the button,
  // which would cut off its upper half. Dark text: white does not read on the green.
  _new_badge = new QLabel(QStringLiteral("NEW"), page);
  _new_badge->setObjectName(QStringLiteral("newBadge"));
  _new_badge->setStyleSheet(font_css(9, true) + QStringLiteral(" color:%1; background:%2; border-radius:8px; padding:1px 6px;")
                                                     .arg(ON_GREEN, GREEN));
  // No layout manages the badge, so it gets no size by itself; it takes the size of its text here
  // and its position from _place_new_badge.
  _new_badge->adjustSize();
  // Moves and resizes of the button arrive in eventFilter, which then puts the badge back on its
  // corner.
  _stream_btn->installEventFilter(this);
  lay->addWidget(_stream_btn, 0, Qt::AlignHCenter);

  auto* hint = new QLabel(QStringLiteral("Add, rename, or delete icons live — no reboot"));
  hint->setAlignment(Qt::AlignCenter);
  hint->setStyleSheet(font_css(11) + QStringLiteral(" color:%1;").arg(_close_idle_color()));
  lay->addWidget(hint);

  auto* div = new QHBoxLayout;
  div->addStretch(1);
  auto line = [] {
    auto* l = new QFrame;
    l->setFixedSize(110, 1);
    l->setStyleSheet(QStringLiteral("background:%1;").arg(SEP));
    return l;
  };
  div->addWidget(line());
  auto* orl = new QLabel(QStringLiteral("or"));
  orl->setStyleSheet(QStringLiteral("color:%1; font-size:11px;").arg(_close_idle_color()));
  div->addWidget(orl);
  div->addWidget(line());
  div->addStretch(1);
  lay->addLayout(div);

  // The outline and its text in the accent as it reads on the glass (lighter than the glass
  // of the light theme needs it).
  const QString storage_ink = _on_glass(ACCENT);
  _storage_btn = new QPushButton(_fa(QStringLiteral("fa5s.hdd"), storage_ink), QStringLiteral("  Enter Storage Mode"));
  _storage_btn->setIconSize(QSize(16, 16));
  _storage_btn->setFixedSize(280, 42);
  _storage_btn->setCursor(Qt::PointingHandCursor);
  _storage_btn->setStyleSheet(
      QStringLiteral("QPushButton { %1 background:transparent; color:%2; border:1.5px solid %2; border-radius:10px; }")
          .arg(font_css(12, true), storage_ink));
  connect(_storage_btn, &QPushButton::clicked, this, &IconManagerDialog::_enter_storage_mode);
  lay->addWidget(_storage_btn, 0, Qt::AlignHCenter);

  auto* warn = new QLabel(QStringLiteral("Device will temporarily disconnect"));
  warn->setAlignment(Qt::AlignCenter);
  warn->setStyleSheet(font_css(10) + QStringLiteral(" color:%1;").arg(ORANGE));
  lay->addWidget(warn);
  lay->addStretch(1);
  return page;
}

// The zero timer puts the badge in place on the next turn of the event loop, when the layout has
// had the chance to give the button its position.
void IconManagerDialog::showEvent(QShowEvent* e) {
  FramelessDialog::showEvent(e);
  QTimer::singleShot(0, this, &IconManagerDialog::_place_new_badge);
}

// Puts the badge 6 px in from the button's right edge and across its top edge. Button and badge
// share the page as parent, so pos() needs no mapping. With a badge 17 px high the offset is 6 -
// 18 / 2 = -3, so it starts 3 px above the button.
void IconManagerDialog::_place_new_badge() {
  if (!_new_badge || !_stream_btn) return;
  _new_badge->adjustSize();
  const int h = _new_badge->height();
  _new_badge->move(_stream_btn->pos() + QPoint(_stream_btn->width() - _new_badge->width() - 6, 6 - (h + 1) / 2));
  // The button joins the page after the badge was created and so lies above it in the stacking
  // order; without this the overlapping part would be hidden.
  _new_badge->raise();
}

// Only watches: the event is passed on to the base class, so the button still handles its own
// moves and resizes.
bool IconManagerDialog::eventFilter(QObject* watched, QEvent* event) {
  // The badge follows the button wherever the page's layout puts it.
  if (watched == _stream_btn && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) _place_new_badge();
  return FramelessDialog::eventFilter(watched, event);
}

// Reads one icon within the size limit, or shows a warning that names the file and returns
// nothing. Callers therefore need no message of their own: the single upload just stops, and the
// queue goes on with the next file.
std::optional<QByteArray> IconManagerDialog::_read_icon_file(const QString& path) {
  const QString file = QFileInfo(path).fileName();
  const QString title = QStringLiteral("Stream New Icon");
  QFile f(path);
  // Read one byte past the limit rather than the whole file: a huge file is refused the same.
  if (!f.open(QIODevice::ReadOnly)) {
    QMessageBox::warning(this, title, QStringLiteral("Could not read %1:\n%2").arg(file, f.errorString()));
    return std::nullopt;
  }
  const qint64 size = f.size();
  QByteArray data = f.read(kMaxIconBytes + 1);
  // Checked before the empty test, because a failed read can also yield no bytes and would
  // otherwise be reported as an empty file.
  if (f.error() != QFileDevice::NoError) {
    QMessageBox::warning(this, title, QStringLiteral("Could not read %1:\n%2").arg(file, f.errorString()));
    return std::nullopt;
  }
  if (data.isEmpty()) {
    QMessageBox::warning(this, title, QStringLiteral("%1 is empty.").arg(file));
    return std::nullopt;
  }
  // At most one byte over the limit was read, so data.size() alone cannot tell how large the file
  // is; the message takes the size the file reported, or the bytes read if that is larger.
  if (data.size() > kMaxIconBytes) {
    QMessageBox::warning(this, title,
                         QStringLiteral("%1 is too large (%2 KB). Maximum is %3 KB.")
                             .arg(file)
                             .arg(qMax<qint64>(size, data.size()) / 1024)
                             .arg(kMaxIconBytes / 1024));
    return std::nullopt;
  }
  return data;
}

// Asks for the name on the device and whether to keep a copy on the PC. The first value is empty
// when the user cancels, and the second is then false and means nothing. The name returned is
// trimmed and has passed _validate_icon_name.
std::pair<std::optional<QString>, bool> IconManagerDialog::_prompt_icon_name_and_save(const QString& suggested) {
  QDialog dlg(this);
  dlg.setObjectName(QStringLiteral("iconNamePrompt"));
  // A plain window in the application's theme: it must not inherit the glass dialog's text
  // colours meant for a dark body.
  dlg.setStyleSheet(QStringLiteral("QDialog { background:%1; } QLabel, QCheckBox { color:%2; }"
                                   " QPushButton { color:%2; background:%3; border:1px solid %4; border-radius:6px;"
                                   " padding:4px 14px; } QPushButton:disabled { color:%5; }")
                        .arg(BG, WHITE, CARD2, SEP, _disabled_ink(CARD2)));
  dlg.setWindowTitle(QStringLiteral("Icon Filename"));
  dlg.setMinimumWidth(420);
  auto* lay = new QVBoxLayout(&dlg);
  lay->setContentsMargins(16, 16, 16, 12);
  lay->setSpacing(10);
  lay->addWidget(new QLabel(QStringLiteral("Save as:")));
  auto* edit = new QLineEdit(suggested);
  // Matches the upper limit of the naming rules. It also applies to the suggestion already in the
  // field, which would be cut if it were longer.
  edit->setMaxLength(32);
  lay->addWidget(edit);
  auto* hint = new QLabel(QStringLiteral("Lowercase letters, digits, _ - . — must end in .png, 5–32 chars."));
  hint->setStyleSheet(QStringLiteral("color:%1; font-size:11px;").arg(GRAY));
  lay->addWidget(hint);
  auto* check = new QCheckBox(QStringLiteral("Also save a copy to my PC icons folder"));
  check->setChecked(true);
  check->setToolTip(QStringLiteral("When checked, the icon is also written to %1\nso it appears in the macro / slider icon picker.")
                        .arg(QDir::toNativeSeparators(USER_ICONS_DIR())));
  lay->addWidget(check);
  auto* sub = new QLabel(QStringLiteral("Lets you pick this icon for macros and sliders on the PC side."));
  sub->setStyleSheet(QStringLiteral("color:%1; font-size:10px; margin-left:22px;").arg(GRAY));
  lay->addWidget(sub);
  auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  QPushButton* ok = box->button(QDialogButtonBox::Ok);
  ok->setText(QStringLiteral("Upload"));
  lay->addWidget(box);
  connect(box, &QDialogButtonBox::accepted, &dlg, &QDialog::accept);
  connect(box, &QDialogButtonBox::rejected, &dlg, &QDialog::reject);
  // Validates the trimmed text, just as the returned name is trimmed, so a stray space around a
  // good name does not disable Upload.
  auto check_name = [edit, ok] {
    const bool valid = _validate_icon_name(edit->text().trimmed());
    ok->setEnabled(valid);
    edit->setStyleSheet(valid ? QString() : QStringLiteral("border: 1px solid #FF453A;"));
  };
  connect(edit, &QLineEdit::textChanged, &dlg, check_name);
  // textChanged fires on edits alone, so this first call sets the button and the border for the
  // suggested name.
  check_name();
  if (dlg.exec() != QDialog::Accepted) return {std::nullopt, false};
  const QString name = edit->text().trimmed();
  // Return in a line edit is routed to the default button even when it is disabled.
  if (!_validate_icon_name(name)) return {std::nullopt, false};
  return {name, check->isChecked()};
}

// Writes a copy into the user's icon folder, replacing an icon of the same name. The checks run in
// order and the first failure ends them: name, folder, then whether the folder takes one more
// icon, which is asked only for a new name since replacing adds no file. On false,
// _last_save_error holds the reason; after a success it may still hold an older one.
bool IconManagerDialog::_save_icon_locally(const QString& name, const QByteArray& data) {
  const QString dir = USER_ICONS_DIR();
  QString error;
  if (!_is_valid_stream_filename(name)) {
    error = QStringLiteral("invalid file name");
  } else if (!QDir().mkpath(dir)) {
    error = QStringLiteral("could not create %1").arg(dir);
  } else if (const QString full = QFileInfo::exists(QDir(dir).filePath(name)) ? QString() : _icon_folder_refusal(dir, 1);
             !full.isEmpty()) {
    error = full;
  } else {
    // QSaveFile writes to a temporary file and swaps it in at commit(), so a full disk or a short
    // write leaves an icon already there untouched.
    QSaveFile f(QDir(dir).filePath(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) error = f.errorString();
  }
  if (error.isEmpty()) return true;
  std::fprintf(stderr, "[IconManager] failed to save %s locally: %s\n", qPrintable(name), qPrintable(error));
  _last_save_error = error;
  return false;
}

// The whole path of a streaming run: link, picker, files, name, worker. Each modal step can end it
// quietly, and until the status page is shown nothing has changed that would need undoing. The
// link is asked for first, so nobody picks files for a device that is not there.
void IconManagerDialog::_stream_new_icon() {
  if (_upload_worker) return;
  std::shared_ptr<CDCReader> reader = _reader_source ? _reader_source() : nullptr;
  if (!reader) {
    QMessageBox::warning(this, QStringLiteral("Icon Streaming"), QStringLiteral("Device is not connected via USB."));
    return;
  }
  auto* picker = new _StreamModePickerDialog(this);
  QString choice;
  // The picker deletes itself as its modal run ends, so its choice is taken on the way out.
  connect(picker, &QDialog::finished, this, [&choice, picker] { choice = picker->choice; });
  picker->exec();
  if (choice.isEmpty()) return;
  if (choice == QLatin1String("edit")) {
    if (_run_icon_editor) _run_icon_editor(reader);
    return;
  }
  const QStringList paths = _choose_files ? _choose_files() : QStringList();
  if (paths.isEmpty()) return;
  // Two or more files go to the queue dialog, which has its own progress display; a single file is
  // named in a prompt and shown on the status page.
  if (paths.size() >= 2) {
    _stream_icons_queue(reader, paths);
    return;
  }
  const std::optional<QByteArray> data = _read_icon_file(paths.first());
  if (!data) return;
  const auto [name, save_copy] = _prompt_icon_name_and_save(_suggest_icon_name(paths.first()));
  if (!name) return;

  _stack->setCurrentIndex(1);
  _start_spinner();
  _status_title->setText(QStringLiteral("Uploading %1…").arg(*name));
  _status_sub->setText(QStringLiteral("0 KB / %1 KB").arg(data->size() / 1024));
  _status_cancel->setText(QStringLiteral("Cancel"));
  // Cancel stays disabled for the whole upload; _on_upload_finished enables it again.
  _status_cancel->setEnabled(false);

  // Kept in members because this method returns while the upload is still running, and
  // _on_upload_finished needs the name, the bytes and the choice to save the local copy.
  _upload_name = *name;
  _upload_data = *data;
  _upload_save_copy = save_copy;
  _upload_worker = new FileStreamWorker(reader, QStringLiteral("ICON_UPLOAD"), _upload_name, _upload_data);
  // Adjusting the worker and connecting its signals both come before start(), so the thread never
  // runs with settings half applied and no early signal is missed.
  if (_tune_worker) _tune_worker(*_upload_worker);
  connect(_upload_worker, &FileStreamWorker::progress, this, &IconManagerDialog::_on_upload_progress);
  connect(_upload_worker, &FileStreamWorker::status, this, &IconManagerDialog::_on_upload_status);
  connect(_upload_worker, &FileStreamWorker::finished, this, &IconManagerDialog::_on_upload_finished);
  // This is the thread's own end, not FileStreamWorker::finished, which carries the result. The
  // worker is deleted only once its thread has stopped running.
  connect(_upload_worker, &QThread::finished, _upload_worker, &QObject::deleteLater);
  _upload_worker->start();
}

// Both figures are whole kilobytes rounded down: 2560 of 5000 bytes reads "2 KB / 4 KB".
void IconManagerDialog::_on_upload_progress(int sent, int total) {
  _status_sub->setText(QStringLiteral("%1 KB / %2 KB").arg(sent / 1024).arg(total / 1024));
}

void IconManagerDialog::_on_upload_status(const QString& text) { _status_title->setText(text); }

// Handles the worker's result, which can arrive just before the thread itself ends; hence the
// short wait, limited so the window does not hang. Clearing the pointer lifts the busy state, so a
// new upload and closing are possible again. The object itself is deleted by the connection made
// at the start.
void IconManagerDialog::_on_upload_finished(bool ok, const QString& message) {
  _stop_spinner();
  _status_cancel->setEnabled(true);
  if (_upload_worker) _upload_worker->wait(100);
  _upload_worker = nullptr;
  if (ok) {
    _status_title->setText(QStringLiteral("Icon uploaded"));
    QString suffix;
    // The copy on the PC is made only after the device has taken the icon. If it fails, the upload
    // still counts as done and the reason is added to the text.
    if (_upload_save_copy)
      suffix = _save_icon_locally(_upload_name, _upload_data)
                   ? QStringLiteral(" · saved to PC icons folder")
                   : QStringLiteral(" · not saved on this PC: %1").arg(_last_save_error);
    // Both values go in with one arg() call, so a percent sign in the error text within the suffix
    // is not taken for a placeholder.
    _status_sub->setText(QStringLiteral("%1 saved to /icons/%2").arg(_upload_name, suffix));
    _upload_data.clear();
    // Leaves the result readable for 1.8 seconds, then returns to the entry page, unless another
    // upload has started meanwhile and needs the status page. With `this` as context the timer
    // dies with the dialog.
    QTimer::singleShot(1800, this, [this] {
      if (!_upload_worker) _stack->setCurrentIndex(0);
    });
    return;
  }
  // A failure has no timer: the reason stays on the page until the user acts.
  _status_title->setText(QStringLiteral("Upload failed"));
  _status_sub->setText(_single_upload_reason_text(message));
  _status_cancel->setText(QStringLiteral("Close"));
}

// Loads all chosen files into memory, gives each a name and runs the queue dialog. Files that
// cannot be used are reported by _read_icon_file and left out; if none remain, no dialog opens.
void IconManagerDialog::_stream_icons_queue(std::shared_ptr<CDCReader> reader, const QStringList& paths) {
  QVector<IconQueueItem> items;
  QSet<QString> taken;
  for (const QString& path : paths) {
    const std::optional<QByteArray> data = _read_icon_file(path);
    if (!data) continue;
    const QString suggestion = _suggest_icon_name(path);
    // Names have to differ within the batch: two files from different folders can both suggest
    // "mic.png", and the second then gets the next free name. `taken` covers this batch alone, not
    // the icons already on the device.
    const QString name = taken.contains(suggestion) ? _next_free_icon_name(suggestion, taken) : suggestion;
    taken.insert(name);
    items.push_back({path, name, *data});
  }
  if (items.isEmpty()) return;
  auto* dlg = new _IconUploadQueueDialog(this, std::move(reader), items, true,
                                         [this](const QString& n, const QByteArray& d) { return _save_icon_locally(n, d); });
  dlg->_tune_worker = _tune_worker;
  dlg->exec();
  _stack->setCurrentIndex(0);
}

void IconManagerDialog::reject() {
  // Neither a live upload nor a running eject may be left behind by a closed dialog.
  if (_upload_worker || _eject_worker) return;
  FramelessDialog::reject();
}

// Refuses to close while a worker runs. In storage mode, on the status or manage page, it asks
// first: Yes keeps the window open and starts the eject through _done_flow, No closes without
// ejecting, and anything else leaves all as it was.
void IconManagerDialog::closeEvent(QCloseEvent* e) {
  if (_upload_worker || _eject_worker) {
    e->ignore();
    return;
  }
  const int page = _stack->currentIndex();
  if (_in_storage && (page == 1 || page == 2)) {
    const auto answer = QMessageBox::question(
        this, QStringLiteral("Device in Storage Mode"),
        QStringLiteral("The device is still in storage mode. Would you like to safely eject the drive first?"),
        QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) {
      e->ignore();
      _done_flow();
      return;
    }
    if (answer != QMessageBox::No) {
      e->ignore();
      return;
    }
  }
  // Reached only when the window really closes; stopping the timers earlier would leave a dialog
  // whose closing was cancelled without its polling.
  _stop_spinner();
  _stop_timer(_poll_timer);
  _stop_timer(_reconnect_timer);
  FramelessDialog::closeEvent(e);
}

// Takes a drag only on the manage page and only if it holds at least one local PNG. Other files in
// the same drag do not prevent it; dropEvent filters them out.
void IconManagerDialog::dragEnterEvent(QDragEnterEvent* e) {
  if (_stack->currentIndex() != 2 || local_png_paths(e->mimeData()).isEmpty()) {
    e->ignore();
    return;
  }
  e->acceptProposedAction();
  _set_drop_zone_active(true);
}

void IconManagerDialog::dragLeaveEvent(QDragLeaveEvent* e) {
  _set_drop_zone_active(false);
  FramelessDialog::dragLeaveEvent(e);
}

void IconManagerDialog::dropEvent(QDropEvent* e) {
  // A drop is not followed by a leave event, so the highlight is cleared here, before the checks
  // that may return early.
  _set_drop_zone_active(false);
  // Asked again because the page may have changed while the drag was over the window.
  if (_stack->currentIndex() != 2) return;
  // Dropping two PNGs and a text file imports the two PNGs.
  const QStringList paths = local_png_paths(e->mimeData());
  if (!paths.isEmpty()) {
    e->acceptProposedAction();
    _import_files(paths);
  }
}

}  // namespace ostrel
