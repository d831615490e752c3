/*
 * Links the deck's reader with the plugins in both directions. Data lines from plugins and from
 * the clock go through one pacer, while images go straight to the current reader. Reader signals
 * arrive queued and become plugin hooks or macro runs. Entering and leaving the custom view starts
 * and stops the clock and tells the plugins that own the active widget whether it is shown; the
 * active id outlives a leave, so coming back shows the same widget again.
 */
#include "plugins/widget_bridge.h"

#include "core/log.h"
#include "core/plugin_registry.h"
#include "device/cdc_reader.h"
#include "macros/macro_executor.h"
#include "plugins/plugin_manifest.h"

#include <QDebug>
#include <QLocale>
#include <QTimer>

namespace ostrel {

namespace {

// Whether a plugin shows the widget: its own widget_id, or a widget of its manifest.
bool owns_widget(OstrelPlugin& plugin, const QString& widget_id) {
  // The plugin's own id is compared first; the manifest list is only reachable when the plugin is
  // also a PluginAttributes, and a list that is not an array counts as no widgets.
  if (plugin.widget_id() == widget_id) return true;
  auto* attrs = dynamic_cast<PluginAttributes*>(&plugin);
  if (!attrs) return false;
  const Json widgets = attrs->attr("_manifest_widgets");
  if (!widgets.is_array()) return false;
  for (const Json& w : widgets)
    if (w.is_object() && json_to_qstring(w.value("id", Json())) == widget_id) return true;
  return false;
}

// A plugin hook, contained: a failure is logged and the next plugin follows.
void contained_hook(const QString& warning, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    qWarning().noquote() << warning + QLatin1Char('\n') + QString::fromUtf8(e.what());
  } catch (...) {
    qWarning().noquote() << warning;
  }
}

}  // namespace

QStringList _custom_widget_clock_lines(const QDateTime& now) {
  const QLocale c = QLocale::c();
  const QTime t = now.time();
  // Midnight and noon both give 0 here and must read 12: 00:05 becomes "12:05" with AM and "00:05"
  // in the 24-hour line, while 13:07 becomes "1:07" and "13:07".
  int h12 = t.hour() % 12;
  if (h12 == 0) h12 = 12;
  const QString mm = QStringLiteral("%1").arg(t.minute(), 2, 10, QLatin1Char('0'));
  const QString date = c.toString(now.date(), QStringLiteral("ddd MMM dd"));
  return {
      QStringLiteral("WDATA,_time,%1:%2\n").arg(h12).arg(mm),
      QStringLiteral("WDATA,_time24,%1:%2\n").arg(t.hour(), 2, 10, QLatin1Char('0')).arg(mm),
      QStringLiteral("WDATA,_ampm,%1\n").arg(t.hour() < 12 ? c.amText() : c.pmText()),
      QStringLiteral("WDATA,_date,%1\n").arg(date),
  };
}

WidgetBridge::WidgetBridge(ReaderFn reader, ExecutorFn executor, Options options, QObject* parent)
    : QObject(parent), _reader(std::move(reader)), _executor(std::move(executor)), _opt(std::move(options)) {
  if (!_opt.now) _opt.now = [] { return QDateTime::currentDateTime(); };
}

WidgetBridge::~WidgetBridge() {
  // The senders capture this bridge, so they are withdrawn before its members go; stopping the
  // pacer then joins its thread.
  PluginRegistry::instance().set_wdata_sender(nullptr);
  PluginRegistry::instance().set_wimg_sender(nullptr);
  std::lock_guard<std::mutex> l(_pacer_m);
  if (_pacer) _pacer->stop();
}

void WidgetBridge::_ensure_wdata_pacer() {
  std::lock_guard<std::mutex> l(_pacer_m);
  // A stopped pacer stays in place, so a late call after quitting() makes no new one and put()
  // simply returns false.
  if (_pacer) return;
  // The writer runs on the pacer's thread, so it gets its own copy of the function and does not
  // reach into the bridge.
  ReaderFn reader = _reader;
  _pacer = std::make_unique<WDataPacer>(
      [reader](const QString& line) {
        // The active reader at write time: lines queued across a reconnect go to the new one.
        if (const std::shared_ptr<CDCReader> r = reader ? reader() : nullptr) r->write_command(line);
      },
      _opt.min_gap);
  _pacer->start();
}

bool WidgetBridge::_send_wdata(const QString& line) {
  _ensure_wdata_pacer();
  // With no reader at this moment the line is refused instead of queued. True means only that the
  // line was queued: the reader is looked up again when it is written, and the line is lost if
  // there is none by then.
  if (!_reader || !_reader()) return false;
  std::lock_guard<std::mutex> l(_pacer_m);
  return _pacer && _pacer->put(line);
}

bool WidgetBridge::_send_wimg(const QString& key, const QByteArray& pixels, int width, int height) {
  // Holding the shared pointer keeps the reader alive until the image has been sent, even if
  // another one takes its place meanwhile.
  const std::shared_ptr<CDCReader> reader = _reader ? _reader() : nullptr;
  if (!reader) return false;
  if (pixels.isEmpty()) return true;  // asked only whether a deck is there
  return reader->send_widget_image(key, pixels, width, height);
}

void WidgetBridge::install_device_senders() {
  // Cleared again at quit and when the bridge goes.
  PluginRegistry::instance().set_wdata_sender([this](const QString& line) { return _send_wdata(line); });
  PluginRegistry::instance().set_wimg_sender(
      [this](const QString& key, const QByteArray& px, int w, int h) { return _send_wimg(key, px, w, h); });
}

// Heard twice per reader, as a participant and as a feed: the connections are unique.
void WidgetBridge::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued delivery runs the slots on the bridge's thread, whichever thread the reader emits from.
  connect(reader.get(), &CDCReader::custom_widget_loaded, this, &WidgetBridge::_on_custom_widget_loaded,
          Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
  connect(reader.get(), &CDCReader::widget_event, this, &WidgetBridge::_on_custom_widget_event, Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
  connect(reader.get(), &CDCReader::widget_macro, this, &WidgetBridge::_on_custom_widget_macro, Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
  _ensure_wdata_pacer();
  install_device_senders();
}

void WidgetBridge::quitting() {
  // Nothing may follow "REBOOT": the pacer ends before the reader does.
  _stop_custom_widget_clock();
  // Senders go first so that plugins stop feeding the pacer, then the stop drops what still waits
  // and joins the thread.
  PluginRegistry::instance().set_wdata_sender(nullptr);
  PluginRegistry::instance().set_wimg_sender(nullptr);
  std::lock_guard<std::mutex> l(_pacer_m);
  if (_pacer) _pacer->stop();
}

bool WidgetBridge::clock_running() const { return _cw_clock_timer && _cw_clock_timer->isActive(); }

void WidgetBridge::_start_custom_widget_clock() {
  if (!_cw_clock_timer) {
    _cw_clock_timer = new QTimer(this);
    connect(_cw_clock_timer, &QTimer::timeout, this, &WidgetBridge::_push_custom_widget_time);
  }
  // Pushed at once so the deck need not wait a whole interval for its first time. Each push queues
  // four lines, which at a 35 ms gap take at least 105 ms from first to last.
  _push_custom_widget_time();
  _cw_clock_timer->start(_opt.clock_ms);
}

void WidgetBridge::_stop_custom_widget_clock() {
  if (_cw_clock_timer) _cw_clock_timer->stop();
}

void WidgetBridge::_push_custom_widget_time() {
  for (const QString& line : _custom_widget_clock_lines(_opt.now())) _send_wdata(line);
}

void WidgetBridge::_dispatch_widget_visibility(const QString& widget_id, bool shown) {
  if (widget_id.isEmpty()) return;
  const QString kind = shown ? QStringLiteral("shown") : QStringLiteral("hidden");
  for (const auto& entry : PluginRegistry::instance().plugins()) {
    const PluginPtr& plugin = entry.second;
    contained_hook(QStringLiteral("Plugin '%1' on_widget_%2 failed").arg(entry.first, kind), [&] {
      // The ownership test sits inside the containment because it already calls into the plugin,
      // whose widget_id() may throw.
      if (!owns_widget(*plugin, widget_id)) return;
      if (shown) {
        plugin->on_widget_shown(widget_id);
      } else {
        plugin->on_widget_hidden(widget_id);
      }
    });
  }
}

void WidgetBridge::_on_custom_widget_loaded(const QString& widget_id) {
  // Going from "a" to "b" sends hidden for "a", then shown for "b". Loading "a" again sends only
  // another shown, and an empty id hides the old widget and leaves none active.
  if (!_active_id.isEmpty() && _active_id != widget_id) _dispatch_widget_visibility(_active_id, false);
  _active_id = widget_id;
  _dispatch_widget_visibility(widget_id, true);
}

void WidgetBridge::_on_custom_widget_event(const QString& widget_id, const QString& element_id,
                                           const QString& action) {
  // Unlike the visibility hooks, events go to every plugin without an ownership test, so a plugin
  // has to check widget_id itself.
  for (const auto& entry : PluginRegistry::instance().plugins()) {
    const PluginPtr& plugin = entry.second;
    contained_hook(QStringLiteral("Plugin '%1' on_widget_event failed").arg(entry.first),
                   [&] { plugin->on_widget_event(widget_id, element_id, action); });
  }
}

void WidgetBridge::_on_custom_widget_macro(const QString& name) {
  MacroExecutor* exec = _executor ? _executor() : nullptr;
  if (!exec) return;
  try {
    // The name is captured by value, so the callback stays valid if it is called after this slot
    // has returned. It also serves the case where run_by_name() returns false.
    const auto missing = [name] { qInfo().noquote() << QStringLiteral("[WMACRO] no macro named '%1'").arg(name); };
    if (!exec->run_by_name(name, missing)) missing();
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("[WMACRO] failed running '%1'\n%2").arg(name, QString::fromUtf8(e.what()));
  }
}

void WidgetBridge::start(const ViewChange& change) {
  _start_custom_widget_clock();
  // Either sign of having been in the custom view already suppresses the shown hook, so a change
  // from one custom view to another only restarts the clock.
  const bool was_custom = _in_custom || change.previous == FeedDispatcher::kCustom;
  _in_custom = true;
  if (!was_custom) _dispatch_widget_visibility(_active_id, true);
}

void WidgetBridge::leave_custom() {
  _stop_custom_widget_clock();
  // left() and stop() both end here; the flag makes a second call harmless, so plugins hear hidden
  // once per stay.
  if (!_in_custom) return;
  _in_custom = false;
  _dispatch_widget_visibility(_active_id, false);
}

void WidgetBridge::left(const ViewChange&) { leave_custom(); }

void WidgetBridge::stop() { leave_custom(); }

void WidgetBridge::shutdown() {
  _stop_custom_widget_clock();
  // Clearing the flag without the hook means plugins hear nothing at shutdown, and a later
  // leave_custom() stays silent too.
  _in_custom = false;
}

}  // namespace ostrel
