/*
 * Polls a printer on a worker thread and turns each report into a line for the deck, sent when it
 * differs from the last one sent. A start first stops whatever ran before, then waits for the
 * secrets, then creates the poller, whose reports come back to the feed by queued signal. A stop
 * hands the old poller to a list of retired threads that is joined at shutdown. Pause and resume
 * run on threads apart from the poller and share no feed state with it.
 */
#include "feeds/printer_feed.h"

#include "core/log.h"
#include "core/secret_keeper.h"
#include "device/cdc_reader.h"
#include "integrations/printers/printer_client_cache.h"

namespace ostrel {

// ---- the poller ----

PrinterWidgetWorker::PrinterWidgetWorker(double period_s, QObject* parent) : StoppableThread(parent), _period_s(period_s) {
  // The report crosses threads in a queued signal, which needs its type registered under this
  // name.
  qRegisterMetaType<ostrel::PrinterReport>("ostrel::PrinterReport");
}

PrinterWidgetWorker::~PrinterWidgetWorker() {
  // A QThread must not be destroyed while it runs, so the loop is told to end and then waited for.
  stop();
  wait();
}

void PrinterWidgetWorker::loop() {
  while (running()) {
    PrinterReport report;
    // The report starts empty and is emitted even when there is no client, so the widget then gets
    // the idle line.
    run_contained(
        [&] {
          if (const std::shared_ptr<PrinterClient> client = _get_printer_client()) report = client->get_status();
        },
        QStringLiteral("PrinterWidgetWorker"));
    emit printer_data(report);
    // A false from the pause ends the loop without another poll.
    if (!pause(_period_s)) break;
  }
}

// ---- the feed ----

PrinterFeed::PrinterFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings, QObject* parent)
    : QObject(parent), _view(view), _settings(settings), _timings(std::move(timings)) {
  qRegisterMetaType<ostrel::PrinterReport>("ostrel::PrinterReport");
}

PrinterFeed::~PrinterFeed() { shutdown(); }

void PrinterFeed::shutdown() {
  // Comes first, because it moves a running poller into the retired threads that the next line
  // joins.
  _stop_printer_widget();
  _stopped.join_all();
  _controls.join_all();
}

void PrinterFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  connect(reader.get(), &CDCReader::printer_control, this, &PrinterFeed::_on_printer_control, Qt::QueuedConnection);
}

void PrinterFeed::_start_printer_widget() {
  _stop_printer_widget();
  // The printer's secret comes from the keyring, which the window does not wait for: the
  // poller starts once it is there, unless the widget was stopped or started again meanwhile.
  const quint64 mine = _start_request;
  _get_secrets_later(this, _printer_client_secret_keys(_settings), [this, mine](const SecretValues&) {
    // If this start took number 5 and another start raised it to 6 meanwhile, the callback for 5
    // does nothing and only the one for 6 can create a poller.
    if (mine == _start_request) _start_printer_poller();
  });
}

void PrinterFeed::_start_printer_poller() {
  if (!_get_printer_client(_settings)) return;
  auto* w = new PrinterWidgetWorker(_timings.printer_poll_s);
  _printer_widget_worker.reset(w);
  // Connected before the thread starts, so the first report is not missed; queued, so the cache is
  // touched only on the feed's own thread.
  connect(w, &PrinterWidgetWorker::printer_data, this, &PrinterFeed::_on_printer_widget_data, Qt::QueuedConnection);
  w->start();
  if (const std::shared_ptr<CDCReader> reader = _view->_get_active_reader()) {
    const QString name = _printer_display_name(_settings->value(QStringLiteral("printer_type")).toString());
    reader->write_command(QStringLiteral("PRINTERNAME,") + name + QLatin1Char('\n'));
  }
}

void PrinterFeed::_stop_printer_widget() {
  // Raised even when no poller exists, since a start may still be waiting for its secrets.
  ++_start_request;
  _stopped.retire(std::move(_printer_widget_worker), this);
  // With the cache empty, the next start sends its first line even if it equals the last one
  // shown.
  _printer_widget_cache.clear();
}

void PrinterFeed::_on_printer_widget_data(const PrinterReport& status) {
  // A report queued by a retired poller can arrive after the stop and is dropped here; a direct
  // call has no sender and passes.
  if (sender() && sender() != _printer_widget_worker.get()) return;
  if (!_view->widget_shown(kWidget)) return;
  const QString line = _multi_printer_line(status, _timings.now());
  if (line == _printer_widget_cache) return;
  // Remembered only once sent, so a line that did not go out is tried again at the next report.
  if (_view->send_widget_line(kWidget, line)) _printer_widget_cache = line;
}

void PrinterFeed::_on_printer_control(const QString& action) {
  // The action is captured by value because the thread outlives this call; actions other than the
  // two below do nothing.
  _controls.start([action] {
    run_contained(
        [&] {
          const std::shared_ptr<PrinterClient> client = _get_printer_client();
          if (!client) return;
          if (action == QLatin1String("PAUSE")) client->pause();
          else if (action == QLatin1String("RESUME")) client->resume();
        },
        QStringLiteral("a printer control"));
  });
}

}  // namespace ostrel
