#include "plugins/guard_file_resolve.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ostrel::guard {

// Windows: paths are compared as written, made absolute from the working folder, with "/"
// between parts and in lower case; links, folder descriptors and open descriptors are not
// followed (an open descriptor counts as no file).
std::vector<std::string> split_path(const std::string& s) {
  std::vector<std::string> out;
  for (const QString& part : QString::fromStdString(s).split(QLatin1Char('/'), Qt::SkipEmptyParts)) out.push_back(part.toStdString());
  return out;
}

Resolved resolve(const PathArg& arg, bool) {
  Resolved r;
  if (arg.kind == PathArg::Kind::Fd) {
    r.ok = true;
    return r;
  }
  if (arg.kind != PathArg::Kind::Path || arg.path.empty() || (arg.fd >= 0 && !QDir::isAbsolutePath(QFile::decodeName(arg.path.c_str()))))
    return r;
  const QString path = QFile::decodeName(arg.path.c_str());
  r.relative = QDir::isRelativePath(path);
  r.name = r.target = QDir::cleanPath(QFileInfo(path).absoluteFilePath()).toLower().toStdString();
  r.ok = true;
  return r;
}

std::string link_text_at(const std::string&) { return std::string(); }

}  // namespace ostrel::guard
