// The Images page of the Widgets page and its one-picture upload to the deck's widget folder.
#include "core/icon_files.h"
#include "device/file_stream_worker.h"
#include "settings/picked_file.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/standard_dialogs.h"
#include "ui/open_for_user.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QtEndian>

#include <algorithm>

namespace ostrel {

namespace {

const QString kTitle = QStringLiteral("Stream New Image");
// The picture size that is uploaded without a question. The page's hints and the size question
// spell out 240×140 by hand, so they must change along with these.
constexpr int kPanelW = 240;
constexpr int kPanelH = 140;

// Integer division rounds down: 1536 bytes read as 1 KB and 1023 as 0.
QString kb(qint64 bytes) { return QString::number(bytes / 1024); }

}  // namespace

QString _suggest_widget_image_name(const QString& path) { return _suggest_stream_filename(path, QStringLiteral("image")); }

// Turns the device's upload error into a sentence for the dialog. The codes on the left must match
// the device's text, and a new code needs its own line here.
QString _widget_upload_reason_text(const QString& message) {
  static const std::vector<std::pair<QString, QString>> table = {
      {QStringLiteral("WIDGET_UPLOAD_ERR,EXISTS"), QStringLiteral("An image with that name already exists on the device.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,BAD_NAME"), QStringLiteral("The device rejected the filename.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,BAD_SIZE"), QStringLiteral("The device rejected the file size.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,BUSY"), QStringLiteral("The device is busy with another transfer.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,MOUNT"), QStringLiteral("Could not access device storage.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,TIMEOUT"), QStringLiteral("Transfer timed out.")},
      {QStringLiteral("WIDGET_UPLOAD_ERR,PARSE"), QStringLiteral("The device could not parse the upload command.")},
  };
  return _stream_reason_text(table, message);
}

// --- Progress dialog -----------------------------------------------------------------------

WidgetUploadDialog::WidgetUploadDialog(const QString& name, int total_bytes, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint), _name(name) {
  // The window flags above leave a title bar without a close button, and the Close button below
  // starts disabled, so the user has no ordinary way out until finish() runs.
  setObjectName(QStringLiteral("widgetUploadDialog"));
  setWindowTitle(QStringLiteral("Streaming widget image"));
  setModal(true);
  setMinimumWidth(380);
  // An image's name never widens the dialog past this: the line that names it shortens.
  setMaximumWidth(560);
  setStyleSheet(QStringLiteral("QDialog#widgetUploadDialog { background: %1; }").arg(CARD));
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(20, 18, 20, 14);
  lay->setSpacing(10);
  status_label = new ElidedLabel(QStringLiteral("Uploading %1…").arg(name));  // a file's name, then the device's words
  status_label->setObjectName(QStringLiteral("widUploadStatus"));
  status_label->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; background: transparent;").arg(WHITE));
  lay->addWidget(status_label);
  bar = new QProgressBar;
  // At least 1, because a QProgressBar with the range 0 to 0 shows an endless busy bar.
  bar->setRange(0, std::max(total_bytes, 1));
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(8);
  bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                    "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                         .arg(CARD2, ACCENT));
  lay->addWidget(bar);
  detail_label = new QLabel(QStringLiteral("0 KB / %1 KB").arg(kb(total_bytes)));
  detail_label->setTextFormat(Qt::PlainText);  // may carry the device's reason
  detail_label->setObjectName(QStringLiteral("widUploadDetail"));
  detail_label->setWordWrap(true);
  detail_label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; background: transparent;").arg(GRAY));
  lay->addWidget(detail_label);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  close_button = new QPushButton(QStringLiteral("Close"));
  close_button->setObjectName(QStringLiteral("widUploadClose"));
  close_button->setAutoDefault(false);
  close_button->setEnabled(false);
  // The slot is virtual, so the click lands in this class's reject() and passes its _running test.
  connect(close_button, &QPushButton::clicked, this, &QDialog::reject);
  row->addWidget(close_button);
  lay->addLayout(row);
}

// The maximum is set first, as the bar ignores a value outside its range. With 51200 of 102400
// bytes sent it stands half full and the line reads "50 KB / 100 KB".
void WidgetUploadDialog::set_progress(int sent, int total) {
  bar->setMaximum(std::max(total, 1));
  bar->setValue(sent);
  detail_label->setText(QStringLiteral("%1 KB / %2 KB").arg(kb(sent), kb(total)));
}

void WidgetUploadDialog::set_status(const QString& text) { status_label->set_full_text(text); }

// Clears _running first, since reject() and closeEvent() refuse until then. Success closes the
// dialog by itself after 1.2 seconds; a failure leaves it open with the reason until the user
// closes it.
void WidgetUploadDialog::finish(bool ok, const QString& message) {
  _running = false;
  close_button->setEnabled(true);
  if (ok) {
    status_label->set_full_text(QStringLiteral("Image uploaded"));
    detail_label->setText(QStringLiteral("%1 saved to /widgets/").arg(_name));
    bar->setValue(bar->maximum());
    // With `this` as context the timer dies with the dialog, so closing it by hand within the 1.2
    // seconds leaves no late accept().
    QTimer::singleShot(1200, this, [this] { accept(); });
    return;
  }
  status_label->set_full_text(QStringLiteral("Upload failed"));
  detail_label->setText(_widget_upload_reason_text(message));
}

// Escape and the Close button both end up here; dropping the call while the upload runs keeps
// exec() from returning and the dialog from being destroyed under its worker.
void WidgetUploadDialog::reject() {
  if (_running) return;
  QDialog::reject();
}

void WidgetUploadDialog::closeEvent(QCloseEvent* event) {
  if (_running) {
    event->ignore();
    return;
  }
  QDialog::closeEvent(event);
}

// --- Images page ---------------------------------------------------------------------------

QScrollArea* WidgetsPage::_build_wid_images() {
  auto [w, lay] = page(QStringLiteral("widImages"));
  lay->addWidget(_view._s5_section(QStringLiteral("Custom Images")));
  QPushButton* stream = _s5p_btn(QStringLiteral("Stream New Image"), QStringLiteral("pri"), [this] { _stream_new_widget_image(); });
  stream->setObjectName(QStringLiteral("widStreamImage"));
  stream->setIcon(_fa(QStringLiteral("fa5s.upload"), S5_BG));
  stream->setIconSize(QSize(14, 14));
  auto* stream_box = _view._s5_compose({stream});
  stream_box->layout()->setContentsMargins(10, 4, 10, 4);
  // Stretch after the button keeps it at its own width on the left. The cast relies on _s5_compose
  // laying its widgets out in a QHBoxLayout.
  qobject_cast<QHBoxLayout*>(stream_box->layout())->addStretch(1);
  lay->addWidget(stream_box);
  lay->addWidget(hint(QStringLiteral("Sends a 240×140 PNG straight to the device over USB — no reboot, no "
                                     "drag-and-drop. Use this for adding one image quickly.")));

  // Rich text folds ordinary spaces together, so the indent is made of non-breaking ones.
  const QString bullet = QStringLiteral("&nbsp;&nbsp;•&nbsp;&nbsp;");
  lay->addWidget(_view._s5_section(QStringLiteral("Requirements")));
  lay->addWidget(hint(QStringList{bullet + QStringLiteral("Resolution: <b>240 x 140 pixels</b> (matches the widget panel exactly)"),
                                  bullet + QStringLiteral("Format: <b>PNG</b> only (.png)"),
                                  bullet + QStringLiteral("Corners are auto-rounded to match the panel — no need to "
                                                          "pre-mask the image"),
                                  bullet + QStringLiteral("Smaller files load faster and use less device memory")}
                          .join(QStringLiteral("<br>")),
                      true));

  lay->addWidget(_view._s5_section(QStringLiteral("How to Add Images")));
  const QStringList steps = {
      QStringLiteral("Resize your image to <b>240 x 140</b> using the tool below"),
      QStringLiteral("Save as <b>PNG</b>"),
      QStringLiteral("Connect your device in <b>USB Storage</b> mode"),
      QStringLiteral("Create a folder called <b>widgets</b> on the device"),
      QStringLiteral("Drag and drop your PNG files into the <b>widgets</b> folder"),
      QStringLiteral("Reconnect and select the <b>Images</b> widget"),
  };
  QStringList numbered;
  // The numbers come from the position, 1 for index 0 and 6 for the last, so steps can be added or
  // moved without renumbering.
  for (int i = 0; i < steps.size(); ++i) numbered << QStringLiteral("%1.&nbsp;&nbsp;%2").arg(i + 1).arg(steps[i]);
  lay->addWidget(hint(numbered.join(QStringLiteral("<br>")), true));

  lay->addWidget(_view._s5_section(QStringLiteral("Resize Tool")));
  QLabel* link = hint(QStringLiteral("<a href=\"https://www.iloveimg.com/resize-image\" style=\"color: %1;\">"
                                     "Resize an image online (iloveimg.com)</a>")
                          .arg(_link_on_panel()),
                      true);
  link->setObjectName(QStringLiteral("widResizeLink"));
  // Were this true, the label would open the link by itself and not emit linkActivated, and
  // _open_address_for_user would not be called.
  link->setOpenExternalLinks(false);
  link->setTextInteractionFlags(Qt::TextBrowserInteraction);
  QObject::connect(link, &QLabel::linkActivated, link, [link](const QString& url) { _open_address_for_user(url, link); });
  lay->addWidget(link);

  lay->addWidget(_view._s5_section(QStringLiteral("Image Selection")));
  lay->addWidget(hint(QStringLiteral("When you select the Images widget on the device, an image picker will appear.<br>"
                                     "Use the encoder to scroll through your images and press to select one.<br><br>"
                                     "Choose <b>Auto Shuffle</b> to cycle through all images every 60 seconds,<br>"
                                     "or pick a specific image to display it permanently."),
                      true));
  lay->addStretch(1);
  return wrap(w);
}

// --- Upload flow ---------------------------------------------------------------------------

void WidgetsPage::_stream_new_widget_image() {
  // First half of the upload: it looks for a reader before asking for a file, so the user does not
  // pick one in vain, then reads the file off the GUI thread. The reader found here is captured
  // for the second half, which keeps the object alive but does not hold its port open.
  QWidget* parent = dialog_parent();
  std::shared_ptr<CDCReader> reader = _hooks.reader ? _hooks.reader() : nullptr;
  if (!reader) {
    QMessageBox::warning(parent, kTitle, QStringLiteral("Device is not connected via USB."));
    return;
  }
  const QString path =
      _choose_open_file(parent, QStringLiteral("Choose widget image PNG"), QStringLiteral("PNG Images (*.png)"));
  if (path.isEmpty()) return;
  // The file may lie on a slow or network disk: read beside the window; the latest pick counts.
  run_off_gui_latest<PickedFile>(
      this, &_widget_image_request, [path] { return _read_picked_file(path, kMaxImageBytes); },
      [this, reader, path](PickedFile file) { _stream_picked_widget_image(reader, path, file); });
}

// Second half, once the file is read. It refuses an unreadable, empty or too large file, asks
// about an unexpected picture size, gets a valid name and then blocks in the progress dialog until
// the upload is over. The early returns all come before the worker exists, so nothing has been
// sent by then.
void WidgetsPage::_stream_picked_widget_image(const std::shared_ptr<CDCReader>& reader, const QString& path,
                                              const PickedFile& file) {
  QWidget* parent = dialog_parent();
  if (!file.ok) {
    QMessageBox::warning(parent, kTitle, QStringLiteral("Could not read file:\n") + file.error);
    return;
  }
  const QByteArray& data = file.data;
  if (data.isEmpty()) {
    QMessageBox::warning(parent, kTitle, QStringLiteral("File is empty."));
    return;
  }
  // The message quotes file.size, not data.size(): the read was given the limit, so `data` need
  // not hold the whole file.
  if (data.size() > kMaxImageBytes) {
    QMessageBox::warning(parent, kTitle,
                         QStringLiteral("Image is too large (%1 KB).\nMaximum is %2 KB.").arg(kb(file.size), kb(kMaxImageBytes)));
    return;
  }

  // The picture size from the PNG header; data that is not a PNG goes as it is.
  static const QByteArray png_sig("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the 8-byte signature, the first chunk's 4-byte length and 4-byte type, then the
  // width at 16 and the height at 20. Both are big-endian: 00 00 00 F0 is 240 and 00 00 00 8C is
  // 140. The length test keeps the two reads inside the data.
  if (data.size() >= 24 && data.startsWith(png_sig)) {
    const quint32 w = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(data.constData() + 16));
    const quint32 h = qFromBigEndian<quint32>(reinterpret_cast<const uchar*>(data.constData() + 20));
    // A different size only raises a question, with No as the default, so pressing Enter without
    // reading does not upload.
    if (w != quint32(kPanelW) || h != quint32(kPanelH)) {
      const auto answer = QMessageBox::question(
          parent, QStringLiteral("Image size"),
          QStringLiteral("This image is %1×%2.\nThe widget panel is 240×140 — anything else will be scaled / cropped "
                         "on-device and may look off.\n\nUpload anyway?")
              .arg(w)
              .arg(h),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer != QMessageBox::Yes) return;
    }
  }

  // The loop ends with a valid name or with Cancel, which drops the whole upload. `name` keeps
  // what was typed, so after a refusal the prompt offers it again for correction.
  QString name = _suggest_widget_image_name(path);
  for (;;) {
    bool ok = false;
    const QString answer = QInputDialog::getText(
        parent, QStringLiteral("Widget Image Filename"),
        QStringLiteral("Save as (lowercase letters, digits, _ - . — end in .png, max 32 chars):"), QLineEdit::Normal, name, &ok);
    if (!ok) return;
    name = answer.trimmed();
    if (_is_valid_png_stream_filename(name)) break;
    QMessageBox::warning(parent, QStringLiteral("Invalid name"),
                         QStringLiteral("Filename must be 5–32 characters using lowercase letters, digits, '_', '-' or "
                                        "'.', must end in .png, and cannot start with '.' or '-'."));
  }

  WidgetUploadDialog dlg(name, data.size(), parent);
  // Nothing here deletes the worker: it is given the dialog as its last argument and goes when
  // `dlg` leaves the scope.
  auto* worker = new FileStreamWorker(reader, QStringLiteral("WIDGET_UPLOAD"), name, data, &dlg);
  // The dialog is the receiver, so signals from the worker's thread are handled on the GUI thread.
  // The connections come before start() so that no signal is missed.
  connect(worker, &FileStreamWorker::progress, &dlg, &WidgetUploadDialog::set_progress);
  connect(worker, &FileStreamWorker::status, &dlg, &WidgetUploadDialog::set_status);
  // The dialog shows the result first; the wait then gives the thread up to 100 ms to end, capped
  // so that the window does not freeze.
  connect(worker, &FileStreamWorker::finished, &dlg, [&dlg, worker](bool ok, const QString& message) {
    dlg.finish(ok, message);
    worker->wait(100);
  });
  worker->start();
  dlg.exec();
  // The dialog only closes once the worker reported; its destructor joins the thread.
}

}  // namespace ostrel
