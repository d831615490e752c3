#pragma once
// Bambu Lab printer through the Bambu Lab cloud: the region's MQTT broker with the account's
// user name ("u_<uid>") and access token. The held report accumulates every "print" object
// received, since the cloud sends partial updates.
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/printer_client.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel {

class BambuCloudClient : public PrinterClient {
 public:
  BambuCloudClient(const QString& serial, const QString& region, const QString& access_token);
  ~BambuCloudClient() override;

  std::pair<bool, QString> check_connection() override;
  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;
  void stop() override;
  // A stopped client never connects again.
  bool is_stopped() const { return _stopped; }

  int connect_checks = 100;
  int check_interval_ms = 100;

  Json held_report() const { return _channel.held_report(); }
  QString username() const;

 private:
  bool _authenticate();
  bool _fetch_username();
  bool _ensure_connected();
  void publish_command(const QString& command);

  QString _serial, _region;
  mutable std::mutex _connect_mutex;  // one attempt at a time; guards token, user name, last error
  QString _token, _username, _last_error;
  BambuReportChannel _channel{BambuReportChannel::Reports::Partial};
  std::atomic<bool> _stopped{false};
};

}  // namespace ostrel
