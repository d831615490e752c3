/*
 * Logs in to the region's MQTT broker for one printer, with the account's user name and access
 * token as credentials. An attempt checks the token, looks up the user name, checks the serial and
 * then opens the channel, stopping at the first step that fails. check_connection() turns the
 * state left by a failed attempt into a message for the user.
 */
#include "integrations/printers/bambu_cloud_client.h"

#include "core/whole_characters.h"
#include "integrations/printers/bambu_cloud_api.h"

namespace ostrel {

BambuCloudClient::BambuCloudClient(const QString& serial, const QString& region, const QString& access_token)
    : BambuMqttPrinter(BambuReportChannel::Reports::Partial, 100),
      _serial(serial),
      _region(region == QLatin1String("china") ? QStringLiteral("china") : QStringLiteral("global")),
      _token(access_token) {}

// Takes the connect mutex, which is not recursive, so code already holding it must read _username
// directly. Empty until a lookup has succeeded.
QString BambuCloudClient::username() const {
  std::lock_guard<std::mutex> l(_connect_mutex);
  return _username;
}

// Only a success is remembered; after a failure the next attempt asks again.
bool BambuCloudClient::_fetch_username() {
  if (!_username.isEmpty()) return true;
  _username = _bambu_fetch_username(_token, _region);
  return !_username.isEmpty();
}

bool BambuCloudClient::_authenticate() {
  if (_token.isEmpty()) return false;
  return _fetch_username();
}

// Expects the caller to hold the connect mutex, as it reads and writes the guarded fields without
// locking.
bool BambuCloudClient::_connect_locked() {
  if (!_authenticate()) return false;
  if (!_bambu_serial_ok(_serial)) {
    _last_error = QStringLiteral("invalid printer serial");
    return false;
  }
  const BambuRegion where = _bambu_region(_region);
  BambuMqttOptions o;
  o.host = where.mqtt_host;
  o.port = where.mqtt_port;
  o.username = _username;
  o.password = _token;
  o.verify_hostname = true;
  o.ca_file = where.ca_file;
  QString error;
  const bool ok = _channel.open(_serial, o, connect_checks, check_interval_ms, &error, &_stopped);
  if (!error.isEmpty()) _last_error = error;
  return ok;
}

std::pair<bool, QString> BambuCloudClient::check_connection() {
  if (_ensure_connected()) return {true, QString()};
  std::lock_guard<std::mutex> l(_connect_mutex);
  if (_token.isEmpty()) return {false, QStringLiteral("No token — login first")};
  if (_username.isEmpty()) return {false, QStringLiteral("Could not get username from token")};
  // The checks follow the order of the attempt's steps, so the earliest missing piece is the one
  // reported.
  if (!_last_error.isEmpty()) return {false, QStringLiteral("Connection error: ") + _first_code_points(_last_error, 60)};
  const int rc = _channel.connect_rc();
  // Indexed by the CONNACK return code: rc 4 gives "MQTT: bad credentials (rc=4)". Entry 0 only
  // fills the slot for "accepted".
  static const char* reasons[] = {"", "protocol error", "ID rejected", "server unavailable", "bad credentials",
                                  "not authorized"};
  if (rc >= 1 && rc <= 5) return {false, QStringLiteral("MQTT: %1 (rc=%2)").arg(QLatin1String(reasons[rc])).arg(rc)};
  if (rc > 5) return {false, QStringLiteral("MQTT failed (rc=%1)").arg(rc)};
  return {false, QStringLiteral("MQTT timeout (user=%1)").arg(_username)};
}

// Nothing sets the token again after construction, so later attempts end in _authenticate().
void BambuCloudClient::_forget_locked() {
  _token.clear();
  _username.clear();
}

}  // namespace ostrel
