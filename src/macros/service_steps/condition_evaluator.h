#pragma once
// The test of a macro's condition step, run on the macro runner's thread. It never throws:
// a failing test reads false, and `negate` still applies to that false.
#include "macros/macro_step.h"
#include "macros/macro_host_state.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

// What an evaluation reads besides the step; tests replace the clock and the process list.
struct ConditionEnvironment {
  std::function<QDateTime()> now;                         // local time
  std::function<std::vector<QString>()> process_names;    // one name per running process
  std::function<std::shared_ptr<MacroHostState>()> host;  // null: no main window
};

// The system clock, the system's processes and the registered host state.
ConditionEnvironment _default_condition_environment();

bool _evaluate_condition(const MacroStep& step);
bool _evaluate_condition(const MacroStep& step, const ConditionEnvironment& env);

// Parts of the evaluation that do not depend on the system.
// `value` and `value2` as the step holds them (trimmed and lower-cased here); `now_hhmm` "HH:MM".
bool _time_between_met(const QString& value, const QString& value2, const QString& now_hhmm);
// `raw_value` is the untrimmed list of day names, separated by commas.
bool _day_of_week_met(const QString& raw_value, const QDate& today);
int _count_processes_named(const std::vector<QString>& names, const QString& lowered_name);
// A Linux process's name: its comm, or the base name of its first argument when the kernel
// cut the comm short (15 characters) and that base name begins with it.
QString _linux_process_name(const QByteArray& comm, const QByteArray& cmdline);
// Sessions of the default output, by owning process id: one owned by a process (not 0) counts.
bool _has_process_session(const std::vector<quint32>& session_pids);

}  // namespace ostrel
