#include "macro_fakes.h"

#include <QtGlobal>

namespace ostrel::test {

namespace {
std::mutex g_log_mutex;
QStringList g_messages;
QtMessageHandler g_prev = nullptr;

void capture(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_messages.append(msg);
  }
  if (g_prev && type != QtDebugMsg && type != QtInfoMsg) g_prev(type, ctx, msg);
}
}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_messages.clear();
  g_prev = qInstallMessageHandler(capture);
}

LogCapture::~LogCapture() { qInstallMessageHandler(g_prev); }

QStringList LogCapture::messages() const {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  return g_messages;
}

bool LogCapture::contains(const QString& text) const {
  for (const QString& m : messages()) {
    if (m.contains(text)) return true;
  }
  return false;
}

}  // namespace ostrel::test
