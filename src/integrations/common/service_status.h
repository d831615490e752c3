#pragma once
// Whether an outside service is set up ("connected" on the service tiles of the first-run
// Connections page and the settings view's Connections page): the settings and credentials
// the service needs are stored. No service is contacted.
//
// Both pages key the services by the names on their cards. Settings are read with an empty
// default; credentials through _get_secret, so an absent or unreadable one counts as missing.
// The account rule deletes an expired account token (_is_ostrel_logged_in). Any thread, with a
// settings object of that thread.
#include <QSettings>
#include <QString>
#include <QStringList>

namespace ostrel {

inline constexpr const char* SVC_SPOTIFY = "Spotify";
inline constexpr const char* SVC_SMART_HOME = "Smart Home";
inline constexpr const char* SVC_DISCORD = "Discord";
inline constexpr const char* SVC_OBS = "OBS Studio";
inline constexpr const char* SVC_PRINTER = "3D Printer";
inline constexpr const char* SVC_ACCOUNT = "Ostrel Account";

// The six services in card order.
QStringList _service_names();

// True when the named service is set up; false for any other name. Waits for the keyring: on
// the window's thread only inside the answer of a _get_secrets_later for _svc_secret_keys.
bool _svc_connected(const QSettings& settings, const QString& name);
// The credentials the named service's rule reads.
QStringList _svc_secret_keys(const QString& name);

}  // namespace ostrel
