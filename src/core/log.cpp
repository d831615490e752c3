#include "core/log.h"

#include "core/paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QtGlobal>

#include <cstdio>
#include <cxxabi.h>
#include <mutex>
#include <typeinfo>

namespace ostrel {
namespace {

std::mutex g_log_mutex;
FILE* g_log_file = nullptr;
qint64 g_log_bytes = 0;  // what the open file holds
qint64 g_log_limit = CRASH_LOG_MAX_BYTES;
QtMessageHandler g_previous_handler = nullptr;

void open_log_locked() {
  if (g_log_file) std::fclose(g_log_file);
  // Without a log file the program goes on: records are then only shown on stderr.
  g_log_file = std::fopen(QFile::encodeName(crash_log_path()).constData(), "ab");
  g_log_bytes = g_log_file ? QFile(crash_log_path()).size() : 0;
}

void write_record_locked(const QString& level, const QString& message) {
  if (!g_log_file) return;
  const QByteArray line = format_log_record(level, message).toUtf8() + '\n';
  // Whatever outside input makes the program warn about, again and again, the log takes a
  // bounded part of the disk: the full file becomes the one older generation.
  if (g_log_bytes > 0 && g_log_bytes + line.size() > g_log_limit) {
    std::fclose(g_log_file);
    g_log_file = nullptr;
    const QString older = crash_log_path() + QStringLiteral(".1");
    QFile::remove(older);
    QFile::rename(crash_log_path(), older);
    open_log_locked();
    if (!g_log_file) return;
  }
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), g_log_file);
  std::fflush(g_log_file);
  g_log_bytes += line.size();
}

void write_record(const QString& level, const QString& message) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  write_record_locked(level, message);
}

void message_handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  QString level;
  switch (type) {
    case QtWarningMsg: level = QStringLiteral("WARNING"); break;
    case QtCriticalMsg: level = QStringLiteral("ERROR"); break;
    case QtFatalMsg: level = QStringLiteral("CRITICAL"); break;
    default: break;  // info and debug never reach the file
  }
  if (!level.isEmpty()) write_record(level, msg);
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
  if (prev != message_handler) g_previous_handler = prev;
  std::set_terminate(terminate_handler);
}

void _set_crash_log_limit_for_tests(qint64 bytes) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log_limit = bytes > 0 ? bytes : CRASH_LOG_MAX_BYTES;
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
  write_record(QStringLiteral("CRITICAL"), message);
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
