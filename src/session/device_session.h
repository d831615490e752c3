#pragma once
// The device session: everything about the deck's link that has no widget. It keeps at most
// one device reader open on the deck's port and keeps it healthy (port choice, heartbeat,
// freeze and reconnect, connecting when the deck is plugged in, the user's Disconnect
// latch), tells the deck what it must show (the boot sync and the per-item syncs through the
// paced command queue), and is the one source of the link's state for every other area
// (DeviceHost). GUI thread, except where a method says "any thread".
//
// Parts that follow the deck are participants (device/device_participant.h): they register
// once and are told of every reader, identification, boot sync, state change, teardown and
// quit, in a fixed order.
#include "core/device_host.h"
#include "device/device_participant.h"
#include "device/device_update_handler.h"
#include "session/boot_sync.h"
#include "session/command_queue.h"
#include "session/port_rules.h"

#include <QObject>
#include <QSettings>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TestDeviceSession;
class TestConnectionE2E;
class TestMainWindow;

namespace ostrel {

class CDCReader;

// Production periods of the session; tests shorten them.
struct SessionIntervals {
  int heartbeat_ms = 2500;       // _HB_INTERVAL_MS
  double freeze_sec = 7.0;       // _HB_FREEZE_SEC
  int reconnect_ms = 5000;
  int reconnect_slow_ms = 20000;  // _AUTO_RECON_SLOW_MS
  int arrival_ms = 3000;
  int reconnect_start_ms = 400;  // user Reconnect to the new start
  int boot_sync_ms = 500;
  int reboot_wait_ms = 200;
  int reader_stop_ms = 3000;
};

// The link as any thread may read it: a copy taken under a lock.
struct LinkState {
  bool connected = false;
  bool frozen = false;
  QString type = QStringLiteral("Ostrel Deck");
  QString version;
  QString serial;
};

class DeviceSession : public QObject, public DeviceHost, public DeviceUpdateHost {
  Q_OBJECT
 public:
  using Intervals = SessionIntervals;
  static constexpr int _HB_INTERVAL_MS = 2500;
  static constexpr double _HB_FREEZE_SEC = 7.0;
  static constexpr int _AUTO_RECON_MAX = 15;

  // The system's serial ports in enumeration order; throws when they cannot be listed.
  using PortEnumerator = std::function<QList<PortInfo>()>;
  using ReaderFactory = std::function<CDCReader*(const QString& port)>;

  explicit DeviceSession(QSettings* settings, Intervals intervals = Intervals(), QObject* parent = nullptr);
  ~DeviceSession() override;

  // Set before monitoring starts (tests: the fake deck's port list, readers with short
  // time-outs); defaults are the system's.
  void set_port_enumerator(PortEnumerator e) { _enumerate = std::move(e); }
  // The port list in use, for other port pickers (the setup wizard's scanner); copies of it
  // are called on other threads.
  const PortEnumerator& port_enumerator() const { return _enumerate; }
  void set_reader_factory(ReaderFactory f) { _make_reader = std::move(f); }
  void set_serial_available(bool on) { _has_serial = on; }
  const Intervals& intervals() const { return _iv; }

  void add_participant(DeviceParticipant* part, int order);
  void remove_participant(DeviceParticipant* part);

  // Starts the arrival poll (the window's construction step 4).
  void start_arrival_poll();
  // Starts monitoring after `ms` (construction with setup complete, the user's Reconnect); a
  // Disconnect meanwhile cancels it.
  void start_monitoring_later(int ms);

  // The port of the current connection, or the one to try next ("" none).
  QString selected_port() const { return _selected_port; }
  // The setup flow's and the stored choice.
  void select_port(const QString& port) { _selected_port = port; }

  // The current reader or null; its thread may have ended after a failure. Holders keep it
  // alive. Any thread.
  std::shared_ptr<CDCReader> _get_active_reader() override;
  // Any thread.
  LinkState link_state() const;

  // DeviceHost (any thread). The one way a line reaches the deck outside a byte transfer:
  // false when the line was not written (no active reader, its port closed or its thread
  // ended, a transfer holding the link).
  bool write_device_line(const QString& line) override;
  bool write_device_line(const QString& line, std::function<void(bool written)> done) override;
  bool device_connected() const override { return link_state().connected; }
  bool device_frozen() const override { return link_state().frozen; }
  QString device_type() const override { return link_state().type; }
  QString firmware_version() const override { return link_state().version; }
  QString device_serial() const override { return link_state().serial; }

  // Connection manager.
  void _start_device_monitoring() override;
  void _stop_readers(bool notify_device = false);
  // The user's Reconnect. `answered(connected, why)` runs on this thread once the attempt has
  // an answer: the port opened (why: the port), or why it did not ("no deck found", the port's
  // error); a Disconnect or the setup taking the port meanwhile answers with an empty why.
  void _reconnect_device(std::function<void(bool connected, const QString& why)> answered = {});
  void _user_disconnect();
  // While the setup wizard shows, the reconnect loop neither runs nor starts: its pages open
  // the deck's port themselves. Turning it on ends a loop that runs and a start still waiting.
  void set_setup_showing(bool showing);
  bool setup_showing() const { return _setup_showing; }
  QString _autodetect_ostrel_port();
  ClassifiedPorts _classify_ostrel_ports();
  QString _best_device_port();

  // Boot sync and the paced queue.
  int _send_command_queue(const QStringList& cmds, const QList<int>& delays_ms = {}) {
    return _queue._send_command_queue(cmds, delays_ms);
  }
  void _boot_device() { _boot._boot_device(); }
  void _sync_slider(int i) { _boot._sync_slider(i); }
  void _sync_macro(int g) { _boot._sync_macro(g); }
  void _sync_device_labels() { _boot._sync_device_labels(); }
  static QString _build_macro_cache_cmd(int page, int slot) { return BootSync::_build_macro_cache_cmd(page, slot); }
  const CommandQueue& command_queue() const { return _queue; }

  // Quit: timers stop, every participant's quitting, the reader stops with "REBOOT" sent,
  // then every participant's quit.
  void quit();

 signals:
  void connection_status_changed(bool connected, bool frozen);
  void device_type_changed(const QString& type);
  // A new reader was created, wired and started.
  void reader_started(CDCReader* reader);
  // The user's Reconnect has its answer (as _reconnect_device gives it).
  void reconnect_answered(bool connected, const QString& why);

 public slots:
  void _on_macro_page_changed(int page) { _boot._on_macro_page_changed(page); }
  void _on_profile_changed(const QString& name) { _boot._on_profile_changed(name); }

 private:
  friend class ::TestDeviceSession;
  friend class ::TestConnectionE2E;
  friend class ::TestMainWindow;

  void _start_cdc();
  // Tells whoever waits for a Reconnect how it ended (nothing when none waits).
  void answer_reconnect(bool connected, const QString& why);
  void _wire_reader(const std::shared_ptr<CDCReader>& reader);
  void _set_connection_status(bool connected);
  void _start_heartbeat();
  void _stop_heartbeat();
  void _begin_auto_reconnect();
  void _end_auto_reconnect();
  void _cache_device_meta(const QString& field, const QString& value);
  void _on_any_rx(const QString& line);
  void _on_cdc_status(const QString& text);
  void _on_cdc_connected(bool ok, const QString& port);
  void _on_device_type(const QString& type);
  void _on_firmware_ver(const QString& version);
  void _on_serial_num(const QString& serial);
  void _heartbeat_check();
  void _auto_reconnect_tick();
  void _device_arrival_tick();

  QList<PortInfo> enumerate() const;  // throws when the ports cannot be listed
  void set_reader(std::shared_ptr<CDCReader> reader);
  // Ends the reader's thread (up to reader_stop_ms) and lets go of it. A reader that does
  // not end in time is left behind with a warning and joined when the session goes.
  void stop_reader();
  void publish();  // copies the link fields for other threads and tells the listeners
  bool from_current_reader() const;
  // The paced queue's hand-off to the reader's writer: false only when no reader runs (the
  // rest of the list is lost).
  bool queue_line(const QString& line, int gap_ms, std::function<void()> done);
  double now() const;
  BootSync::Hooks boot_hooks();
  // Each participant in order; a failing one is logged and skipped.
  void for_each_participant(const char* what, const std::function<void(DeviceParticipant&)>& fn);

  QSettings* _settings;
  Intervals _iv;
  PortEnumerator _enumerate;
  ReaderFactory _make_reader;
  bool _has_serial;
  CommandQueue _queue;
  BootSync _boot;
  struct Participant {
    DeviceParticipant* part;
    int order;
  };
  std::vector<Participant> _participants;

  QString _selected_port;
  // Written on the GUI thread only, under _reader_mutex; other threads read it through
  // _get_active_reader(). A reader is deleted once the last holder lets go and its thread ended.
  std::shared_ptr<CDCReader> _cdc_reader;
  // Readers left behind by stop_reader, still running when last looked at.
  std::vector<std::shared_ptr<CDCReader>> _abandoned_readers;
  bool _device_connected = false;
  bool _device_frozen = false;
  double _last_rx_time = 0.0;
  bool _recovering = false;
  bool _user_disconnected = false;
  bool _setup_showing = false;
  int _auto_recon_attempts = 0;
  int _AUTO_RECON_SLOW_MS = 20000;
  QTimer _hb_timer;
  QTimer _auto_recon_timer;
  QTimer _arrival_timer;
  QTimer _monitor_start_timer;  // start_monitoring_later
  QTimer _boot_timer;           // the boot sync after the deck's type
  QString _device_type = QStringLiteral("Ostrel Deck");
  QString _firmware_version;
  QString _device_serial;
  // The port that last delivered a line: only a deck that was talking on a port gets the
  // reset pulse when the reconnect loop reopens it.
  QString _answered_port;
  // A Reconnect the user is waiting to hear about, and the last failure a reader reported.
  bool _reconnect_waiting = false;
  std::vector<std::function<void(bool, const QString&)>> _reconnect_answers;
  QString _last_failure;
  mutable std::mutex _reader_mutex;
  mutable std::mutex _state_mutex;
  LinkState _state;
};

}  // namespace ostrel
