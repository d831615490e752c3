#pragma once
// The crash log: warnings and worse from every thread go to ostrel_crash.log in the
// configuration root, one record per line. Log through Qt's qWarning/qCritical; info and
// debug records never reach the file.
#include <QString>
#include <QtGlobal>
#include <exception>
#include <functional>

namespace ostrel {

// Opens (appends to) the crash log in the configuration root and installs the Qt message
// handler and the terminate handler. Safe to call again: later calls re-open the file.
void _setup_logging();

// Path of the crash log file (configuration root / ostrel_crash.log).
QString crash_log_path();

// The most the crash log holds: a record that would take it further first moves it to
// "ostrel_crash.log.1" (replacing an older one), so the two take at most twice this.
inline constexpr qint64 CRASH_LOG_MAX_BYTES = 4ll * 1024 * 1024;
// Tests: a smaller bound (0: the program's own).
void _set_crash_log_limit_for_tests(qint64 bytes);

// One record formatted as it is written: "YYYY-MM-DD HH:MM:SS [LEVEL] message".
QString format_log_record(const QString& level, const QString& message);

// Writes "Unhandled exception:" plus what is known of the error at critical level.
void _excepthook(const std::exception_ptr& error, const QString& where = QString());

// Runs `body`, logging any exception as unhandled instead of letting it escape. Every thread
// body and every call into code that must not end its caller goes through this.
// Returns false when `body` threw.
bool run_contained(const std::function<void()>& body, const QString& where = QString());

// Describes an exception: its type where known, and its message.
QString describe_exception(const std::exception_ptr& error);

}  // namespace ostrel
