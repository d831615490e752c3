// Windows: the temporary file is created with CREATE_NEW under a random name (the system has
// no mkstemp), and MoveFileEx replaces the target; a plain rename fails when it exists.
#include "core/atomic_file.h"

#include "core/windows_error_win.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <stdexcept>
#include <windows.h>

namespace ostrel {

namespace {

std::string error_text(DWORD err) { return _windows_error_text(err).toStdString(); }

// Sorts Windows error codes into the kinds that _write_failure_kind derives from errno; for Other,
// the user is shown the system's own text.
WriteFailureKind kind_of(DWORD err) {
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return WriteFailureKind::DiskFull;
    case ERROR_WRITE_PROTECT:
      return WriteFailureKind::ReadOnly;
    case ERROR_ACCESS_DENIED:
      return WriteFailureKind::Permission;
    default:
      return WriteFailureKind::Other;
  }
}

[[noreturn]] void fail(const QString& path, const std::string& what, DWORD err) {
  throw FileWriteError(path, kind_of(err), _windows_error_text(err), what + ": " + error_text(err));
}

// The length and alphabet must match the pattern in _sweep_stale_temporary_files, or leftovers
// would no longer be recognised.
QString random_part() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString s;
  for (int i = 0; i < 6; ++i) s += QLatin1Char(kChars[QRandomGenerator::global()->bounded(62)]);
  return s;
}

}  // namespace

void _replace_file_natively(const QString& path, const std::string& text) {
  const QFileInfo target(path);
  const QDir dir(target.absolutePath());
  std::wstring tmp_path;
  HANDLE file = INVALID_HANDLE_VALUE;
  // Only a name already taken is worth another try with new letters; any other error ends the loop
  // at once.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    tmp_path = QDir::toNativeSeparators(dir.filePath(target.fileName() + QLatin1String(kTemporaryMark) + random_part() +
                                                     QStringLiteral(".tmp")))
                   .toStdWString();
    file = CreateFileW(tmp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) fail(path, "cannot create temporary file", GetLastError());

  auto fail_removing = [&](const std::string& what) {
    // Read before DeleteFileW, which may set an error of its own.
    const DWORD err = GetLastError();
    DeleteFileW(tmp_path.c_str());
    fail(path, what, err);
  };

  size_t done = 0;
  while (done < text.size()) {
    // WriteFile takes a 32-bit length, so large content goes out in pieces of at most 1 GiB: 2.5
    // GiB takes at least three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD n = 0;
    // A write that reports success but moves no bytes counts as a failure, since the loop would
    // otherwise never end.
    if (!WriteFile(file, text.data() + done, chunk, &n, nullptr) || n == 0) {
      // The handle was opened without sharing, so it has to be closed before the file can be
      // deleted. The error is kept across CloseHandle and put back because fail_removing takes it
      // from GetLastError.
      const DWORD err = GetLastError();
      CloseHandle(file);
      SetLastError(err);
      fail_removing("write failed for " + path.toStdString());
    }
    done += n;
  }
  // Closing comes before the move for the same reason: our own open handle would block the rename.
  if (!CloseHandle(file)) fail_removing("close failed for " + path.toStdString());
  const std::wstring target_path = QDir::toNativeSeparators(target.absoluteFilePath()).toStdWString();
  if (!MoveFileExW(tmp_path.c_str(), target_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fail_removing("rename failed for " + path.toStdString());
  }
}

}  // namespace ostrel
