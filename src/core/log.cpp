/*
 * Takes Qt messages and uncaught exceptions and appends warnings and worse to a size-limited file.
 * A message enters message_handler, which hands it to the thread's gatherer if one is alive;
 * otherwise source_of names its source and write_record takes g_log_mutex. Under that lock
 * write_bounded_locked holds the source to its share of the current window, and append_locked
 * writes the line. The functions ending in _locked need the mutex held by their caller; it is not
 * recursive, so nothing they run may log a Qt warning.
 */
#include "core/log.h"

#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSet>
#include <QtGlobal>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <map>
#include <mutex>
#include <typeinfo>

namespace ostrel {
namespace {

std::mutex g_log_mutex;
FILE* g_log_file = nullptr;
qint64 g_log_bytes = 0;  // what the open file holds
qint64 g_log_limit = CRASH_LOG_MAX_BYTES;
QtMessageHandler g_previous_handler = nullptr;
std::function<qint64()> g_log_clock;  // tests

thread_local const QString* t_log_source = nullptr;
thread_local LogGather* t_log_gather = nullptr;

// What one source wrote in its current window of time.
struct SourceWindow {
  qint64 started_ms = 0;
  qint64 bytes = 0;
  bool past_share = false;
  QSet<QString> kinds;       // written past the share
  qint64 held_back = 0;      // records not written
};
// Bounds the map: once it holds 64 sources, a new one is counted under the shared name "other
// sources", so at most 65 entries exist however many names turn up.
constexpr int kMostSources = 64;
std::map<QString, SourceWindow> g_sources;

qint64 log_now_ms() { return g_log_clock ? g_log_clock() : QDateTime::currentMSecsSinceEpoch(); }

QString clock_text(qint64 ms) {
  return QLocale::c().toString(QDateTime::fromMSecsSinceEpoch(ms), QStringLiteral("HH:mm:ss"));
}

void open_log_locked() {
  if (g_log_file) std::fclose(g_log_file);
  // Without a log file the program goes on: records are then only shown on stderr.
  g_log_file = std::fopen(QFile::encodeName(crash_log_path()).constData(), "ab");
  // Append mode keeps what an earlier run wrote, so counting starts from the size on disk.
  g_log_bytes = g_log_file ? QFile(crash_log_path()).size() : 0;
}

// Appends one record; the bytes it took.
qint64 append_locked(const QString& level, const QString& message) {
  if (!g_log_file) return 0;
  const QByteArray line = format_log_record(level, message).toUtf8() + '\n';
  // Whatever outside input makes the program warn about, again and again, the log takes a
  // bounded part of the disk: the full file becomes the one older generation.
  if (g_log_bytes > 0 && g_log_bytes + line.size() > g_log_limit) {
    std::fclose(g_log_file);
    g_log_file = nullptr;
    const QString older = crash_log_path() + QStringLiteral(".1");
    // QFile::rename does not overwrite an existing file, so the older generation has to go first.
    QFile::remove(older);
    QFile::rename(crash_log_path(), older);
    open_log_locked();
    if (!g_log_file) return 0;
  }
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), g_log_file);
  std::fflush(g_log_file);
  g_log_bytes += line.size();
  return line.size();
}

// 4,194,304 / 32 is 131,072 bytes, or 128 KB. The floor of 1 matters for small limits: 20 / 32
// would be 0, and a source would be past its share before its first record.
qint64 source_share() { return std::max<qint64>(g_log_limit / LOG_SOURCE_SHARE, 1); }

// The windows that are over (every one, at exit): what they held back is said, and they
// start again.
void flush_windows_locked(qint64 now, bool every_one = false) {
  for (auto it = g_sources.begin(); it != g_sources.end();) {
    SourceWindow& w = it->second;
    if (now - w.started_ms < LOG_SOURCE_WINDOW_MS && !every_one) {
      ++it;
      continue;
    }
    // Written with append_locked directly, so the count is charged to no source and g_sources is
    // not changed by it while being walked.
    if (w.held_back > 0)
      append_locked(QStringLiteral("WARNING"),
                    QStringLiteral("[Log] %1 records of %2 were not written between %3 and %4")
                        .arg(w.held_back)
                        .arg(it->first, clock_text(w.started_ms),
                             clock_text(std::min(now, w.started_ms + LOG_SOURCE_WINDOW_MS))));
    it = g_sources.erase(it);
  }
}

// What kind of record it is: the same words, whatever numbers they carry.
QString kind_of_record(const QString& message) {
  QString kind;
  kind.reserve(std::min(message.size(), 160));
  bool in_number = false;
  for (const QChar c : message) {
    if (kind.size() >= 160) break;
    const bool digit = c.isDigit();
    // A run of digits becomes a single #, so "page 7 of 12" and "page 431 of 9" are both "page #
    // of #". Messages that differ only after the 160 characters kept are one kind too.
    if (digit && in_number) continue;
    kind += digit ? QChar('#') : c;
    in_number = digit;
  }
  return kind;
}

// Writes the record unless its source has written its share of the log in this window.
void write_bounded_locked(const QString& source, const QString& level, QString message) {
  if (message.size() > LOG_RECORD_MAX_CHARS)
    message = message.left(LOG_RECORD_MAX_CHARS) +
              QStringLiteral("... (%1 more characters)").arg(message.size() - LOG_RECORD_MAX_CHARS);
  const qint64 now = log_now_ms();
  // Done before the lookup, so an entry found below belongs to a window that is still open.
  flush_windows_locked(now);
  auto it = g_sources.find(source);
  if (it == g_sources.end()) {
    const QString key = int(g_sources.size()) < kMostSources ? source : QStringLiteral("other sources");
    const auto [entry, fresh] = g_sources.try_emplace(key);
    if (fresh) entry->second.started_ms = now;
    it = entry;
  }
  SourceWindow& w = it->second;
  // The check comes before the write, so the record that crosses the share is still written and
  // the notice comes with the next one. With a share of 131,072, a source at 131,000 bytes writes
  // a 500 byte line and is limited from then on.
  if (!w.past_share && w.bytes >= source_share()) {
    w.past_share = true;
    append_locked(QStringLiteral("WARNING"),
                  QStringLiteral("[Log] %1 wrote more than %2 KB of records within %3 minutes: until %4 only the "
                                 "first record of each kind it writes is written, the others are counted")
                      .arg(it->first)
                      .arg(source_share() / 1024)
                      .arg(LOG_SOURCE_WINDOW_MS / 60000)
                      .arg(clock_text(w.started_ms + LOG_SOURCE_WINDOW_MS)));
  }
  if (w.past_share) {
    const QString kind = kind_of_record(message);
    if (w.kinds.contains(kind) || w.kinds.size() >= LOG_KINDS_PAST_SHARE) {
      ++w.held_back;
      return;
    }
    w.kinds.insert(kind);
  }
  w.bytes += append_locked(level, message);
}

// Whose record it is: the scope the thread is in, the logging category, the "[Tag]" it starts
// with, or the program's.
QString source_of(const QMessageLogContext& ctx, const QString& msg) {
  if (t_log_source) return *t_log_source;
  if (ctx.category && std::strcmp(ctx.category, "default") != 0) return QString::fromLatin1(ctx.category);
  if (msg.startsWith(QLatin1Char('['))) {
    const int end = msg.indexOf(QLatin1Char(']'));
    // The tag needs 1 to 32 characters between the brackets. "[Log] 3 records" has its end at 4
    // and gives "[Log]"; "[] x" has it at 1 and falls through.
    if (end > 1 && end <= 33) {
      bool tag = true;
      for (int i = 1; i < end && tag; ++i) {
        const QChar c = msg[i];
        tag = c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.') ||
              c == QLatin1Char(' ');
      }
      if (tag) return msg.left(end + 1);
    }
  }
  return QStringLiteral("the program");
}

QString level_of(QtMsgType type) {
  switch (type) {
    case QtWarningMsg: return QStringLiteral("WARNING");
    case QtCriticalMsg: return QStringLiteral("ERROR");
    case QtFatalMsg: return QStringLiteral("CRITICAL");
    default: return QString();  // info and debug never reach the file
  }
}

void write_record(const QString& source, const QString& level, const QString& message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  write_bounded_locked(source, level, message);
}

void message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  // Gathered records return here, so they reach neither the file nor the previous handler until
  // the gatherer ends. Fatal messages are not gathered, because Qt aborts once the handler
  // returns.
  if (t_log_gather && (type == QtWarningMsg || type == QtCriticalMsg)) {
    t_log_gather->add(type, QString::fromLatin1(ctx.category ? ctx.category : "default"), msg);
    return;
  }
  const QString level = level_of(type);
  if (!level.isEmpty()) write_record(source_of(ctx, msg), level, msg);
  if (g_previous_handler) g_previous_handler(type, ctx, msg);
}

void terminate_handler() {
  std::exception_ptr current = std::current_exception();
  if (current) _excepthook(current, QStringLiteral("terminate"));
  std::abort();
}

}  // namespace

QString crash_log_path() { return QDir(CONFIG_ROOT()).filePath(QStringLiteral("ostrel_crash.log")); }

QString format_log_record(const QString& level, const QString& message) {
  return QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("yyyy-MM-dd HH:mm:ss")) +
         QStringLiteral(" [") + level + QStringLiteral("] ") + message;
}

void _setup_logging() {
  QDir().mkpath(CONFIG_ROOT());
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    open_log_locked();
  }
  QtMessageHandler prev = qInstallMessageHandler(message_handler);
  // On a repeated call Qt returns this same handler; storing it would make message_handler call
  // itself without end.
  if (prev != message_handler) g_previous_handler = prev;
  std::set_terminate(terminate_handler);
  // A function-local static is initialized once, so repeated calls register a single exit handler.
  static const bool flushed_at_exit = [] {
    return std::atexit([] {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      flush_windows_locked(log_now_ms(), true);
    }) == 0;
  }();
  Q_UNUSED(flushed_at_exit)
}

void _set_crash_log_limit_for_tests(qint64 bytes) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_limit = bytes > 0 ? bytes : CRASH_LOG_MAX_BYTES;
  g_sources.clear();
}

void _flush_log_counts() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  flush_windows_locked(log_now_ms());
}

void _set_log_clock_for_tests(std::function<qint64()> clock) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_clock = std::move(clock);
}

// The previous pointer is read in the initializer list, before the body replaces it. Scopes on a
// thread must end in reverse order for the destructor to restore the right one.
LogSource::LogSource(const QString& source) : _source(source), _previous(t_log_source) { t_log_source = &_source; }

LogSource::~LogSource() { t_log_source = _previous; }

LogGather::LogGather(const QString& about) : _about(about), _previous(t_log_gather) { t_log_gather = this; }

void LogGather::drop() { _dropped = true; }

void LogGather::add(QtMsgType type, const QString& category, const QString& message) {
  // Messages must match exactly here, unlike in kind_of_record. A ninth kind is not stored, only
  // added to _others, while repeats of the first eight keep counting.
  for (Kind& k : _kinds) {
    if (k.type == type && k.message == message && k.category == category) {
      ++k.count;
      return;
    }
  }
  if (_kinds.size() >= 8) {
    ++_others;
    return;
  }
  _kinds.push_back({type, category, message, 1});
}

LogGather::~LogGather() {
  // Restored first: message_handler below would otherwise add the summaries to this same gatherer.
  // With nested gatherers they go to the outer one.
  t_log_gather = _previous;
  if (_dropped) return;
  for (const Kind& k : _kinds) {
    const QString said = k.count > 1 ? QStringLiteral("%1 (%2 times, %3)").arg(k.message).arg(k.count).arg(_about)
                                     : QStringLiteral("%1 (%2)").arg(k.message, _about);
    // The context keeps only the pointer, so this array has to outlive the call.
    const QByteArray category = k.category.toLatin1();
    const QMessageLogContext ctx(nullptr, 0, nullptr, category.constData());
    message_handler(k.type, ctx, said);
  }
  if (_others > 0) {
    const QMessageLogContext ctx(nullptr, 0, nullptr, "default");
    message_handler(QtWarningMsg, ctx, QStringLiteral("%1 more warnings of other kinds (%2)").arg(_others).arg(_about));
  }
}

QString describe_exception(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    QString type = QString::fromLatin1(status == 0 && name ? name : typeid(e).name());
    std::free(name);
    return type + QStringLiteral(": ") + QString::fromUtf8(e.what());
  } catch (...) {
    // Covers thrown values not derived from std::exception: throw 5 is described as "int".
    std::type_info* t = abi::__cxa_current_exception_type();
    if (t) {
      int status = 0;
      char* name = abi::__cxa_demangle(t->name(), nullptr, nullptr, &status);
      QString type = QString::fromLatin1(status == 0 && name ? name : t->name());
      std::free(name);
      return type;
    }
    return QStringLiteral("unknown error");
  }
}

void _excepthook(const std::exception_ptr& error, const QString& where) {
  QString trace = describe_exception(error);
  if (!where.isEmpty()) trace += QStringLiteral("\n  in ") + where;
  const QString message = QStringLiteral("Unhandled exception:\n") + trace;
  // Goes past message_handler, so a live LogGather or LogSource does not affect it. The stderr
  // copy below is written even if the record is held back or no file is open.
  write_record(QStringLiteral("the program"), QStringLiteral("CRITICAL"), message);
  const QByteArray err = message.toUtf8() + '\n';
  std::fwrite(err.constData(), 1, static_cast<size_t>(err.size()), stderr);
}

bool run_contained(const std::function<void()>& body, const QString& where) {
  try {
    body();
    return true;
  } catch (...) {
    _excepthook(std::current_exception(), where);
    return false;
  }
}

}  // namespace ostrel
