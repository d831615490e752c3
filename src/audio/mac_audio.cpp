/*
 * Turns volume requests into child commands: master and microphone go to osascript as one-line
 * scripts, per-application volume goes to a helper tool built on demand. Setters ignore the
 * outcome, while the getters parse the printed text and report -1 when it is unusable. set_app
 * first needs the driver, which is looked up once at construction, so one installed later is
 * noticed only by a new object. _bgm_set_app then obtains the helper and runs it for the running
 * applications that match a keyword.
 */
#include "audio/mac_audio.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <cmath>

namespace ostrel {

// With the default rounding mode 0.125 gives 12.5 and then 12, while 0.375 gives 37.5 and then 38.
int _pct100(double fraction) { return static_cast<int>(std::nearbyint(_clamp01(fraction) * 100.0)); }

MacAudio::MacAudio(MacAudioOptions options) : _opt(std::move(options)) {
  _driver = _opt.is_macos && QFileInfo(_opt.driver_path).isDir();
}

QString MacAudio::_osa(const QString& script) {
  if (!_opt.is_macos || !_opt.run) return QString();
  const ToolResult r = _opt.run(QStringLiteral("osascript"), {QStringLiteral("-e"), script}, 2000);
  if (!r.started || r.timed_out) return QString();
  return r.out.trimmed();
}

void MacAudio::set_master(double fraction) {
  _osa(QStringLiteral("set volume output volume %1").arg(_pct100(fraction)));
}

void MacAudio::mute_master(bool muted) {
  _osa(QStringLiteral("set volume output muted %1").arg(muted ? QStringLiteral("true") : QStringLiteral("false")));
}

void MacAudio::set_mic(double fraction) {
  _osa(QStringLiteral("set volume input volume %1").arg(_pct100(fraction)));
}

double MacAudio::get_master() {
  bool ok = false;
  const int v = _osa(QStringLiteral("output volume of (get volume settings)")).toInt(&ok);
  // A reply of 45 becomes 0.45; the empty string of a failed run does not parse and becomes -1.
  return ok ? v / 100.0 : -1.0;
}

int MacAudio::get_master_mute_state() {
  const QString out = _osa(QStringLiteral("output muted of (get volume settings)"));
  if (out == QLatin1String("true")) {
    _last_mute = true;
    return 1;
  }
  if (out == QLatin1String("false")) {
    _last_mute = false;
    return 0;
  }
  // _last_mute stays as it was, so get_master_mute can repeat the last known state, or false
  // before the first good answer.
  return -1;
}

bool MacAudio::get_master_mute() {
  const int s = get_master_mute_state();
  return s < 0 ? _last_mute : s == 1;
}

void MacAudio::_log_hint() {
  if (_hint_logged) return;
  _hint_logged = true;
  qInfo("[MacAudio] Per-application volume on macOS needs the BackgroundMusic driver; "
        "the master channel works without it.");
}

void MacAudio::set_app(const QStringList& keywords, double fraction) {
  if (!_opt.is_macos) return;
  if (!_driver) {
    _log_hint();
    return;
  }
  _bgm_set_app(keywords, fraction);
}

void MacAudio::set_app_by_name(const QString& name, double fraction) { set_app(QStringList{name}, fraction); }

QString MacAudio::_ensure_bgm_helper() {
  if (_helper_resolved) return _helper;
  // Set before the work, so a failure is remembered as an empty path and swiftc, allowed up to 180
  // seconds, is not run again on every volume change.
  _helper_resolved = true;
  _helper.clear();
  try {
    const QFileInfo src(_opt.helper_source);
    if (_opt.helper_source.isEmpty() || !src.isFile() || _opt.helper_tool.isEmpty()) return QString();
    const QFileInfo tool(_opt.helper_tool);
    if (!QDir().mkpath(tool.absolutePath())) return QString();
    if (!tool.exists() || tool.lastModified() < src.lastModified()) {
      const ToolResult r = _opt.run(QStringLiteral("swiftc"),
                                    {_opt.helper_source, QStringLiteral("-o"), _opt.helper_tool}, 180000);
      if (!r.started) return QString();  // no compiler: nothing to report but the hint
      if (r.timed_out || r.exit_code != 0 || !QFileInfo::exists(_opt.helper_tool)) {
        qInfo("[MacAudio] bgm_appvol build failed: %s", qUtf8Printable(r.err.trimmed().left(200)));
        return QString();
      }
    }
    _helper = _opt.helper_tool;
  } catch (...) {
    _helper.clear();
  }
  return _helper;
}

void MacAudio::_bgm_set_app(const QStringList& keywords, double fraction) {
  try {
    const QString tool = _ensure_bgm_helper();
    if (tool.isEmpty()) {
      _log_hint();
      return;
    }
    const QString vol = QString::number(_pct100(fraction));
    QStringList kws;
    for (const QString& k : keywords) {
      if (k.isEmpty()) continue;
      QString s = k.toLower();
      // A keyword "Player.exe" becomes "player". One that was only ".exe" ends up empty and has to
      // be dropped, because contains() is true for an empty string and every listed application
      // would match.
      s.remove(QStringLiteral(".exe"));
      if (!s.isEmpty()) kws << s;
    }
    if (kws.isEmpty() || !_opt.running_apps) return;
    for (const MacRunningApp& app : _opt.running_apps()) {
      if (app.bundle_id.isEmpty()) continue;
      const QString name = app.name.toLower();
      const QString bundle = app.bundle_id.toLower();
      bool hit = false;
      // A substring of either the name or the bundle identifier is enough, so one keyword can
      // reach several applications, each with its own helper run.
      for (const QString& k : kws) hit = hit || name.contains(k) || bundle.contains(k);
      if (!hit) continue;
      _opt.run(tool, {QStringLiteral("set"), app.bundle_id, vol, QString::number(app.pid)}, 3000);
    }
  } catch (...) {
  }
}

}  // namespace ostrel
