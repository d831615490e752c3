#pragma once
// The settings store: every settings object in the program is opened with exactly this pair.
#include <QSettings>
#include <QString>
#include <memory>

namespace ostrel {

inline constexpr const char* SETTINGS_ORG = "Ostrel";
inline constexpr const char* SETTINGS_APP = "OstrelControl";

std::unique_ptr<QSettings> open_settings();

// A settings file cut to nothing holds none of the user's settings, and read as empty it would
// be taken for a first start's and written over: it is kept aside (and told) like every other
// store that cannot be read. Only by the start that owns the configuration.
void _keep_empty_settings_aside();

// Switches are stored as the texts "true" and "false".
bool settings_flag(const QSettings& s, const QString& key, bool def);
inline QString flag_text(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace ostrel
