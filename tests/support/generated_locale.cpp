/*
 * Switches this process to a named C locale. The constructor compiles it with localedef unless the
 * build folder already holds it, points LOCPATH there and calls setlocale; a step that fails sets
 * _error and leaves _set false, so the destructor switches the locale back only if it was changed.
 */
#include "support/generated_locale.h"

#include "support/test_env.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <clocale>
#include <cstdlib>

namespace ostrel::test {

GeneratedLocale::GeneratedLocale(const QString& name) {
  const char* now = std::setlocale(LC_ALL, nullptr);
  // Copied at once, because a later setlocale() call may overwrite the string this one returned.
  _previous = now ? now : "C";
  const QString root = QDir(build_dir()).filePath(QStringLiteral("locales"));
  const QString compiled = QDir(root).filePath(name);
  if (!QFileInfo(QDir(compiled).filePath(QStringLiteral("LC_NUMERIC"))).isFile()) {
    const QString localedef = find_tool(QStringLiteral("localedef"));
    if (localedef.isEmpty()) {
      _error = QStringLiteral("missing tool: localedef");
      return;
    }
    QDir().mkpath(root);
    // Compiled beside its final place and renamed in, so parallel tests never read half of it.
    const QString part = compiled + QStringLiteral(".part-%1").arg(QCoreApplication::applicationPid());
    QProcess p;
    // The name is split at the dot: de_DE.UTF-8 becomes -i de_DE and -f UTF-8.
    p.start(localedef, {QStringLiteral("-i"), name.section(QLatin1Char('.'), 0, 0), QStringLiteral("-f"),
                        name.section(QLatin1Char('.'), 1), part});
    // localedef exits 1 on warnings with the locale still written.
    if (!p.waitForFinished(60000)) {
      p.kill();
      p.waitForFinished(5000);
    }
    if (p.state() != QProcess::NotRunning || !QFileInfo(QDir(part).filePath(QStringLiteral("LC_NUMERIC"))).isFile()) {
      _error = QStringLiteral("localedef could not compile %1: %2").arg(name, QString::fromLocal8Bit(p.readAllStandardError()));
      QDir(part).removeRecursively();
      return;
    }
    if (!QDir().rename(part, compiled)) QDir(part).removeRecursively();  // another test was first
  }
  // Set first, because the setlocale() call below reads it to find the compiled folder.
  qputenv("LOCPATH", QFile::encodeName(root));
  if (!std::setlocale(LC_ALL, name.toLocal8Bit().constData())) {
    _error = QStringLiteral("setlocale refused %1").arg(name);
    return;
  }
  _set = true;
}

GeneratedLocale::~GeneratedLocale() {
  if (_set) std::setlocale(LC_ALL, _previous.c_str());
  qunsetenv("LOCPATH");
}

}  // namespace ostrel::test
