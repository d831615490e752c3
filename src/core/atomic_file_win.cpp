// Windows: the temporary file is created with CREATE_NEW under a random name (the system has
// no mkstemp), and MoveFileEx replaces the target; a plain rename fails when it exists.
#include "core/atomic_file.h"
#include "core/held_files.h"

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

QString random_part() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString s;
  for (int i = 0; i < 6; ++i) s += QLatin1Char(kChars[QRandomGenerator::global()->bounded(62)]);
  return s;
}

}  // namespace

void _replace_file_atomically(const QString& path, const std::string& text) {
  _refuse_if_held(path);
  const QFileInfo target(path);
  const QDir dir(target.absolutePath());
  std::wstring tmp_path;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    tmp_path = QDir::toNativeSeparators(dir.filePath(target.fileName() + QLatin1Char('.') + random_part() +
                                                     QStringLiteral(".tmp")))
                   .toStdWString();
    file = CreateFileW(tmp_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create temporary file: " + error_text(GetLastError()));

  auto fail = [&](const std::string& what) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp_path.c_str());
    throw std::runtime_error(what + ": " + error_text(err));
  };

  size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 30));
    DWORD n = 0;
    if (!WriteFile(file, text.data() + done, chunk, &n, nullptr) || n == 0) {
      const DWORD err = GetLastError();
      CloseHandle(file);
      SetLastError(err);
      fail("write failed for " + path.toStdString());
    }
    done += n;
  }
  if (!CloseHandle(file)) fail("close failed for " + path.toStdString());
  const std::wstring target_path = QDir::toNativeSeparators(target.absoluteFilePath()).toStdWString();
  if (!MoveFileExW(tmp_path.c_str(), target_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    fail("rename failed for " + path.toStdString());
  }
}

}  // namespace ostrel
