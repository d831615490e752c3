#pragma once
// One connection to the Ostrel Deck over its USB CDC serial port: a thread that owns the
// port, frames and parses inbound lines into typed signals, receives screen captures, and
// offers every other thread one rate-governed way to write command lines. Byte transfers
// borrow the port through the transfer lock and the pause flag (see ExclusiveTransfer).
#include "device/deck_inbox.h"
#include "device/link_clock.h"
#include "device/guarded_text.h"
#include "device/link_writer.h"
#include "device/pause_flag.h"
#include "device/serial_port.h"
#include "device/transfer_kind.h"
#include "device/transfer_lock.h"
#include "device/write_governor.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

// Limits and deadlines of the screen-capture receive; tests shorten the waits.
struct CaptureTimings {
  double first_byte = 6.0;  // seconds until the first payload bytes
  double next_byte = 1.5;   // seconds after each read that returned bytes
  qint64 max_size = 4000000;
  // Bytes a second the whole capture keeps up on average (a tenth of the link): a deck that
  // drips a byte at a time must not hold the link paused for days.
  double min_rate = 20000.0;
};

class CDCReader : public QThread {
  Q_OBJECT

 public:
  // Longest inbound line kept; a longer one is dropped whole (a flood without line ends
  // must not grow memory without bound).
  static constexpr qint64 kMaxLineBytes = 65536;
  // When the read loop is asked to end, lines already taken still go out for this long before
  // the port closes (a "REBOOT", an "ENTER_STORAGE" written just before the stop).
  static constexpr int kStopFlushMs = 500;
  // ... but not past a write the deck has left untaken this long: a deck that stopped reading
  // loses those lines rather than hold up the stop (and whoever waits for it).
  static constexpr int kStopStalledMs = 50;
  // How long a transfer owner waits for the lines taken before it.
  static constexpr int kPauseDrainMs = 1000;

  explicit CDCReader(const QString& port, QObject* parent = nullptr,
                     std::shared_ptr<LinkClock> clock = nullptr);
  ~CDCReader() override;

  // Queues one command line ("\n" included by the caller) for the link's writer thread and
  // returns at once: no caller, the window's thread among them, ever waits for the deck. The
  // writer takes the lines in the order they were queued, paces each through the governor and
  // writes it; a line break or other control character inside it becomes a blank
  // (_deck_line_bytes), so the deck always gets exactly one line, whoever built the text.
  // True when the line was taken: it then goes out unless the port fails, the link closes or
  // the deck stops reading until the write time-out. False when it was dropped at once (no
  // open port, a transfer holding the link, the queue full), so a caller that must not lose it
  // can send it again later. Any thread; never throws.
  bool write_command(const QString& cmd);
  // The same; `done(written)` runs on the writer's thread once the line went to the port
  // (true) or was lost (false); it must be short. `gap_after_ms` is the least pause before the
  // next line the writer writes, counted from this one's write. `done` does not run when the
  // line is not taken.
  bool write_command(const QString& cmd, std::function<void(bool written)> done, int gap_after_ms = 0);
  // Queues the link's last line ("REBOOT"): no line is taken after it.
  bool write_last_command(const QString& cmd);
  // Waits up to `timeout_ms` until the lines taken before the call have gone out (or were
  // lost). A transfer owner waits so before it pauses the link: lines taken before it go first.
  bool _wait_lines_written(int timeout_ms);
  // Lines taken and not yet written (tests).
  int _lines_pending() const { return _writer.pending(); }
  // Blocks as long as the governor requires before `nbytes` are written.
  void _gov_pace(int nbytes);

  // Blocking image transfers for worker threads (never the GUI thread). True only after the
  // device confirmed the image.
  bool send_album_art(const QByteArray& rgb565, int w, int h);
  bool send_widget_image(const QString& key, const QByteArray& rgb565, int w, int h);
  bool send_screenshot_preview(const QByteArray& rgb565, int w, int h,
                               const QString& prefix = QStringLiteral("SHOTIMG"));

  // The open port while the read loop runs, else null. Holders keep the object alive; a
  // port closed meanwhile fails every call with SerialError.
  std::shared_ptr<SerialPort> _ser() const;
  // Monotonic time the read loop last read bytes (the clock's seconds).
  double _last_rx() const { return _governor.last_rx(); }
  WriteGovernor& governor() { return _governor; }
  // The read loop's handling of one read: framing, the over-long-line rule, raw_rx and the
  // parser. Without a port a capture header is checked but no payload is read (fuzzing and
  // tests feed bytes through here).
  void _handle_line_bytes(const QByteArray& bytes, SerialPort* port = nullptr);
  LinkClock& clock() const { return *_clock; }
  // How the parser hands one inbound signal to its listeners: on the read loop, through the
  // inbox (see DeckInbox: a deck that floods never floods the window's thread); anywhere else
  // (fuzzing, tests that feed lines) at once. `deliver` emits the signal.
  void _inbound(InboundHold hold, const QString& key, std::function<void()> deliver);
  // Held inbound signals and those dropped for a flood (tests).
  int _inbound_held() const { return _inbox.held(); }
  qint64 _inbound_dropped() const { return _inbox.dropped(); }
  // Runs `fn` on the releasing thread each time the link is handed back: a transfer released
  // the lock, or the reader's own capture receive resumed. Lines held back while the link
  // was owned go out from there. Any thread.
  void add_link_release_listener(std::function<void()> fn);
  void _notify_link_released();
  // True while a transfer owns the link or the reader's own receive paused it: a command
  // line written now would be dropped.
  bool link_busy() const { return _transfer_lock.locked() || _paused.is_set(); }

  // Asks the read loop to end and wakes it from its wait on the port or on the pause flag
  // (QThread's own request would not reach a loop that blocks until the deck speaks). Hides
  // QThread::requestInterruption: call it on the reader.
  void requestInterruption();

  // Pulse the reset lines when the port opens (the reconnect loop reviving a silent deck).
  // Set before start().
  void set_reset_on_open(bool on) { _reset_on_open = on; }
  bool reset_on_open() const { return _reset_on_open; }

  const QString _port;
  std::mutex _write_lock;           // held by the writer through a line's governor wait and write
  TransferLock _transfer_lock;      // one port owner at a time
  // The read loop and command writes stay off the port; a set wakes the loop from its wait.
  PauseFlag _paused{_write_lock, [this] { _nudge_read_loop(); }};
  std::atomic<bool> _abort_art{false};
  GuardedText _browse_uri;
  GuardedText _browse_ctx;
  // A "PONG" is queued and not yet written: a deck that pings faster than the link writes gets
  // that one answer, not a queue of them that crowds out every other line.
  std::atomic<bool> _pong_waiting{false};

  // Set before start() (tests shorten time-outs); production values by default.
  SerialOptions _serial_options;
  TransferTimings _timings;
  CaptureTimings _capture;

 signals:
  void slider_changed(int slider, int percent);
  void macro_changed(int button, bool pressed);
  void curve_changed(int mode);
  void cal_raw(int a, int b);
  void cal_done(const QString& what);
  void status_msg(const QString& text);
  void connected(bool ok, const QString& port);
  void raw_rx(const QString& line);
  void spot_control(const QString& action, int value);
  void obs_control(const QString& keyword, int p1, int p2);
  void spotify_color_mode_changed(const QString& mode);
  void raw_tx(const QString& line);
  void device_type_rx(const QString& type);
  void page_changed(const QString& direction);
  void pc_profile_select(const QString& name);
  void widget_changed(const QString& mode);
  void stats_sub_changed(int sub);
  void screen_changed(const QString& page);
  void screenshot_request(const QString& kind);
  void screenshot_image(const QImage& image);
  void widget_event(const QString& wid, const QString& elem, const QString& action);
  void widget_macro(const QString& name);
  void custom_widget_loaded(const QString& wid);
  void wlist_rx(const QString& line);
  void ha_toggle(int slot);
  void ha_brightness(int slot, int value);
  void ha_color(int slot, int r, int g, int b);
  void ha_colortemp(int slot, int mireds);
  void ha_fan_speed(int slot, int value);
  void ha_climate_temp(int slot, int temp);
  void ha_cover_pos(int slot, int value);
  void master_vol_changed(int volume);
  void master_mute_changed(int muted);
  void check_update();
  void fw_do_update();
  void firmware_ver_rx(const QString& version);
  void serial_num_rx(const QString& serial);
  void printer_control(const QString& action);
  void meter_enable(bool on);
  void meter_sync(bool on);
  void meter_db(bool on);

 protected:
  void run() override;

 private:
  void read_loop(SerialPort& port);
  void _nudge_read_loop();
  void _receive_screenshot(SerialPort* port, const QString& header);
  bool send_image(const QString& tag, const QString& header, const QByteArray& payload,
                  const TransferKind& kind, bool abortable, const QString& noelem_tag,
                  QString* result);

  // The writer thread's write of one line: the pause test, the governor and the port.
  bool _write_queued_line(const LinkWriter::Line& line);
  LinkWriter::Line _make_line(const QString& cmd) const;

  std::shared_ptr<LinkClock> _clock;
  std::atomic<bool> _reset_on_open{false};
  WriteGovernor _governor;
  mutable std::mutex _listeners_mutex;
  std::vector<std::function<void()>> _release_listeners;
  mutable std::mutex _ser_mutex;
  std::shared_ptr<SerialPort> _ser_ptr;
  bool _discarding = false;  // inside an over-long line (reader thread only)
  // The window's turns come through the reader's own queue: a reader gone takes them along.
  DeckInbox _inbox{[this] { QMetaObject::invokeMethod(this, [this] { _inbox.turn(); }, Qt::QueuedConnection); }};
  // Lines queued after the port opened go out here until the read loop ends; the reader
  // thread itself never writes to the port.
  LinkWriter _writer{[this](const LinkWriter::Line& line) { return _write_queued_line(line); }};
};

// True when the device type names the deck: it contains "R5K" or the older "Ostrel Duo".
bool _is_r5k_device(const QString& device_type);

}  // namespace ostrel
