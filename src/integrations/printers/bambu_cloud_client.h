#pragma once
// Bambu Lab printer through the Bambu Lab cloud: the region's MQTT broker with the account's
// user name ("u_<uid>") and access token. The held report accumulates every "print" object
// received, since the cloud sends partial updates.
#include "integrations/printers/bambu_client.h"

namespace ostrel {

class BambuCloudClient : public BambuMqttPrinter {
 public:
  BambuCloudClient(const QString& serial, const QString& region, const QString& access_token);

  std::pair<bool, QString> check_connection() override;
  QString username() const;

 private:
  bool _authenticate();
  bool _fetch_username();
  bool _connect_locked() override;
  void _forget_locked() override;

  QString _serial, _region;
  // Guarded by the connect mutex, like every connection attempt.
  QString _token, _username, _last_error;
};

}  // namespace ostrel
