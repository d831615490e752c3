#pragma once
// The settings view's two ways out of the desktop: the check for a newer application (the
// General page's "Software Updates" row) and the deck's firmware (the Device page's "Check for
// Updates" and "Update from File" rows). Each row object is a child of the view and ends its
// background requests before it goes. GUI thread only.
#include "core/json_fwd.h"
#include "core/off_gui.h"
#include "core/owned_threads.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>
#include <QString>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace ostrel {

class CDCReader;
class FirmwareUpdateWorker;
class SettingsDialog;

// The name of the running system as the update check sends it.
QString _app_update_platform();
// The update-check request address for this application.
QString _app_update_check_url(const QString& base);
// Where an "update available" answer sends the user: the reply's address when it is https on
// the maker's domain (the host of `base`) or a subdomain of it, else the download page.
QString _download_address(const QString& download_url, const QString& base);

class SoftwareUpdateRow : public QObject {
  Q_OBJECT
 public:
  // Adds the row to `column`. `on_outcome` hears each check's answer at once: true when an
  // update is recorded, false when the application is up to date (not on a failure).
  SoftwareUpdateRow(SettingsDialog& view, QVBoxLayout* column, std::function<void(bool update)> on_outcome = {});
  ~SoftwareUpdateRow() override;

  void _on_s5_app_update();
  void _on_s5_sw_result(const QVariant& reply);
  void _on_s5_sw_error(const QString& text);

  QLabel* status_label() const { return _status; }

 signals:
  // The outcome of one check, from its background thread.
  void _sw_result_sig(const QVariant& reply);
  void _sw_error_sig(const QString& text);

 private:
  SettingsDialog& _view;
  std::function<void(bool)> _on_outcome;
  QLabel* _status = nullptr;
  std::shared_ptr<std::atomic<bool>> _stopping = std::make_shared<std::atomic<bool>>(false);
  OwnedThreads _jobs;
};

class FirmwareRows : public QObject {
  Q_OBJECT
 public:
  // `reader` gives the session's active reader (null without one).
  FirmwareRows(SettingsDialog& view, QVBoxLayout* column, std::function<std::shared_ptr<CDCReader>()> reader);
  ~FirmwareRows() override;

  void _on_s5_fw_check();
  void _on_s5_fw_browse();
  void _run_ota_lean(const QByteArray& image);
  // The active reader when its port is open, else null.
  std::shared_ptr<CDCReader> _get_ota_reader() const;
  // True while an upload runs (the view then refuses to close).
  bool ota_running() const { return _ota_worker != nullptr; }

  QLabel* status_label() const { return _status; }
  // The progress dialog while an upload runs.
  QProgressDialog* progress_dialog() const { return _progress; }

 signals:
  // The maker service's answer to a firmware check (queued from its thread).
  void _fw_check_done(int kind, const QString& latest, quint64 check);

 private:
  void _show_fw_status(const QString& text, const QString& color);

  SettingsDialog& _view;
  std::function<std::shared_ptr<CDCReader>()> _reader;
  QLabel* _status = nullptr;
  quint64 _check = 0;  // the latest check; a deck that changed since ends it unanswered
  FirmwareUpdateWorker* _ota_worker = nullptr;
  QPointer<QProgressDialog> _progress;
  // The picked firmware file's latest read (it runs off the window's thread).
  RequestGeneration _fw_file_request;
  std::shared_ptr<std::atomic<bool>> _stopping = std::make_shared<std::atomic<bool>>(false);
  OwnedThreads _jobs;
};

}  // namespace ostrel
