/*
 * Checks for a newer desktop application and checks or uploads the deck's firmware. A click on a
 * check starts a job in _jobs with values copied on the GUI thread, and the answer returns through
 * a queued signal whose handler writes the status label. An application update is kept in the
 * app_update_version setting, which decides how the row looks when next built. A firmware file is
 * read off the GUI thread, then _run_ota_lean runs a worker behind a modal dialog until it
 * reports. Both destructors set _stopping before they join, since the jobs use the row.
 */
#include "settings/software_updates.h"

#include "core/off_gui.h"
#include "core/app_info.h"
#include "core/device_host.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/whole_characters.h"
#include "device/cdc_reader.h"
#include "device/firmware_update_check.h"
#include "device/firmware_update_worker.h"
#include "settings/picked_file.h"
#include "settings/settings_dialog.h"
#include "ui/palette.h"
#include "ui/standard_dialogs.h"
#include "ui/open_for_user.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

namespace ostrel {

namespace {

constexpr double kCheckTimeout = 10.0;

QLabel* make_status_label(const QString& name) {
  auto* l = new QLabel;
  l->setObjectName(name);
  // Versions and error messages from the service end up here, so any markup in them shows as plain
  // characters.
  l->setTextFormat(Qt::PlainText);
  l->setFont(QFont(S5_MONO(), 11));
  // A failure names its cause: on a narrow page it takes a second line rather than being cut.
  l->setWordWrap(true);
  l->hide();
  return l;
}

void show_status(QLabel* label, const QString& text, const QString& color) {
  if (!label) return;
  label->setText(text);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  label->show();
}

// The progress dialog of a firmware upload: nothing the user does closes it while the
// worker runs; the upload's end does.
class OtaProgressDialog : public QProgressDialog {
 public:
  using QProgressDialog::QProgressDialog;
  // Set by the finished handler in _run_ota_lean just before it calls done(); until then the
  // overrides below turn closing away.
  bool may_close = false;

  void reject() override {
    if (may_close) QProgressDialog::reject();
  }

 protected:
  // The base handler would emit canceled(), which resets and hides the dialog while the upload
  // still runs, so the event must stop here.
  void closeEvent(QCloseEvent* e) override {
    if (may_close) {
      QProgressDialog::closeEvent(e);
    } else {
      e->ignore();
    }
  }
  void keyPressEvent(QKeyEvent* e) override {
    if (e->key() == Qt::Key_Escape && !may_close) {
      e->accept();
      return;
    }
    QProgressDialog::keyPressEvent(e);
  }
};

// Binary megabytes with one decimal: 1572864 bytes / 1048576 gives "1.5".
QString megabytes(qint64 bytes) { return QString::number(double(bytes) / 1048576.0, 'f', 1); }

}  // namespace

// --- The application update check ------------------------------------------------------------

QString _app_update_platform() {
#if defined(Q_OS_WIN)
  return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
  return QStringLiteral("macOS");
#else
  return QStringLiteral("Linux");
#endif
}

// The path is joined to `base` as plain text, so `base` should come without a trailing slash. The
// query is encoded, so that a space in the version cannot break the address.
QString _app_update_check_url(const QString& base) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("action"), QStringLiteral("check_software"));
  q.addQueryItem(QStringLiteral("platform"), _app_update_platform());
  q.addQueryItem(QStringLiteral("current_version"), QString::fromLatin1(APP_VERSION));
  return base + QStringLiteral("/dashboard/api/check-update.php?") + q.toString(QUrl::FullyEncoded);
}

QString _download_address(const QString& download_url, const QString& base) {
  const QString page = base + QStringLiteral("/download");
  if (download_url.isEmpty()) return page;
  // StrictMode reports a malformed address as invalid; the default mode would try to repair it,
  // and the string returned below would then differ from what was tested.
  const QUrl url(download_url, QUrl::StrictMode);
  const QString domain = QUrl(base).host().toLower();
  // An empty domain must stop here: it would equal an empty host, and the suffix test below would
  // shrink to a single dot.
  if (!url.isValid() || domain.isEmpty()) return page;
  if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) return page;
  if (!url.userInfo().isEmpty()) return page;
  const QString host = url.host().toLower();
  // The leading dot ties the match to a whole label: for the domain d.test, x.d.test passes and
  // xd.test does not.
  if (host != domain && !host.endsWith(QLatin1Char('.') + domain)) return page;
  return download_url;
}

// Builds the row in one of two forms, chosen by the version an earlier check recorded: none gives
// "Check", a recorded one gives "Read more" and "Update Available". Either form's main button runs
// the same check, and nothing in this class changes the form later.
SoftwareUpdateRow::SoftwareUpdateRow(SettingsDialog& view, QVBoxLayout* column, std::function<void(bool)> on_outcome)
    : QObject(&view), _view(view), _on_outcome(std::move(on_outcome)) {
  QSettings* settings = view.settings();
  const QString recorded = settings ? settings->value(QStringLiteral("app_update_version")).toString() : QString();

  _status = make_status_label(QStringLiteral("s5UpdateStatus"));
  QList<QWidget*> right{_status, view._s5_val(QString::fromLatin1(APP_VERSION_DISPLAY))};
  if (!recorded.isEmpty()) {
    auto* more = new QPushButton(QStringLiteral("Read more"));
    more->setObjectName(QStringLiteral("swReadMore"));
    more->setFont(QFont(S5_MONO(), 9));
    more->setCursor(Qt::PointingHandCursor);
    more->setFocusPolicy(Qt::NoFocus);
    more->setAutoDefault(false);
    more->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; "
                                       "text-decoration: underline; padding: 0px 6px; }"
                                       "QPushButton:hover { color: %2; }")
                            .arg(S5_GREY, S5_WHITE));
    connect(more, &QPushButton::clicked, this, [recorded, more] {
      QUrl url(maker_base_url() + QStringLiteral("/changelog"));
      QUrlQuery q;
      q.addQueryItem(QStringLiteral("v"), recorded);
      url.setQuery(q);
      _open_address_for_user(url.toString(QUrl::FullyEncoded), more);
    });
    right << more;
  }
  QPushButton* check = recorded.isEmpty() ? view._s5_button(QStringLiteral("Check"), QStringLiteral("ghost"))
                                          : view._s5_button(QStringLiteral("Update Available"), QStringLiteral("update"));
  check->setObjectName(QStringLiteral("s5AppUpdate"));
  connect(check, &QPushButton::clicked, this, [this] { run_contained([this] { _on_s5_app_update(); }, "app update"); });
  right << check;
  column->addWidget(view._s5_row(QStringLiteral("Software Updates"),
                                 recorded.isEmpty() ? QStringLiteral("check for the latest desktop app")
                                                    : QStringLiteral("v%1 ready to install").arg(recorded),
                                 view._s5_compose(right, 10)));

  // Each outcome reaches these two handlers exactly once, on this thread.
  connect(this, &SoftwareUpdateRow::_sw_result_sig, this, &SoftwareUpdateRow::_on_s5_sw_result, Qt::QueuedConnection);
  connect(this, &SoftwareUpdateRow::_sw_error_sig, this, &SoftwareUpdateRow::_on_s5_sw_error, Qt::QueuedConnection);
}

// The order matters: the flag makes the progress callback of a running request return false, and
// the join then keeps the members alive until no job can touch them. Joining first would leave the
// request to end on its own.
SoftwareUpdateRow::~SoftwareUpdateRow() {
  *_stopping = true;
  _jobs.join_all();
}

// Runs on the GUI thread up to _jobs.start; the job itself must not touch widgets, so it reports
// through one of the two signals or, once the row is going, stays silent.
void SoftwareUpdateRow::_on_s5_app_update() {
  show_status(_status, QStringLiteral("checking\u2026"), S5_DIM);
  const QString url = _app_update_check_url(maker_base_url());
  auto stopping = _stopping;
  _jobs.start([this, url, stopping] {
    run_contained(
        [&] {
          HttpClient http;
          HttpRequest req;
          req.url = url;
          req.headers = {{"User-Agent", QByteArray("OstrelDuo/") + APP_VERSION}};
          req.timeout_s = kCheckTimeout;
          req.on_progress = [stopping](qint64, qint64) { return !*stopping; };
          const HttpResponse resp = http.request(req);
          if (*stopping) return;
          if (!resp.ok()) {
            emit _sw_error_sig(_http_failure_text(resp));
            return;
          }
          bool ok = false;
          const Json reply = json_parse(resp.body.toStdString(), &ok);
          if (!ok || !reply.is_object()) {
            emit _sw_error_sig(QStringLiteral("the answer is not JSON"));
            return;
          }
          // The reply crosses threads as text in a QVariant, a type Qt can queue by itself; the
          // handler parses it again.
          emit _sw_result_sig(QVariant::fromValue(QString::fromStdString(reply.dump())));
        },
        QStringLiteral("application update check"));
  });
}

// Three outcomes: a reply without success goes to the error handler, a newer version is shown,
// recorded and opened for download, and otherwise the record is cleared.
void SoftwareUpdateRow::_on_s5_sw_result(const QVariant& reply_text) {
  const Json reply = json_parse(reply_text.toString().toStdString());
  if (!json_bool(reply, "success")) {
    const QString message = json_text(reply, "message");
    _on_s5_sw_error(message.isEmpty() ? QStringLiteral("the update service reported an error") : message);
    return;
  }
  QSettings* settings = _view.settings();
  if (json_bool(reply, "update_available")) {
    // The fallback must not be empty, since the constructor takes an empty recorded version for no
    // update.
    const QString version = json_text(reply, "latest_version", QStringLiteral("?"));
    show_status(_status, QStringLiteral("update available \u2014 v%1").arg(version), S5_ORANGE);
    if (settings) settings->setValue(QStringLiteral("app_update_version"), version);
    // The setting is written before the callback, so a listener that reads it finds the new state.
    // The same order holds in the branch below.
    if (_on_outcome) run_contained([this] { _on_outcome(true); }, QStringLiteral("update marks"));
    _open_address_for_user(_download_address(json_string(reply, "download_url"), maker_base_url()), _status);
  } else {
    show_status(_status, QStringLiteral("up to date \u2014 v%1").arg(QString::fromLatin1(APP_VERSION)), S5_GREEN);
    if (settings) settings->remove(QStringLiteral("app_update_version"));
    if (_on_outcome) run_contained([this] { _on_outcome(false); }, QStringLiteral("update marks"));
  }
}

namespace {
// simplified() folds line breaks and runs of spaces into single spaces, which keeps the reason on
// one line. Both checks use this text, and a blank reason leaves just "check failed".
QString _check_failed_text(const QString& why) {
  // The service's own words arrive here too: one short line, never markup.
  QString reason = why.simplified();
  reason = _shortened(reason, 60);
  return reason.isEmpty() ? QStringLiteral("check failed") : QStringLiteral("check failed: ") + reason;
}
}  // namespace

// Leaves the recorded version alone: a failed check says nothing about an update found earlier.
void SoftwareUpdateRow::_on_s5_sw_error(const QString& why) { show_status(_status, _check_failed_text(why), S5_RED_TEXT()); }

// --- Firmware ------------------------------------------------------------------------------------

FirmwareRows::FirmwareRows(SettingsDialog& view, QVBoxLayout* column,
                           std::function<std::shared_ptr<CDCReader>()> reader)
    : QObject(&view), _view(view), _reader(std::move(reader)) {
  _status = make_status_label(QStringLiteral("s5FwCheckStatus"));
  QPushButton* check = view._s5_button(QStringLiteral("Check"), QStringLiteral("ghost"));
  check->setObjectName(QStringLiteral("s5FwCheck"));
  connect(check, &QPushButton::clicked, this, [this] { run_contained([this] { _on_s5_fw_check(); }, "firmware check"); });
  column->addWidget(view._s5_row(QStringLiteral("Check for Updates"), QString(), view._s5_compose({_status, check}, 10)));

  QPushButton* browse = view._s5_button(QStringLiteral("Browse\u2026"), QStringLiteral("ghost"));
  browse->setObjectName(QStringLiteral("s5FwBrowse"));
  connect(browse, &QPushButton::clicked, this,
          [this] { run_contained([this] { _on_s5_fw_browse(); }, "firmware from file"); });
  column->addWidget(view._s5_row(QStringLiteral("Update from File"), QString(), browse));

  // What the check said ("no device connected", "up to date", a failure) was about the deck
  // then: once another one is there, or none, the line goes, and an answer still out with it.
  connect(&view, &SettingsDialog::device_facts_changed, this, [this] {
    // A new number makes an answer still under way stale: with check 3 out, the count goes to 4
    // and the handler below drops the answer that carries 3.
    ++_check;
    if (_status) {
      _status->clear();
      _status->hide();
    }
  });
  // What `latest` holds depends on `kind`: the new version, the running version or the reason of a
  // failure. The kind travels as an int so that the queued signal needs no registered enum type.
  connect(this, &FirmwareRows::_fw_check_done, this, [this](int kind, const QString& latest, quint64 check) {
    if (check != _check) return;
    switch (static_cast<FirmwareCheckAnswer::Kind>(kind)) {
      case FirmwareCheckAnswer::Kind::Available:
        _show_fw_status(QStringLiteral("update available \u2014 v%1").arg(latest), S5_ORANGE);
        break;
      case FirmwareCheckAnswer::Kind::UpToDate:
        _show_fw_status(QStringLiteral("up to date \u00B7 v%1").arg(latest), S5_GREEN);
        break;
      case FirmwareCheckAnswer::Kind::Failed: _show_fw_status(_check_failed_text(latest), S5_RED_TEXT()); break;
    }
  }, Qt::QueuedConnection);
}

FirmwareRows::~FirmwareRows() {
  *_stopping = true;
  _jobs.join_all();
  // The view goes only when no upload runs (it refuses to close meanwhile); a worker still
  // here at the very end is waited for rather than cut off mid-image.
  delete _ota_worker;
}

void FirmwareRows::_show_fw_status(const QString& text, const QString& color) { show_status(_status, text, color); }

// Reads the device's facts here on the GUI thread and gives the job copies, so the job does not
// touch the device object, which may change while the request runs.
void FirmwareRows::_on_s5_fw_check() {
  DeviceHost* dev = _view.host() ? _view.host()->device_host() : nullptr;
  if (!dev || !dev->device_connected()) {
    _show_fw_status(QStringLiteral("no device connected"), S5_RED_TEXT());
    return;
  }
  const QString version = dev->firmware_version();
  // Without the running version the service cannot compare: never claim "up to date".
  if (version.isEmpty()) {
    _show_fw_status(_check_failed_text(QStringLiteral("no firmware version from the device")), S5_RED_TEXT());
    return;
  }
  _show_fw_status(QStringLiteral("checking\u2026"), S5_DIM);
  const QString base = maker_base_url();
  const QString type = dev->device_type();
  auto stopping = _stopping;
  const quint64 check = ++_check;
  _jobs.start([this, base, type, version, stopping, check] {
    run_contained(
        [&] {
          const FirmwareCheckAnswer answer =
              _ask_firmware_update(base, type, version, kCheckTimeout, [stopping] { return !*stopping; });
          if (*stopping) return;
          // With 1.4 running and 1.5 offered, Available carries "1.5"; with nothing newer,
          // UpToDate carries "1.4". Failed carries the reason, which the handler passes to
          // _check_failed_text.
          const QString shown = answer.kind == FirmwareCheckAnswer::Kind::Available ? answer.latest_version
                                : answer.kind == FirmwareCheckAnswer::Kind::Failed  ? answer.failure
                                                                                    : version;
          emit _fw_check_done(static_cast<int>(answer.kind), shown, check);
        },
        QStringLiteral("firmware update check"));
  });
}

// Returns the reader rather than the port, so that the caller's shared pointer keeps it alive. A
// missing callback, reader or port gives null just as a closed port does.
std::shared_ptr<CDCReader> FirmwareRows::_get_ota_reader() const {
  std::shared_ptr<CDCReader> reader = _reader ? _reader() : nullptr;
  if (!reader) return nullptr;
  const std::shared_ptr<SerialPort> port = reader->_ser();
  return port && port->is_open() ? reader : nullptr;
}

void FirmwareRows::_on_s5_fw_browse() {
  QWidget* parent = _view.inline_content() ? _view.inline_content()->window() : &_view;
  const QString path = _choose_open_file(parent, QStringLiteral("Select firmware binary"),
                                                    QStringLiteral("Binary files (*.bin);;All files (*.*)"));
  if (path.isEmpty()) return;
  // The file may lie on a slow or network disk: read beside the window; the latest pick counts.
  run_off_gui_latest<PickedFile>(
      this, &_fw_file_request,
      [path] { return _read_picked_file(path, FirmwareUpdateWorker::kMaxFirmwareBytes); },
      [this](PickedFile file) {
        QWidget* parent = _view.inline_content() ? _view.inline_content()->window() : &_view;
        if (!file.ok) {
          QMessageBox::warning(parent, QStringLiteral("Error"), QStringLiteral("Cannot read file: %1").arg(file.error));
          return;
        }
        // A file of exactly the limit passes. The 4MB in the message is typed by hand and has to
        // follow the constant if that changes.
        if (file.data.size() > FirmwareUpdateWorker::kMaxFirmwareBytes) {
          QMessageBox::warning(parent, QStringLiteral("Error"), QStringLiteral("File too large (max 4MB)"));
          return;
        }
        _run_ota_lean(file.data);
      });
}

// Blocks its caller in dlg.exec() until the worker reports, while window events go on being
// handled. `ok`, `message` and `dlg` outlive that loop, which is why the handlers can capture them
// by reference.
void FirmwareRows::_run_ota_lean(const QByteArray& image) {
  QWidget* parent = _view.inline_content() ? _view.inline_content()->window() : &_view;
  if (_ota_worker) return;  // one upload at a time (the modal dialog keeps a second from starting)
  std::shared_ptr<CDCReader> reader = _get_ota_reader();
  if (!reader) {
    QMessageBox::warning(parent, QStringLiteral("Error"),
                         QStringLiteral("No USB device connected. Connect via USB and try again."));
    return;
  }
  OtaProgressDialog dlg(QStringLiteral("Starting firmware update\u2026"), QString(), 0, 100, parent);
  dlg.setCancelButton(nullptr);
  dlg.setWindowTitle(QStringLiteral("Updating Firmware"));
  dlg.setWindowModality(Qt::WindowModal);
  dlg.setMinimumDuration(0);
  // The last bytes can bring the value to 100 before the worker has reported; by default the
  // dialog would then reset and hide itself.
  dlg.setAutoClose(false);
  dlg.setAutoReset(false);
  dlg.setValue(0);
  _progress = &dlg;

  auto* worker = new FirmwareUpdateWorker(reader, image);
  _ota_worker = worker;
  bool ok = false;
  QString message;
  connect(worker, &FirmwareUpdateWorker::progress, &dlg, [&dlg](int sent, int total) {
    // Percent in 64 bits, as sent * 100 would pass the int range above 21474836 bytes: 1000000 of
    // 4000000 gives 25. A total of 0 shows 0 instead of dividing by it.
    dlg.setValue(total > 0 ? int(qint64(sent) * 100 / total) : 0);
    dlg.setLabelText(QStringLiteral("Updating\u2026 %1 / %2 MB").arg(megabytes(sent), megabytes(total)));
  });
  connect(worker, &FirmwareUpdateWorker::status, &dlg, [&dlg](const QString& text) { dlg.setLabelText(text); });
  // The result is stored and may_close set before done(), since done() closes the dialog and ends
  // exec(), and the code after it reads `ok` and `message`.
  connect(worker, &FirmwareUpdateWorker::finished, &dlg, [&](bool result, const QString& text) {
    ok = result;
    message = text;
    dlg.may_close = true;
    dlg.done(0);
  });
  worker->start();
  dlg.exec();
  _progress = nullptr;
  if (ok) {
    QMessageBox::information(parent, QStringLiteral("Firmware Update"),
                             QStringLiteral("Update complete. The device is rebooting."));
  } else {
    QMessageBox::warning(parent, QStringLiteral("Firmware Update"), QStringLiteral("Update failed:\n") + message);
  }
  // The worker may still be leaving its thread after its report, so it is joined before the
  // delete. _ota_worker is cleared only now, which keeps ota_running() true while the message box
  // above is open.
  worker->wait();
  _ota_worker = nullptr;
  delete worker;
}

}  // namespace ostrel
