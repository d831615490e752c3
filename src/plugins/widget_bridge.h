#pragma once
// The live channel between plugins and the custom widgets on the deck's screen, on the
// window's side of the link: plugin value lines through the paced queue, pictures through
// the reader's WIMG transfer, the shared clock keys while a custom widget is on screen, and
// the deck's events back to the plugins (visibility, element events, named macros).
//
// A device-session participant: at every reader it connects the reader's custom-widget
// signals and installs the two senders in the plugin registry; at quit (before "REBOOT") the
// pacer ends. It also joins the screen feeds as the CUSTOM widget's feed, which is how it
// hears the deck enter and leave the custom widget page. GUI thread unless a method says
// otherwise.
#include "device/device_participant.h"
#include "feeds/feed_dispatcher.h"
#include "plugins/wdata_pacer.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>

class QTimer;

namespace ostrel {

class CDCReader;
class MacroExecutor;

// The four shared clock lines for the local time `now`, English (C locale) names:
// "WDATA,_time,9:05", "WDATA,_time24,09:05", "WDATA,_ampm,AM", "WDATA,_date,Mon Jan 05",
// each ending in "\n".
QStringList _custom_widget_clock_lines(const QDateTime& now);

class WidgetBridge : public QObject, public DeviceParticipant, public DeviceFeed {
  Q_OBJECT
 public:
  using ReaderFn = std::function<std::shared_ptr<CDCReader>()>;
  using ExecutorFn = std::function<MacroExecutor*()>;
  using NowFn = std::function<QDateTime()>;

  struct Options {
    double min_gap = WDataPacer::kMinGap;
    int clock_ms = 15000;
    NowFn now;  // the local time (default: the system's)
  };

  WidgetBridge(ReaderFn reader, ExecutorFn executor, Options options, QObject* parent = nullptr);
  WidgetBridge(ReaderFn reader, ExecutorFn executor, QObject* parent = nullptr)
      : WidgetBridge(std::move(reader), std::move(executor), Options(), parent) {}
  ~WidgetBridge() override;

  // The registry's senders (any thread). _send_wdata never waits; _send_wimg blocks for the
  // transfer (never on the GUI thread).
  bool _send_wdata(const QString& line);
  bool _send_wimg(const QString& key, const QByteArray& pixels, int width, int height);
  void _ensure_wdata_pacer();
  // Puts the two senders into the plugin registry.
  void install_device_senders();

  void _start_custom_widget_clock();
  void _stop_custom_widget_clock();
  void _push_custom_widget_time();
  void _dispatch_widget_visibility(const QString& widget_id, bool shown);

  QString _active_custom_id() const { return _active_id; }
  WDataPacer* pacer() const { return _pacer.get(); }
  bool clock_running() const;

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void quitting() override;

  // DeviceFeed: the deck entered (or again reported) the custom widget, or left it.
  void start(const ViewChange& change) override;
  void stop() override;
  void left(const ViewChange& change) override;
  void shutdown() override;

 public slots:
  void _on_custom_widget_loaded(const QString& widget_id);
  void _on_custom_widget_event(const QString& widget_id, const QString& element_id, const QString& action);
  void _on_custom_widget_macro(const QString& name);

 private:
  void leave_custom();

  ReaderFn _reader;
  ExecutorFn _executor;
  Options _opt;
  std::mutex _pacer_m;
  std::unique_ptr<WDataPacer> _pacer;
  QTimer* _cw_clock_timer = nullptr;
  QString _active_id;
  bool _in_custom = false;
};

}  // namespace ostrel
