#include "core/atomic_file.h"

#include "core/file_notices.h"
#include "core/held_files.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <cerrno>

namespace ostrel {

WriteFailureKind _write_failure_kind(int errno_value) {
  switch (errno_value) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return WriteFailureKind::DiskFull;
    case EROFS:
      return WriteFailureKind::ReadOnly;
    case EACCES:
    case EPERM:
      return WriteFailureKind::Permission;
    default:
      return WriteFailureKind::Other;
  }
}

QString _write_failure_reason(WriteFailureKind kind, const QString& detail) {
  switch (kind) {
    case WriteFailureKind::DiskFull:
      return QStringLiteral("the disk is full");
    case WriteFailureKind::ReadOnly:
      return QStringLiteral("the disk is read-only");
    case WriteFailureKind::Permission:
      return QStringLiteral("permission denied");
    case WriteFailureKind::Other:
      break;
  }
  return detail.isEmpty() ? QStringLiteral("the write failed") : detail;
}

QString FileWriteError::reason() const { return _write_failure_reason(_kind, _system_text); }

void _replace_file_atomically(const QString& path, const std::string& bytes) {
  // The window names a held file already; a refusal here is not a second failure.
  _refuse_if_held(path);
  try {
    _replace_file_natively(path, bytes);
  } catch (const FileWriteError& e) {
    _note_write_failure(path, e.reason());
    throw;
  }
  _note_write_success(path);
}

int _sweep_stale_temporary_files(const QString& dir) {
  // What the writes name their temporary files: the target's name (every file the program
  // writes this way is a JSON file), the mark, six letters or digits, ".tmp".
  static const QRegularExpression kTemporary(QStringLiteral("^.+\\.json") +
                                             QRegularExpression::escape(QLatin1String(kTemporaryMark)) +
                                             QStringLiteral("[A-Za-z0-9]{6}\\.tmp$"));
  int removed = 0;
  const QDir folder(dir);
  for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (!kTemporary.match(name).hasMatch()) continue;
    if (QFile::remove(folder.filePath(name))) ++removed;
  }
  return removed;
}

}  // namespace ostrel
