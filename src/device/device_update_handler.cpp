/*
 * Answers two requests of the device: whether newer firmware exists, and to download and flash it.
 * The reader's signals arrive queued on the handler's thread, where each slot gathers what it
 * needs from the host and starts a background job. A job works on copies, a reader it keeps alive
 * and a shared state block, and sends its result back as a queued call. The check must have stored
 * an address before an update request can do anything but fail. One stop flag, set at shutdown, is
 * polled by the jobs, which are then joined.
 */
#include "device/device_update_handler.h"

#include "core/http_client.h"
#include "core/json.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "device/cdc_reader.h"
#include "device/exclusive_transfer.h"
#include "device/firmware_update_check.h"
#include "device/serial_port.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <mutex>

namespace ostrel {

namespace {

// Diagnostics of the device-initiated road go to standard output, not to the crash log.
void ota_print(const QString& text) {
  const QByteArray line = text.toUtf8() + '\n';
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
  // Flushed at once, since standard output may be buffered when it is not a terminal.
  std::fflush(stdout);
}

QString with_thousands(qint64 n) {
  QString digits = QString::number(n < 0 ? -n : n);
  // Works from the right, so the positions still to come are not shifted by a comma already
  // inserted: 1234567 gets one at 4, then at 1, giving "1,234,567". With three digits or fewer the
  // loop does not run.
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
  return n < 0 ? QStringLiteral("-") + digits : digits;
}

}  // namespace

// State used by both the handler and its jobs. Each job holds its own shared_ptr to it, so it
// needs no pointer to the handler; the way back is post, which checks the owner first. The
// address, the timings and the owner each have a mutex of their own.
struct DeviceUpdateHandler::Shared {
  mutable std::mutex url_mutex;
  QString pending_url;
  mutable std::mutex timings_mutex;
  DeviceUpdateTimings timings;
  std::mutex owner_mutex;
  DeviceUpdateHandler* owner = nullptr;  // cleared when the handler goes away
  std::atomic<bool> stopping{false};     // quit: the jobs end as soon as they can

  DeviceUpdateTimings get_timings() const {
    std::lock_guard<std::mutex> l(timings_mutex);
    return timings;
  }
  // Runs `f` on the handler's thread, unless the handler is gone by then.
  void post(const std::function<void(DeviceUpdateHandler*)>& f) {
    // Held until the call is queued, so the destructor cannot clear the owner between the test and
    // the use of the pointer.
    std::lock_guard<std::mutex> l(owner_mutex);
    if (!owner) return;
    DeviceUpdateHandler* o = owner;
    // Queued, so f runs later from the event loop and not under this lock. Qt discards the call if
    // the handler is destroyed before it is delivered.
    QMetaObject::invokeMethod(o, [o, f] { f(o); }, Qt::QueuedConnection);
  }
};

DeviceUpdateHandler::DeviceUpdateHandler(DeviceUpdateHost* host, QObject* parent)
    : QObject(parent), _host(host), _shared(std::make_shared<Shared>()) {
  _shared->owner = this;
}

// Joins the jobs before taking owner_mutex: a job that is finishing may still need that mutex in
// post, and would never end if it were held here during the join.
DeviceUpdateHandler::~DeviceUpdateHandler() {
  shutdown();
  std::lock_guard<std::mutex> l(_shared->owner_mutex);
  _shared->owner = nullptr;
}

void DeviceUpdateHandler::shutdown() {
  // Must come before the join, which would otherwise wait for the jobs' full timeouts. The flag is
  // never cleared, so a handler that was shut down starts no further job.
  _shared->stopping = true;
  _jobs.join_all();
}

void DeviceUpdateHandler::set_timings(const DeviceUpdateTimings& timings) {
  std::lock_guard<std::mutex> l(_shared->timings_mutex);
  _shared->timings = timings;
}

QString DeviceUpdateHandler::_fw_pending_url() const {
  std::lock_guard<std::mutex> l(_shared->url_mutex);
  return _shared->pending_url;
}

QString DeviceUpdateHandler::_one_line(const QString& text) {
  QString t = text;
  t.remove(QLatin1Char('\r'));
  t.remove(QLatin1Char('\n'));
  return t;
}

QString DeviceUpdateHandler::_update_check_url(const QString& base, const QString& device_type,
                                               const QString& version) {
  return _firmware_check_url(base, device_type, version);
}

void DeviceUpdateHandler::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued connections bring both requests to the handler's thread, where the host may be used.
  connect(reader.get(), &CDCReader::check_update, this, &DeviceUpdateHandler::_handle_device_update_check,
          Qt::QueuedConnection);
  connect(reader.get(), &CDCReader::fw_do_update, this, &DeviceUpdateHandler::_handle_device_do_update,
          Qt::QueuedConnection);
}

// Runs on the handler's thread and reads everything it needs from the host here, since the host
// must not be called from the job. Without a reader there is nobody to answer, so the request is
// dropped.
void DeviceUpdateHandler::_handle_device_update_check() {
  run_contained(
      [this] {
        std::shared_ptr<CDCReader> reader = _host ? _host->_get_active_reader() : nullptr;
        if (!reader) return;
        const QString version = _host->firmware_version();
        // The version goes into the request, so without one the device gets an error at once and
        // no job is started.
        if (version.isEmpty()) {
          reader->write_command(QStringLiteral("UPDATE_RESULT,ERROR\n"));
          emit update_check_answered(QStringLiteral("UPDATE_RESULT,ERROR"));
          return;
        }
        if (_shared->stopping) return;
        const QString base = maker_base_url();
        const QString type = _host->device_type();
        std::shared_ptr<Shared> shared = _shared;
        // Capturing the reader by shared_ptr keeps it alive until the answer is written, even if
        // the session has moved on to another one.
        _jobs.start([reader, base, type, version, shared] {
          run_contained(
              [&] {
                const FirmwareCheckAnswer answer =
                    _ask_firmware_update(base, type, version, shared->get_timings().check_timeout,
                                         [shared] { return !shared->stopping; });
                if (shared->stopping) return;  // quitting: the device hears nothing more
                QString line;
                switch (answer.kind) {
                  case FirmwareCheckAnswer::Kind::Available: {
                    std::lock_guard<std::mutex> l(shared->url_mutex);
                    // Stored before the line is written, so an update request that the device
                    // sends on reading AVAILABLE finds the address.
                    shared->pending_url = answer.firmware_url;
                    // The version text comes from the web service; a line break in it would end
                    // the device line early.
                    line = QStringLiteral("UPDATE_RESULT,AVAILABLE,") + _one_line(answer.latest_version);
                    break;
                  }
                  case FirmwareCheckAnswer::Kind::UpToDate: line = QStringLiteral("UPDATE_RESULT,UP_TO_DATE"); break;
                  case FirmwareCheckAnswer::Kind::Failed: line = QStringLiteral("UPDATE_RESULT,ERROR"); break;
                }
                reader->write_command(line + QLatin1Char('\n'));
                shared->post([line](DeviceUpdateHandler* h) { emit h->update_check_answered(line); });
              },
              QStringLiteral("device update check"));
        });
      },
      QStringLiteral("_handle_device_update_check"));
}

// Downloads the whole image before touching the link, so a failed download costs the device
// nothing but an error line. The flash then runs as announcement, ready answer, payload and final
// answer, all while the link is held exclusively.
void DeviceUpdateHandler::_handle_device_do_update() {
  run_contained(
      [this] {
        std::shared_ptr<CDCReader> reader = _host ? _host->_get_active_reader() : nullptr;
        const QString url = _fw_pending_url();
        if (url.isEmpty()) {
          if (reader) reader->write_command(QStringLiteral("UPDATE_RESULT,ERROR\n"));
          return;
        }
        if (!reader || _shared->stopping) return;
        ota_print(QStringLiteral("[OTA] Device requested update, downloading: %1").arg(url));
        std::shared_ptr<Shared> shared = _shared;
        _jobs.start([reader, url, shared] {
          // Stays -1 on every path that ends before the device's final answer is judged: a failed
          // download, a lock not obtained, no ready answer, a lost link or a quit.
          int outcome = -1;
          run_contained(
              [&] {
                const DeviceUpdateTimings t = shared->get_timings();
                QByteArray image;
                try {
                  // An image fetched in the clear could be swapped on the way to the device.
                  if (QUrl(url).scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
                    throw std::runtime_error("firmware address is not https");
                  HttpClient http;
                  HttpRequest req;
                  req.url = url;
                  req.headers = {{"User-Agent", "OstrelControl/1.0"}};
                  req.timeout_s = t.download_timeout;
                  req.max_body_bytes = kMaxDownloadBytes;
                  req.decode_content = false;  // the length the server names is the image's
                  // Returning false aborts the download, so a quit does not wait for the rest of
                  // the image.
                  req.on_progress = [shared](qint64, qint64) { return !shared->stopping; };
                  const HttpResponse resp = http.request(req);
                  if (shared->stopping) return;  // quitting: the device hears nothing more
                  // This and the checks below throw so that every download failure ends in the one
                  // catch that informs the device.
                  if (!resp.error.isEmpty()) throw std::runtime_error(resp.error.toStdString());
                  if (resp.status < 200 || resp.status > 299)
                    throw std::runtime_error(QStringLiteral("HTTP status %1").arg(resp.status).toStdString());
                  if (resp.body.isEmpty()) throw std::runtime_error("empty firmware image");
                  // Only an image known to be whole reaches the device: a cut one would be flashed.
                  const QString fault = _firmware_download_fault(resp);
                  if (!fault.isEmpty()) throw std::runtime_error(fault.toStdString());
                  image = resp.body;
                } catch (const std::exception& e) {
                  // Nothing reached the device yet: tell it the update will not come.
                  ota_print(QStringLiteral("[OTA] Download/flash error: %1").arg(QString::fromUtf8(e.what())));
                  reader->write_command(QStringLiteral("UPDATE_RESULT,ERROR\n"));
                  return;
                }
                ota_print(QStringLiteral("[OTA] Downloaded %1 bytes, starting OTA").arg(with_thousands(image.size())));

                ExclusiveTransfer tx(*reader);  // resumes and releases on every exit
                auto stopping = [&shared] { return shared->stopping.load(); };
                // The lock is waited for in short slices so that a quit need not outwait it.
                QDeadlineTimer lock_deadline(static_cast<qint64>(t.lock_wait * 1000));
                // Each try lasts 0.1 s or whatever is left, if less: with 40 ms to go it waits
                // 0.04 s. Giving up here leaves the outcome at -1.
                while (!tx.acquire(std::min(0.1, lock_deadline.remainingTime() / 1000.0))) {
                  if (stopping() || lock_deadline.hasExpired()) return;
                }
                if (!tx.port()) return;
                // Thrown from the progress callback to leave write_payload between chunks. Being a
                // local type, it cannot be mistaken for a serial error.
                struct Stopped {};
                try {
                  // Pausing and draining come before the announcement, so that older input is not
                  // taken for the answer to it.
                  tx.pause(t.settle);
                  tx.drain();
                  // The byte count is sent as plain digits, without the thousands separators used
                  // in the log, because a comma separates fields here.
                  tx.write_line(QStringLiteral("FW_UPDATE,%1").arg(image.size()));
                  const auto ready = tx.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("FW_UPDATE_READY")),
                                                    nullptr, t.ready_deadline, t.poll, stopping);
                  if (ready.outcome != ExclusiveTransfer::Outcome::Match) {
                    tx.resume();
                    return;
                  }
                  tx.sleep(t.before_payload);
                  // At the default 4096 bytes a chunk, the largest image of 4194304 bytes makes
                  // 1024 chunks, and the stop flag is looked at in the callback along the way.
                  tx.write_payload(image, t.chunk_size, false, t.chunk_gap, [&](qint64) {
                    if (stopping()) throw Stopped{};
                  });
                  const auto done = tx.wait_answer(ExclusiveTransfer::exactly(QStringLiteral("FW_UPDATE_OK")),
                                                   ExclusiveTransfer::begins(QStringLiteral("FW_UPDATE_ERR")),
                                                   t.ok_deadline, t.poll, stopping);
                  if (done.outcome == ExclusiveTransfer::Outcome::Aborted) return;
                  if (done.outcome == ExclusiveTransfer::Outcome::Error)
                    ota_print(QStringLiteral("[OTA] Device error: %1").arg(done.line));
                  tx.resume();
                  // Only the exact OK line counts as flashed; an error line and a deadline that
                  // ran out both give 0.
                  outcome = done.outcome == ExclusiveTransfer::Outcome::Match ? 1 : 0;
                } catch (const SerialError&) {
                  tx.resume();  // the link is gone; the connection manager takes it from here
                } catch (const Stopped&) {
                  // Quitting mid-flash: the transfer releases the link on its way out.
                }
              },
              QStringLiteral("device-initiated firmware update"));
          // During a quit no result is posted, so no reconnect gets scheduled.
          if (shared->stopping) return;
          shared->post([outcome](DeviceUpdateHandler* h) {
            // An outcome of -1 skips this step but is still reported by the signal below.
            if (outcome >= 0) h->on_flash_outcome(outcome == 1);
            emit h->device_flash_done(outcome);
          });
        });
      },
      QStringLiteral("_handle_device_do_update"));
}

// Runs on the handler's thread through post. After a failed flash the current monitoring is left
// as it is.
void DeviceUpdateHandler::on_flash_outcome(bool ok) {
  if (!ok) return;
  ota_print(QStringLiteral("[OTA] Device-initiated update complete, reconnecting in 15s"));
  const int delay = _shared->get_timings().reconnect_delay_ms;
  // With the handler as context object, the timer does not fire once the handler is destroyed.
  QTimer::singleShot(delay, this, [this] {
    run_contained([this] { if (_host) _host->_start_device_monitoring(); }, QStringLiteral("_start_device_monitoring"));
  });
}

}  // namespace ostrel
