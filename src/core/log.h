#pragma once
// The crash log: warnings and worse from every thread go to ostrel_crash.log in the
// configuration root, one record per line. Log through Qt's qWarning/qCritical; info and
// debug records never reach the file.
#include <QString>
#include <QtGlobal>
#include <exception>
#include <functional>
#include <vector>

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

// No single source of records can roll the log: a source (a Qt logging category such as a
// picture library's, the "[Tag]" a part of the program starts its records with, a plugin, or
// the program's other records) writes at most a 32nd of the log within 10 minutes. Past that,
// until the 10 minutes are over, only the first record of each kind it writes (16 kinds at
// most) is written and the rest are counted; the log says so when it begins and, once they
// are over, how many were not written. A record is written at most 16,384 characters long.
inline constexpr qint64 LOG_SOURCE_WINDOW_MS = 10 * 60 * 1000;
inline constexpr int LOG_SOURCE_SHARE = 32;
inline constexpr int LOG_KINDS_PAST_SHARE = 16;
inline constexpr int LOG_RECORD_MAX_CHARS = 16 * 1024;
// Writes what the windows that are over held back. Done at every record (and for every window
// at exit).
void _flush_log_counts();
// Tests: the clock (milliseconds) the windows are read on; null restores the wall clock.
void _set_log_clock_for_tests(std::function<qint64()> clock);

// While it lives, the records the calling thread writes are those of `source` (a plugin, by
// its id), whatever their category or tag. Scopes nest; the innermost counts.
class LogSource {
 public:
  explicit LogSource(const QString& source);
  ~LogSource();
  LogSource(const LogSource&) = delete;
  LogSource& operator=(const LogSource&) = delete;

 private:
  const QString _source;
  const QString* _previous;
};

// While it lives, the warnings and errors the calling thread writes are gathered instead of
// written: when it ends, each kind of them is written once, with how many times it came and
// what it was about (a library's warnings about one picture: one PNG made its library warn
// 100,000 times). Eight kinds are written; the others are counted.
class LogGather {
 public:
  explicit LogGather(const QString& about);
  ~LogGather();
  LogGather(const LogGather&) = delete;
  LogGather& operator=(const LogGather&) = delete;
  // What was gathered is not written (its cause is told otherwise).
  void drop();
  // A record written on the thread while it lives.
  void add(QtMsgType type, const QString& category, const QString& message);

  struct Kind {
    QtMsgType type;
    QString category;
    QString message;
    qint64 count;
  };

 private:
  const QString _about;
  std::vector<Kind> _kinds;
  qint64 _others = 0;
  bool _dropped = false;
  LogGather* _previous;
};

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
