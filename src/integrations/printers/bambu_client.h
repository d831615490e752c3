#pragma once
// Bambu Lab printer in the local network: the MQTT broker the printer runs itself (port
// 8883, user "bblp", the LAN access code as password). Connects on first use; the held
// report is the latest "print" object and answers status questions without a round trip.
#include "core/json.h"
#include "integrations/printers/bambu_mqtt_link.h"
#include "integrations/printers/bambu_report.h"
#include "integrations/printers/printer_client.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel {

// One printer's report and request topics over MQTT, as both clients use them: a fresh link
// per connection attempt, the report topic subscribed on every (re)connect, the latest
// "print" object held, commands published; a lost link counts as not connected until the
// broker accepts the client again. Its owner serialises open, close and publish;
// the held report and the connection state may be read from any thread.
class BambuReportChannel {
 public:
  // Whole: every report is the printer's full state and replaces the held one. Partial: the
  // broker sends changes only, so the channel asks for the full state on every connect and
  // merges each report into the held one.
  enum class Reports { Whole, Partial };

  explicit BambuReportChannel(Reports reports) : _reports(reports) {}
  ~BambuReportChannel() { close(); }
  BambuReportChannel(const BambuReportChannel&) = delete;
  BambuReportChannel& operator=(const BambuReportChannel&) = delete;

  // Drops any earlier link, starts one to `opts` for `serial`'s topics and waits up to
  // `checks` × `interval_ms` for the broker's answer; a refusal ends the wait at once, and so
  // does `abandon` (when given) turning true or the calling thread's work being cancelled. On
  // a start failure `error` says why and no link is kept.
  bool open(const QString& serial, const BambuMqttOptions& opts, int checks, int interval_ms, QString* error,
            const std::atomic<bool>* abandon = nullptr);
  void close();
  bool connected() const { return _link && _connected; }
  // The broker's answer to the last attempt: 0 accepted, > 0 refused, -1 none yet.
  int connect_rc() const { return _connect_rc; }
  void publish_command(const QString& command);
  Json held_report() const;

 private:
  const Reports _reports;
  QString _serial;
  std::unique_ptr<BambuMqttLink> _link;
  std::atomic<bool> _connected{false};
  std::atomic<int> _connect_rc{-1};
  mutable std::mutex _report_mutex;
  Json _report = Json::object();
};

// What both Bambu Lab clients do over their report channel: status from the held report,
// pause and resume on the request topic, and a stop after which they never connect again.
// Each client says how it connects.
class BambuMqttPrinter : public PrinterClient {
 public:
  ~BambuMqttPrinter() override { stop(); }

  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;
  void stop() override;
  // A stopped client never connects again.
  bool is_stopped() const { return _stopped; }
  Json held_report() const { return _channel.held_report(); }

  int connect_checks;           // connected-flag checks ...
  int check_interval_ms = 100;  // ... this far apart

 protected:
  BambuMqttPrinter(BambuReportChannel::Reports reports, int checks) : connect_checks(checks), _channel(reports) {}

  // Connected already, or connects now; one attempt at a time.
  bool _ensure_connected();
  // Called under `_connect_mutex` when not connected: one connection attempt.
  virtual bool _connect_locked() = 0;
  // Called under `_connect_mutex` by stop(): drop what only a connection needed.
  virtual void _forget_locked() {}

  mutable std::mutex _connect_mutex;
  BambuReportChannel _channel;
  std::atomic<bool> _stopped{false};

 private:
  void publish_command(const QString& command);
};

class BambuClient : public BambuMqttPrinter {
 public:
  static constexpr int MQTT_PORT = 8883;

  BambuClient(const QString& host, const QString& access_code, const QString& serial);

  std::pair<bool, QString> check_connection() override;

  // Tests point this at a private broker.
  int port = MQTT_PORT;
  // The authority the printer's certificate comes from, or that certificate itself (setting
  // printer_bambu_ca_file). The printer is reached by address, so its name is not checked and
  // nothing else vouches for it: without this file the client never connects.
  QString ca_file;

 private:
  bool _connect_locked() override;

  QString _host, _access_code, _serial;
};

}  // namespace ostrel
