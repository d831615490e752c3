#pragma once
// Keeps at most one device reader open on the deck's port and keeps it healthy: port choice,
// starting and stopping readers, the device identity, a heartbeat that notices a silent
// deck, a reconnect loop that reopens the port, connecting when the deck is plugged in, and
// the user's Disconnect latch. GUI thread only.
#include "app/port_rules.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

namespace ostrel {

class BootSync;
class CDCReader;
class WindowPeers;

// Production periods of the connection manager; tests shorten them.
struct ConnectionIntervals {
  int heartbeat_ms = 2500;       // _HB_INTERVAL_MS
  double freeze_sec = 7.0;       // _HB_FREEZE_SEC
  int reconnect_ms = 5000;
  int reconnect_slow_ms = 20000;  // _AUTO_RECON_SLOW_MS
  int arrival_ms = 3000;
  int reconnect_start_ms = 400;  // user Reconnect to the new start
  int boot_sync_ms = 500;
  int widget_list_ms = 7500;
  int widget_sync_ms = 12000;
  int reboot_wait_ms = 200;
  int reader_stop_ms = 3000;
  int meter_stop_ms = 500;
};

// The link as any thread may read it: a copy taken under a lock.
struct LinkState {
  bool connected = false;
  bool frozen = false;
  QString type = QStringLiteral("Ostrel Deck");
  QString version;
  QString serial;
};

class ConnectionManager : public QObject {
  Q_OBJECT
 public:
  using Intervals = ConnectionIntervals;
  static constexpr int _HB_INTERVAL_MS = 2500;
  static constexpr double _HB_FREEZE_SEC = 7.0;
  static constexpr int _AUTO_RECON_MAX = 15;

  // The system's serial ports in enumeration order; throws when they cannot be listed.
  using PortEnumerator = std::function<QList<PortInfo>()>;
  using ReaderFactory = std::function<CDCReader*(const QString& port)>;

  ConnectionManager(QSettings* settings, WindowPeers* peers, BootSync* boot_sync, QObject* parent = nullptr,
                    Intervals intervals = Intervals());
  ~ConnectionManager() override;

  void set_port_enumerator(PortEnumerator e) { _enumerate = std::move(e); }
  void set_reader_factory(ReaderFactory f) { _make_reader = std::move(f); }
  void set_serial_available(bool on) { _has_serial = on; }
  const Intervals& intervals() const { return _iv; }

  // Starts the arrival poll (construction step 4).
  void start_arrival_poll();

  // The current reader or null (GUI thread).
  CDCReader* _get_active_reader() const;
  // The current reader, kept alive for as long as the caller holds it (any thread).
  std::shared_ptr<CDCReader> active_reader_ref() const;
  // Writes one line ("\n" added when missing) through the active reader; false without one.
  // Any thread.
  bool write_line(const QString& line);
  // Any thread.
  LinkState link_state() const;

  QString _autodetect_ostrel_port();
  ClassifiedPorts _classify_ostrel_ports();
  QString _best_device_port();

  void _start_device_monitoring();
  void _start_cdc();
  void _wire_reader(CDCReader* reader);
  void _stop_readers(bool notify_device = false);
  void _reconnect_device();
  void _user_disconnect();
  void _set_connection_status(bool connected);
  void _start_heartbeat();
  void _stop_heartbeat();
  void _begin_auto_reconnect();
  void _maybe_start_meter_worker();
  void _cache_device_meta(const QString& field, const QString& value);

  // State (the fields other parts read).
  QString _selected_port;
  // Written on the GUI thread only, under _reader_mutex; other threads read it through
  // active_reader_ref(). A reader is deleted once the last holder lets go and its thread ended.
  std::shared_ptr<CDCReader> _cdc_reader;
  bool _device_connected = false;
  bool _device_frozen = false;
  double _last_rx_time = 0.0;
  bool _recovering = false;
  bool _user_disconnected = false;
  int _auto_recon_attempts = 0;
  int _AUTO_RECON_SLOW_MS = 20000;
  QTimer _hb_timer;
  QTimer _auto_recon_timer;
  QTimer _arrival_timer;
  QTimer _reconnect_start_timer;  // the user's Reconnect, 400 ms later
  QString _device_type = QStringLiteral("Ostrel Deck");
  QString _firmware_version;
  QString _device_serial;
  // The port that last delivered a line: only a deck that was talking on a port gets the
  // reset pulse when the reconnect loop reopens it.
  QString _answered_port;

 signals:
  void connection_status_changed(bool connected, bool frozen);
  void device_type_changed(const QString& type);
  // A new reader was created, wired and started.
  void reader_started(CDCReader* reader);

 public slots:
  void _on_any_rx(const QString& line);
  void _on_cdc_status(const QString& text);
  void _on_cdc_connected(bool ok, const QString& port);
  void _on_device_type(const QString& type);
  void _on_firmware_ver(const QString& version);
  void _on_serial_num(const QString& serial);
  void _heartbeat_check();
  void _auto_reconnect_tick();
  void _device_arrival_tick();

 private:
  QList<PortInfo> enumerate() const;  // throws when the ports cannot be listed
  void set_reader(std::shared_ptr<CDCReader> reader);
  void publish();  // copies the link fields for other threads and tells the listeners
  bool from_current_reader() const;
  double now() const;

  QSettings* _settings;
  WindowPeers* _peers;
  BootSync* _boot_sync;
  Intervals _iv;
  PortEnumerator _enumerate;
  ReaderFactory _make_reader;
  bool _has_serial;
  mutable std::mutex _reader_mutex;
  mutable std::mutex _state_mutex;
  LinkState _state;
};

}  // namespace ostrel
