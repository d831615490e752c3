/*
 * Answers a macro's condition step in two layers. raw_answer picks the test by the condition's
 * name and lets failures escape as exceptions; _evaluate_condition turns those into false and then
 * applies negate. The clock, process list and host state come through ConditionEnvironment, while
 * window and audio states come from condition_platform and service states from the integration
 * clients. The helpers at the end work on plain values alone, so they can be tested without a
 * system behind them.
 */
#include "macros/service_steps/condition_evaluator.h"

#include "core/log.h"
#include "core/settings.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/spotify/spotify_client.h"
#include "macros/service_steps/condition_platform.h"

#include <QDebug>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>

#include <stdexcept>

namespace ostrel {

namespace {

// Service conditions answer false for any failure of their own, without a log line.
template <class F>
bool service_answer(F&& f) {
  try {
    return f();
  } catch (...) {
    return false;
  }
}

bool obs_output_active(const char* request) {
  return service_answer([&] {
    auto settings = open_settings();
    auto client = _get_obs_client(settings.get());
    if (!client) return false;
    const auto d = client->request(QString::fromLatin1(request));
    // Each check guards the next: the reply must exist, be an object and hold responseData before
    // that key is read.
    return d && d->is_object() && d->contains("responseData") && json_bool((*d)["responseData"], "outputActive");
  });
}

// Monday comes first to match QDate::dayOfWeek(), which counts from 1 for Monday to 7 for Sunday.
const char* const kDayNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

bool raw_answer(const MacroStep& step, const ConditionEnvironment& env) {
  const QString& condition = step.condition;
  // Lower-cased for the name comparisons below. file_exists goes back to step.value instead, since
  // the case of a path matters on some systems.
  const QString value = step.value.trimmed().toLower();
  const QString value2 = step.value2.trimmed();

  if (condition == QLatin1String("app_running")) {
    // Throwing reads as false like any other failure, but also leaves a debug line in
    // _evaluate_condition.
    if (!env.process_names) throw std::runtime_error("no process list");
    return _count_processes_named(env.process_names(), value) > 0;
  }
  if (condition == QLatin1String("app_focused")) {
    const auto title = condition_platform::foreground_window_title();
    // A substring match: the value "note" is met by the title "My Notes".
    return title && title->toLower().contains(value);
  }
  if (condition == QLatin1String("master_muted")) return condition_platform::master_muted();
  if (condition == QLatin1String("mic_muted")) return condition_platform::mic_muted();
  if (condition == QLatin1String("audio_playing")) return condition_platform::audio_playing();
  if (condition == QLatin1String("time_between")) {
    if (!env.now) throw std::runtime_error("no clock");
    // Latin digits whatever the desktop's language: the bounds are stored so.
    return _time_between_met(value, value2, QLocale::c().toString(env.now().time(), QStringLiteral("HH:mm")));
  }
  if (condition == QLatin1String("day_of_week")) {
    if (!env.now) throw std::runtime_error("no clock");
    return _day_of_week_met(step.value, env.now().date());
  }
  if (condition == QLatin1String("device_connected")) {
    // An unset host function and a null host are treated alike, as not connected.
    auto host = env.host ? env.host() : nullptr;
    return host && host->device_connected();
  }
  if (condition == QLatin1String("profile_active")) {
    auto host = env.host ? env.host() : nullptr;
    // Without a host the active name is empty, so a non-empty value reads false.
    const QString active = host ? host->active_profile_name() : QString();
    return value == active.toLower();
  }
  if (condition == QLatin1String("spotify_playing")) {
    return service_answer([] {
      auto settings = open_settings();
      auto client = _get_spotify_client(settings.get());
      if (!client) return false;
      const auto playing = client->currently_playing();
      return playing && json_bool(*playing, "is_playing");
    });
  }
  if (condition == QLatin1String("obs_streaming")) return obs_output_active("GetStreamStatus");
  if (condition == QLatin1String("obs_recording")) return obs_output_active("GetRecordStatus");
  if (condition == QLatin1String("discord_muted")) {
    return service_answer([] {
      auto settings = open_settings();
      auto client = _get_discord_client(settings.get());
      if (!client) return false;
      return json_bool(client->get_voice_settings(), "mute");
    });
  }
  if (condition == QLatin1String("file_exists")) {
    const QString path = step.value.trimmed();
    return !path.isEmpty() && QFileInfo::exists(path);
  }
  if (condition == QLatin1String("process_count_gt")) {
    if (!env.process_names) throw std::runtime_error("no process list");
    bool ok = false;
    // A threshold that is not a number counts as 0, so one matching process is enough. The
    // comparison is strict: with "2", three processes are needed.
    int threshold = value2.toInt(&ok);
    if (!ok) threshold = 0;
    return _count_processes_named(env.process_names(), value) > threshold;
  }
  return false;
}

}  // namespace

ConditionEnvironment _default_condition_environment() {
  ConditionEnvironment env;
  env.now = [] { return QDateTime::currentDateTime(); };
  env.process_names = [] { return condition_platform::process_names(); };
  env.host = [] { return _macro_host_state(); };
  return env;
}

bool _evaluate_condition(const MacroStep& step) { return _evaluate_condition(step, _default_condition_environment()); }

bool _evaluate_condition(const MacroStep& step, const ConditionEnvironment& env) {
  bool raw = false;
  try {
    raw = raw_answer(step, env);
  } catch (...) {
    raw = false;
    // Describing or logging the failure may throw in its turn, and that must not reach the macro
    // runner.
    try {
      qDebug().noquote() << QStringLiteral("Condition evaluation failed: %1\n").arg(step.condition) +
                                describe_exception(std::current_exception());
    } catch (...) {
    }
  }
  // Negation comes after the catch, so a negated test that failed reads true.
  return step.negate ? !raw : raw;
}

bool _time_between_met(const QString& value, const QString& value2, const QString& now_hhmm) {
  const QString start = value.trimmed().toLower();
  const QString end = value2.trimmed();
  // A blank bound makes the test false; it does not leave the window open on that side.
  if (start.isEmpty() || end.isEmpty()) return false;
  // Compared as text, as the editors write them: "HH:MM" with two-digit hours.
  if (start <= end) return start <= now_hhmm && now_hhmm <= end;
  // The window crosses midnight. With 22:00 to 06:00, 23:30 passes the first half, 05:00 the
  // second, and 12:00 neither. Both bounds are inclusive. Text order equals time order only with
  // two-digit hours: "9:00" would sort after "10:00".
  return now_hhmm >= start || now_hhmm <= end;
}

bool _day_of_week_met(const QString& raw_value, const QDate& today) {
  // dayOfWeek() is 0 for an invalid date, which would index the table at -1.
  if (!today.isValid()) return false;
  const QString full = QString::fromLatin1(kDayNames[today.dayOfWeek() - 1]);
  const QString shortname = full.left(3);
  for (const QString& part : raw_value.split(QLatin1Char(','))) {
    const QString d = part.trimmed().toLower();
    // Whole parts are compared: on a Wednesday "Mon, wed" matches through its second part, while
    // "we" would not.
    if (d == full || d == shortname) return true;
  }
  return false;
}

int _count_processes_named(const std::vector<QString>& names, const QString& lowered_name) {
  int n = 0;
  // Only the process names are lowered here; the caller must pass lowered_name already lowered.
  // The match is exact, so "app" does not count "app.exe".
  for (const QString& name : names)
    if (name.toLower() == lowered_name) ++n;
  return n;
}

QString _linux_process_name(const QByteArray& comm, const QByteArray& cmdline) {
  QString name = QString::fromUtf8(comm);
  while (name.endsWith(QLatin1Char('\n'))) name.chop(1);
  // A comm of 15 characters may have been cut. "my-long-program" with the first argument
  // "/opt/my-long-program-helper" becomes "my-long-program-helper".
  if (name.size() >= 15 && !cmdline.isEmpty()) {
    // The arguments in cmdline are separated by NUL bytes; with none present, the whole text is
    // the first argument.
    const QByteArray first = cmdline.left(cmdline.indexOf('\0') < 0 ? cmdline.size() : cmdline.indexOf('\0'));
    QString base = QString::fromUtf8(first);
    base = base.mid(base.lastIndexOf(QLatin1Char('/')) + 1);
    // The prefix test keeps the comm when the first argument names something else, such as the
    // interpreter of a script.
    if (base.startsWith(name)) name = base;
  }
  return name;
}

bool _has_process_session(const std::vector<quint32>& session_pids) {
  for (quint32 pid : session_pids)
    if (pid != 0) return true;
  return false;
}

}  // namespace ostrel
