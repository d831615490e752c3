#include "core/platform_utils.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QUrl>

#include <stdexcept>

namespace ostrel::platform_utils {

void open_folder(const QString& path) {
  QFileInfo info(path);
  QString abs = info.canonicalFilePath();
  if (abs.isEmpty()) abs = info.absoluteFilePath();
#if defined(Q_OS_WIN)
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(abs)))
    throw std::runtime_error("could not open " + abs.toStdString());
#else
#if defined(Q_OS_MACOS)
  const QString opener = QStringLiteral("open");
#else
  const QString opener = QStringLiteral("xdg-open");
#endif
  QProcess p;
  p.setProgram(opener);
  p.setArguments({abs});
  p.start();
  if (!p.waitForStarted(5000)) throw std::runtime_error(opener.toStdString() + " could not be started");
  p.waitForFinished(-1);
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    throw std::runtime_error(opener.toStdString() + " failed for " + abs.toStdString());
  }
#endif
}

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
