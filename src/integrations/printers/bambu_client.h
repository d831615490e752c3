#pragma once
// Bambu Lab printer in the local network: the MQTT broker the printer runs itself (port
// 8883, user "bblp", the LAN access code as password). Connects on first use; the held
// report is the latest "print" object and answers status questions without a round trip.
#include "integrations/printers/bambu_mqtt_link.h"
#include "integrations/printers/printer_client.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel {

// Status from a held "print" object (shared by the LAN and cloud clients). An empty report
// gives the default record without layer fields. Raises PrinterError on a member that is not
// a number.
PrinterStatus _bambu_status_from_report(const Json& report);
// Payloads exactly as the printer expects them (", " and ": " separators, members in order).
QByteArray _bambu_print_command(const QString& command);
QByteArray _bambu_pushall_request();

class BambuClient : public PrinterClient {
 public:
  static constexpr int MQTT_PORT = 8883;

  BambuClient(const QString& host, const QString& access_code, const QString& serial);
  ~BambuClient() override;

  std::pair<bool, QString> check_connection() override;
  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;
  void stop() override;
  // A stopped client never connects again.
  bool is_stopped() const { return _stopped; }

  // Tests point these at a private broker.
  int port = MQTT_PORT;
  QString ca_file;
  int connect_checks = 30;   // connected-flag checks ...
  int check_interval_ms = 100;  // ... this far apart

  Json held_report() const;

 private:
  bool _ensure_connected();
  void publish_command(const QString& command);

  QString _host, _access_code, _serial;
  std::mutex _connect_mutex;  // one connection attempt at a time
  std::unique_ptr<BambuMqttLink> _link;
  std::atomic<bool> _connected{false};
  std::atomic<int> _connect_rc{-1};
  std::atomic<bool> _stopped{false};
  mutable std::mutex _report_mutex;
  Json _report = Json::object();
};

}  // namespace ostrel
