#include "core/atomic_file.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace {

[[noreturn]] void fail(const QString& path, const std::string& what, int err) {
  throw FileWriteError(path, _write_failure_kind(err), QString::fromLocal8Bit(std::strerror(err)),
                       what + " " + path.toStdString() + ": " + std::strerror(err));
}

// The file a write lands in: `path` itself, or the file its chain of symbolic links names (a
// link that points nowhere yet names the file to create). Replacing the link itself would cut
// it: a store kept elsewhere (a dotfiles folder) would stop getting the changes.
QByteArray write_target(const QString& path) {
  QByteArray p = QFile::encodeName(path);
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.constData(), buf, sizeof buf);
    if (n < 0) fail(path, "cannot read the link", errno);
    if (static_cast<size_t>(n) >= sizeof buf) fail(path, "cannot read the link", ENAMETOOLONG);
    QByteArray next(buf, static_cast<int>(n));
    if (!next.startsWith('/')) {
      const int slash = p.lastIndexOf('/');
      next = (slash >= 0 ? p.left(slash + 1) : QByteArray()) + next;
    }
    p = next;
  }
  fail(path, "cannot follow the link", ELOOP);
}

QByteArray folder_of(const QByteArray& file) {
  const int slash = file.lastIndexOf('/');
  if (slash < 0) return QByteArray(".");
  if (slash == 0) return QByteArray("/");
  return file.left(slash);
}

}  // namespace

void _replace_file_natively(const QString& path, const std::string& text) {
  const QByteArray target = write_target(path);
  struct stat existing {};
  const bool exists = ::stat(target.constData(), &existing) == 0 && S_ISREG(existing.st_mode);

  // A new file is created with 0666 and the kernel applies the user's umask (and the folder's
  // default ACL), as for any file the user makes; mkstemp's 0600 would keep it from the
  // user's group and from a later run under another account.
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const int slash = target.lastIndexOf('/');
  const QByteArray base = folder_of(target) + '/' + target.mid(slash + 1);
  QByteArray tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    QByteArray part(6, 'x');
    for (char& c : part) c = kChars[QRandomGenerator::global()->bounded(62)];
    tmp = base + kTemporaryMark + part + ".tmp";
    fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail(path, "cannot create a temporary file for", errno);

  auto fail_removing = [&](const std::string& what, int err) {
    ::unlink(tmp.constData());
    fail(path, what, err);
  };

  if (exists) {
    // The file keeps what the user (or a run under sudo, for the user) gave it. The owner
    // first: a change of owner clears the set-id bits the mode then restores. Either may be
    // refused (another owner than the process's own): the file is written all the same.
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      (void)::fchown(fd, existing.st_uid, existing.st_gid);
    }
    (void)::fchmod(fd, existing.st_mode & 07777);
  }

  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      fail_removing("write failed for", err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) fail_removing("close failed for", errno);
  if (::rename(tmp.constData(), target.constData()) != 0) fail_removing("rename failed for", errno);
}

}  // namespace ostrel
