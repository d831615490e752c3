#pragma once
// The settings store: every settings object in the program is opened with exactly this pair.
#include <QSettings>
#include <QString>
#include <memory>

namespace ostrel {

inline constexpr const char* SETTINGS_ORG = "Ostrel";
inline constexpr const char* SETTINGS_APP = "OstrelControl";

std::unique_ptr<QSettings> open_settings();

// Switches are stored as the texts "true" and "false".
bool settings_flag(const QSettings& s, const QString& key, bool def);
inline QString flag_text(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace ostrel
