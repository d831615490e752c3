/*
 * Routes Qt's process-wide message handler into two parallel lists behind one mutex, so that
 * messages from any thread can be looked up later. The constructor empties the lists and installs
 * the handler, the destructor puts the previous one back, and the queries take the same lock.
 */
#include "support/log_capture.h"

#include <mutex>

namespace ostrel::test {

namespace {
std::mutex g_log_mutex;
QStringList g_messages;
QList<QtMsgType> g_levels;
QtMessageHandler g_prev = nullptr;

void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_messages.append(msg);
    g_levels.append(type);
  }
  // The lock is released by now, so the mutex is not held while the earlier handler runs.
  if (g_prev && type != QtDebugMsg && type != QtInfoMsg) g_prev(type, ctx, msg);
}
}  // namespace

LogCapture::LogCapture() {
  clear();
  g_prev = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture() { qInstallMessageHandler(g_prev); }

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_messages.clear();
  g_levels.clear();
}

QStringList LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_messages;
}

std::optional<QtMsgType> LogCapture::level_of(const QString& text) const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  // Both lists grow together under the lock, so one index fits both.
  for (int i = 0; i < g_messages.size(); ++i) {
    if (g_messages[i].contains(text)) return g_levels[i];
  }
  return std::nullopt;
}

bool LogCapture::contains(const QString& text) const {
  for (const QString& m : messages()) {
    if (m.contains(text)) return true;
  }
  return false;
}

bool LogCapture::starts_with(const QString& prefix) const {
  for (const QString& m : messages()) {
    if (m.startsWith(prefix)) return true;
  }
  return false;
}

}  // namespace ostrel::test
