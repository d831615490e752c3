#include "core/platform_utils.h"

#include "core/child_process.h"

#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QUrl>

namespace ostrel::platform_utils {

namespace {

// An opener that ends with an error this soon after its start found nothing to open with; a
// file manager or browser run in the foreground ends much later, when the user closes it.
constexpr qint64 kOpenerVerdictMs = 10000;

void open_with_desktop(const QString& target, const OpenFailed& failed) {
#if defined(Q_OS_WIN)
  const QUrl url = QUrl::fromUserInput(target);
  if (!QDesktopServices::openUrl(url) && failed) failed(QStringLiteral("Windows found no program to open it"));
#else
#if defined(Q_OS_MACOS)
  const QString opener = QStringLiteral("open");
#else
  const QString opener = QStringLiteral("xdg-open");
#endif
  QElapsedTimer started;
  started.start();
  QString error;
  const qint64 pid = _spawn_detached_watched(opener, {target}, ChildOutput::Discard, &error, [failed, opener, started](int status) {
    // Ended by a signal (128 and up) is someone closing it, not an opener that found nothing.
    if (status > 0 && status < 128 && started.elapsed() < kOpenerVerdictMs && failed)
      failed(QStringLiteral("%1 ended with status %2").arg(opener).arg(status));
  });
  if (pid < 0 && failed) failed(error);
#endif
}

}  // namespace

void open_folder(const QString& path, OpenFailed failed) {
  QFileInfo info(path);
  QString abs = info.canonicalFilePath();
  if (abs.isEmpty()) abs = info.absoluteFilePath();
  open_with_desktop(abs, failed);
}

void open_address(const QString& url, OpenFailed failed) { open_with_desktop(url, failed); }

QString get_config_dir(const QString& app_name) {
#if defined(Q_OS_WIN)
  QString base = QString::fromLocal8Bit(qgetenv("APPDATA"));
  if (base.isEmpty()) base = QDir::homePath();
  return QDir(base).filePath(app_name);
#elif defined(Q_OS_MACOS)
  return QDir::homePath() + QStringLiteral("/Library/Application Support/") + app_name;
#else
  return QDir::homePath() + QStringLiteral("/.config/") + app_name;
#endif
}

}  // namespace ostrel::platform_utils
