/*
 * Lists processes by walking the numbered directories of /proc and handing each one's comm and
 * cmdline to _linux_process_name. The window and audio questions have fixed answers here, so
 * conditions on them read false before negation.
 */
#include "macros/service_steps/condition_evaluator.h"
#include "macros/service_steps/condition_platform.h"

#include <QDir>
#include <QFile>

namespace ostrel::condition_platform {

namespace {
QByteArray read_small(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return QByteArray();
  // The bounded read may cut a long command line, which is harmless as long as its first argument
  // fits.
  return f.read(8192);
}
}  // namespace

std::vector<QString> process_names() {
  std::vector<QString> names;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries) {
    bool numeric = false;
    // Only process directories have numeric names; others, such as "sys", are passed over.
    e.toLongLong(&numeric);
    if (!numeric) continue;
    const QString base = QStringLiteral("/proc/") + e;
    const QByteArray comm = read_small(base + QStringLiteral("/comm"));
    // A process that ended between the listing and the read has no comm any more.
    if (comm.isEmpty()) continue;
    names.push_back(_linux_process_name(comm, read_small(base + QStringLiteral("/cmdline"))));
  }
  return names;
}

std::optional<QString> foreground_window_title() { return std::nullopt; }
bool master_muted() { return false; }
bool mic_muted() { return false; }
bool audio_playing() { return false; }

}  // namespace ostrel::condition_platform
