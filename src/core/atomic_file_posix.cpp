#include "core/atomic_file.h"
#include "core/held_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace ostrel {

void _replace_file_atomically(const QString& path, const std::string& text) {
  _refuse_if_held(path);
  const QFileInfo target(path);
  QByteArray tmpl = QFile::encodeName(QDir(target.absolutePath()).filePath(target.fileName() + QStringLiteral(".XXXXXX.tmp")));
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) throw std::runtime_error(std::string("cannot create temporary file: ") + std::strerror(errno));
  const std::string tmp_path(tmpl.constData());

  auto fail = [&](const std::string& what) {
    const int err = errno;
    ::unlink(tmp_path.c_str());
    throw std::runtime_error(what + ": " + std::strerror(err));
  };

  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("write failed for " + path.toStdString());
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail("close failed for " + path.toStdString());
  if (::rename(tmp_path.c_str(), QFile::encodeName(path).constData()) != 0) {
    fail("rename failed for " + path.toStdString());
  }
}

}  // namespace ostrel
