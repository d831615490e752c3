#pragma once
// The SMARTHOME widget: five tiles, one per configured Home Assistant entity, polled every
// 2 s while the widget shows and sent as one line on change and at least every 6 s; and the
// deck's tile controls (toggle, brightness, colour temperature, colour, fan, thermostat,
// cover), carried out against Home Assistant on threads of their own. A toggle flips the tile
// on the deck at once and holds polls back for 3 s, until its own worker has confirmed.
#include "core/json_fwd.h"
#include "core/owned_threads.h"
#include "feeds/feed_dispatcher.h"
#include "feeds/feed_timings.h"
#include "feeds/smart_home_lines.h"
#include "feeds/stoppable_thread.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVector>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

class HomeAssistantClient;

// The five tiles from one forced refresh of the client's states.
EntitySummaries _ha_summaries(HomeAssistantClient& client, const QStringList& entity_ids);

class SmartHomeWidgetWorker : public StoppableThread {
  Q_OBJECT
 public:
  explicit SmartHomeWidgetWorker(QStringList entity_ids, double period_s = 2.0, QObject* parent = nullptr);
  ~SmartHomeWidgetWorker() override;

 signals:
  void ha_data(const ostrel::SmartHomeReport& data);

 protected:
  void loop() override;

 private:
  const QStringList _entity_ids;
  const double _period_s;
};

class SmartHomeFeed : public QObject, public DeviceFeed {
  Q_OBJECT
 public:
  static inline const QString kWidget = QStringLiteral("SMARTHOME");
  static constexpr int kDebounceMs = 400;
  static constexpr double kSuppressS = 3.0;
  static constexpr double kKeepAliveS = 5.0;

  // The slider-like controls, each debounced on its own per slot.
  enum class Control { Brightness, ColorTemp, FanSpeed, ClimateTemp, CoverPosition };

  SmartHomeFeed(FeedDispatcher* view, QSettings* settings, FeedTimings timings = {}, QObject* parent = nullptr);
  ~SmartHomeFeed() override;

  void start(const ViewChange&) override { _start_smarthome_widget(); }
  void stop() override { _stop_smarthome_widget(); }
  // Quit: the poller, the toggle workers and the control calls still under way end.
  void shutdown() override;
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;

  // Also the settings view's, after a slot changed.
  void _start_smarthome_widget();
  void _stop_smarthome_widget();
  bool running() const { return _smarthome_widget_worker != nullptr; }
  // Control calls and toggle workers not yet joined.
  int controls_running() const { return _controls.running(); }

 public slots:
  void _on_smarthome_widget_data(const ostrel::SmartHomeReport& data);
  void _on_ha_toggle(int slot);
  void _on_ha_brightness(int slot, int percent);
  void _on_ha_colortemp(int slot, int mireds);
  void _on_ha_color(int slot, int r, int g, int b);
  void _on_ha_fan_speed(int slot, int percent);
  void _on_ha_climate_temp(int slot, int temperature);
  void _on_ha_cover_pos(int slot, int position);

 private:
  struct Pending {
    QString entity;
    int value = 0;
    std::unique_ptr<QTimer> timer;
  };
  double now_s() const;
  QString slot_entity(int slot) const;
  QVector<SmartHomeSlot> read_slots() const;
  void debounce(Control kind, int slot, int value);
  void _ha_fire(Control kind, int slot);
  void _on_toggle_report(const SmartHomeReport& report);

  FeedDispatcher* _view;
  QSettings* _settings;
  FeedTimings _timings;
  std::unique_ptr<SmartHomeWidgetWorker> _smarthome_widget_worker;
  quint64 _start_request = 0;  // raised by every stop: a start waiting for the keyring is dropped
  void _start_smarthome_poller();
  QString _smarthome_widget_cache;           // the last line written, without its line end
  std::optional<double> _smarthome_sent_at;  // the last write of the change-or-keep-alive rule
  double _ha_suppress_until = 0.0;
  // One pending request per control kind and slot: moving two tiles within the debounce
  // sends both.
  std::map<std::pair<Control, int>, Pending> _pending;
  StoppedThreads _stopped;
  OwnedThreads _controls;  // control calls and toggle workers
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::SmartHomeReport)
