#pragma once
// A fake Ostrel Deck on a pseudo-terminal. The program under test opens path() as if it were
// the deck's serial port. The deck answers the handshake ("DEV_TYPE" -> "DEV_TYPE,R5K"),
// "PING" -> "PONG", "VER", "SN", the response curve ("GET_CURVE", "SET_CURVE"), scripted request lines, and framed byte transfers (header "<CMD>,...,
// <len>" -> "<CMD>_READY", <len> payload bytes -> "<CMD>_OK"), and records every line and
// every payload with the time it arrived. It can go silent, stop reading, answer a transfer
// with an error, stall or unplug half-way through one, or unplug (close the master) at once.
//
// Needs only Qt Core and POSIX, so the fake-deck development tool builds it in as well.
#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ostrel::test {

class FakeDeck {
 public:
  struct Line {
    double t = 0;  // steady-clock seconds when the line's end arrived
    QString text;  // without the line end
  };
  struct Payload {
    double t_header = 0;  // when the header line arrived
    double t_start = 0;   // first payload byte
    double t_end = 0;     // last payload byte
    QString header;
    QByteArray data;
    QList<qint64> reads;  // sizes of the individual reads, for chunking checks
  };
  // How the deck answers a transfer header.
  enum class Answer {
    Accept,             // READY, payload, OK
    ErrOnHeader,        // "<CMD>_ERR" instead of READY (with `reason` after a comma when set)
    Silent,             // no answer to the header
    ErrAfterPayload,    // READY, payload, "<CMD>_ERR"
    NoElemAfterPayload, // READY, payload, "WIMG_NOELEM"
    SilentAfterPayload, // READY, payload, nothing
    StallMidPayload,    // READY, then stop reading after `after_bytes` payload bytes
    UnplugMidPayload,   // READY, then close the master after `after_bytes` payload bytes
    UnplugAfterPayload, // READY, payload, then close the master (a rebooting device)
  };
  struct Script {
    Answer answer = Answer::Accept;
    qint64 after_bytes = 0;
    QString reason;
    int ok_delay_ms = 0;   // wait before the OK answer
    int times = -1;        // how many headers this script serves (-1: all); then Accept
  };

  FakeDeck();
  ~FakeDeck();
  FakeDeck(const FakeDeck&) = delete;
  FakeDeck& operator=(const FakeDeck&) = delete;

  // Opens the pseudo-terminal and starts answering. False when no pseudo-terminal. After
  // stop() it starts again on a new pseudo-terminal (a deck that rebooted), its records and
  // stored state kept.
  bool start();
  void stop();
  // A name of this deck's own that leads to its pseudo-terminal while the deck is plugged in,
  // and to nothing once it is unplugged or stopped. The system gives a freed terminal's number
  // to the next one opened, so a program still looking for an unplugged deck by the
  // terminal's own name would find another test's deck; by this name it finds only this one
  // (again after a restart, as a deck that comes back on its port).
  QString path() const { return _path; }

  // Device type answered to "DEV_TYPE" (default "R5K"); empty: no answer.
  void set_device_type(const QString& type);
  // Answers to "VER" and "SN" (defaults "1.4.0" and "OSTREL-FAKE-0001").
  void set_identity(const QString& version, const QString& serial);
  // The sliders' response curve: "GET_CURVE" -> "CURVE,<mode>"; "SET_CURVE,<0 or 1>" sets it.
  void set_curve(int mode);
  int curve() const;
  // How the deck answers transfer headers of `command` (e.g. "WIMG", "ICON_UPLOAD").
  void set_transfer_script(const QString& command, const Script& script);
  // Lines sent back when exactly `line` arrives (request/reply exchanges), in place of any
  // built-in answer.
  void set_reply(const QString& line, const QStringList& answers);
  // Silent: records everything, answers nothing.
  void set_silent(bool silent);
  // Not reading: the deck stops taking bytes, so the program's writes back up.
  void set_reading(bool reading);
  // Bytes the program wrote that the deck has not taken yet.
  int unread_bytes();
  // Bytes the deck sent that the program has not taken yet.
  int untaken_bytes();
  // Closes the master side: to the program the device is gone.
  void unplug();
  bool unplugged() const;

  // The deck's own state behind the widget, settings and icon lines it answers:
  // "WLIST" lists the installed custom widgets ("WLIST_BEGIN", "WLIST,<id>,<version>"...,
  // "WLIST_END"), "WIDGET_HIDE,<id>,<0|1>" records the carousel choice, "GET_CURVE" /
  // "SET_CURVE,<m>", "LIST_ICONS" ("ICON_LIST,<n>|<name>|..."), "RENAME_ICON" and
  // "DELETE_ICON" (with "_OK" or "_ERR,<reason>"), "FACTORY_RESET" clears it all,
  // "ENTER_STORAGE" reboots into storage mode (the serial link goes away). Uploads check the
  // stream file-name rule and the size ("<CMD>_ERR,BAD_NAME" / "BAD_SIZE"), refuse an icon
  // name already stored ("ICON_UPLOAD_ERR,EXISTS") and store the file (a widget bundle file
  // as "<widget id>/<name>"); "WIMG" refuses a length other than w x h x 2 ("WIMG_ERR").
  void set_widgets(const QList<QPair<QString, QString>>& id_versions);
  void set_icons(const QStringList& names);
  QStringList icons() const;
  QMap<QString, QByteArray> widget_files() const;
  QMap<QString, bool> hidden_widgets() const;

  void send_line(const QString& line);  // adds "\n"
  void send_raw(const QByteArray& bytes);

  QList<Line> lines() const;
  QStringList line_texts() const;
  int count(const QString& exact_line) const;
  QList<Payload> payloads() const;
  void clear_records();
  // Waits until a line equal to `text` arrived (counting from `from_index` of lines()).
  bool wait_for_line(const QString& text, int timeout_ms, int from_index = 0) const;
  bool wait_for(const std::function<bool()>& cond, int timeout_ms) const;

  // Called on the deck's thread for every line received (the tool prints them).
  void set_line_hook(std::function<void(const Line&)> hook);
  // Called on the deck's thread for every payload received, complete or cut short.
  void set_payload_hook(std::function<void(const Payload&)> hook);

  static double now();

 private:
  void loop();
  void handle_bytes(const char* data, qint64 n, double t);
  void handle_line(const QString& text, double t);
  void finish_payload(double t);
  void write_master(const QByteArray& bytes);
  void answer(const QString& line);
  void close_master_locked();
  // Gives the deck its own name for its terminal (see path()); false when none could be made.
  bool link_path();

  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  std::mutex _write_mutex;
  std::thread _thread;
  bool _running = false;
  int _master = -1;
  int _slave = -1;
  int _wake_rd = -1, _wake_wr = -1;
  QString _path;
  QString _pts;  // the pseudo-terminal's own name

  QString _device_type = QStringLiteral("R5K");
  QString _version = QStringLiteral("1.4.0");
  QString _serial = QStringLiteral("OSTREL-FAKE-0001");
  int _curve = 0;
  QHash<QString, Script> _scripts;
  QHash<QString, QStringList> _replies;
  bool _silent = false;
  bool _reading = true;
  bool _unplug_request = false;
  bool _unplugged = false;
  std::function<void(const Line&)> _hook;
  std::function<void(const Payload&)> _payload_hook;

  QByteArray _buf;  // partial line (deck thread)
  // The transfer being received (deck thread, records under _mutex).
  bool _in_payload = false;
  qint64 _payload_len = 0;
  QString _payload_cmd;
  QString _ok_tag, _err_tag;
  Script _payload_script;
  Payload _current;

  QList<Line> _lines;
  QList<Payload> _payloads;

  // Device state (under _mutex).
  QList<QPair<QString, QString>> _widgets;
  QStringList _icons;
  QMap<QString, QByteArray> _widget_files;
  QMap<QString, bool> _hidden;

  // Answers a line about the deck's own state; false when the line is not one of those.
  bool handle_state_line(const QString& text);
};

}  // namespace ostrel::test
