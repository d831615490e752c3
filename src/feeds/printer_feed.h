#pragma once
// The PRINTER widget: the configured printer's job, asked for every 3 s while the widget
// shows and sent as one line when it changed, with the printer's name once at each start;
// and the deck's pause and resume buttons, carried out against the printer on threads of
// their own.
#include "core/owned_threads.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/printer_lines.h"
#include "feeds/stoppable_thread.h"

#include <QDateTime>
#include <QObject>
#include <QSettings>

#include <memory>
#include <optional>

namespace ostrel {

class PrinterWidgetWorker : public StoppableThread {
  Q_OBJECT
 public:
  explicit PrinterWidgetWorker(double period_s = 3.0, QObject* parent = nullptr);
  ~PrinterWidgetWorker() override;

 signals:
  void printer_data(const ostrel::PrinterReport& status);

 protected:
  void loop() override;

 private:
  const double _period_s;
};

class PrinterFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("PRINTER");

  PrinterFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~PrinterFeed() override;

  void start(const ViewChange&) override { _start_printer_widget(); }
  void stop() override { _stop_printer_widget(); }
  // Quit: the poller and the pause or resume calls under way end.
  void shutdown() override;
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;

  // Also the settings view's, after the printer changed.
  void _start_printer_widget();
  void _stop_printer_widget();
  bool running() const { return _printer_widget_worker != nullptr; }

 public slots:
  void _on_printer_widget_data(const ostrel::PrinterReport& status);
  void _on_printer_control(const QString& action);

 private:
  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<PrinterWidgetWorker> _printer_widget_worker;
  quint64 _start_request = 0;  // raised by every stop: a start waiting for the keyring is dropped
  void _start_printer_poller();
  QString _printer_widget_cache;
  StoppedThreads _stopped;
  OwnedThreads _controls;
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::PrinterReport)
