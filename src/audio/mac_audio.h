#pragma once
// The macOS backend: output and input volume and output mute through AppleScript (osascript);
// per-application volume only with the BackgroundMusic driver, through a small companion
// tool compiled from its source with swiftc on first use. Every command goes through an
// injectable runner, and the running applications through an injectable listing.
#include "audio/audio_backend.h"
#include "audio/tool_process.h"

#include <QString>

#include <functional>
#include <vector>

namespace ostrel {

inline constexpr const char* _BGM_DRIVER = "/Library/Audio/Plug-Ins/HAL/Background Music Device.driver";

using CommandRunner = std::function<ToolResult(const QString& program, const QStringList& args, int timeout_ms)>;

struct MacRunningApp {
  QString name;       // localized name
  QString bundle_id;  // "" when the application has none
  qint64 pid = 0;
};

struct MacAudioOptions {
  bool is_macos = false;
  QString driver_path = QString::fromLatin1(_BGM_DRIVER);
  QString helper_source;  // mac_helpers/bgm_appvol.swift beside the program
  QString helper_tool;    // bin/bgm_appvol under the configuration root
  CommandRunner run = run_tool;
  std::function<std::vector<MacRunningApp>()> running_apps;
};

// The options of the running program (macOS only; defined with the workspace listing).
MacAudioOptions _default_mac_audio_options();

// The fraction clamped, times 100, to the nearest integer (halves to even).
int _pct100(double fraction);

class MacAudio : public AudioBackend {
 public:
  explicit MacAudio(MacAudioOptions options);

  void set_master(double fraction) override;
  void mute_master(bool muted) override;
  double get_master() override;
  // The last state read when the answer is neither "true" nor "false".
  bool get_master_mute() override;
  int get_master_mute_state() override;
  void set_mic(double fraction) override;
  void set_app(const QStringList& keywords, double fraction) override;
  void set_app_by_name(const QString& name, double fraction) override;

  bool driver_installed() const { return _driver; }
  // osascript -e <script>: the stripped output whatever the exit status; "" when it fails.
  QString _osa(const QString& script);
  // The companion tool's path, or "" (resolved at most once per backend).
  QString _ensure_bgm_helper();
  void _bgm_set_app(const QStringList& keywords, double fraction);

 private:
  void _log_hint();

  MacAudioOptions _opt;
  bool _driver = false;
  bool _hint_logged = false;
  bool _helper_resolved = false;
  QString _helper;
  bool _last_mute = false;
};

}  // namespace ostrel
