#pragma once
// The settings store: every settings object in the program is opened with exactly this pair.
#include <QSettings>
#include <QString>
#include <memory>

namespace ostrel {

inline constexpr const char* SETTINGS_ORG = "Ostrel";
inline constexpr const char* SETTINGS_APP = "OstrelControl";

std::unique_ptr<QSettings> open_settings();

// A settings object is never shared across threads: work on another thread opens its own on
// the same file. Taken on the object's own thread, which first writes out what it holds.
class SettingsFile {
 public:
  explicit SettingsFile(QSettings& settings);
  std::unique_ptr<QSettings> open() const { return std::make_unique<QSettings>(_file, _format); }

 private:
  QString _file;
  QSettings::Format _format;
};

// Switches are stored as the texts "true" and "false".
bool settings_flag(const QSettings& s, const QString& key, bool def);
inline QString flag_text(bool on) { return on ? QStringLiteral("true") : QStringLiteral("false"); }

}  // namespace ostrel
