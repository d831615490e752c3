#include "device_icons/deck_drive.h"

#include <QDir>

#include <windows.h>
#include <winioctl.h>

namespace ostrel {

namespace {

class WindowsDeckDrive : public DeckDriveAccess {
 public:
  std::optional<QString> find() override {
    const DWORD mask = GetLogicalDrives();
    for (int bit = 0; bit < 26; ++bit) {
      if (!(mask & (1u << bit))) continue;
      const QString root = QStringLiteral("%1:\\").arg(QChar('A' + bit));
      const std::wstring wroot = root.toStdWString();
      if (GetDriveTypeW(wroot.c_str()) != DRIVE_REMOVABLE) continue;
      wchar_t label[261] = {0};
      if (!GetVolumeInformationW(wroot.c_str(), label, 261, nullptr, nullptr, nullptr, nullptr, 0)) continue;
      // The label alone identifies the deck: a stick that merely holds an `icons` folder is
      // the user's own.
      if (_is_deck_label(QString::fromWCharArray(label))) return root;
    }
    return std::nullopt;
  }

  bool eject(const QString& root) override {
    if (root.isEmpty()) return false;
    // Only the deck's own volume, looked up again now: the letter may have been reused.
    const std::optional<QString> deck = find();
    if (!deck || deck->left(1).compare(root.left(1), Qt::CaseInsensitive) != 0) return false;
    const std::wstring volume = QStringLiteral("\\\\.\\%1:").arg(root.at(0)).toStdWString();
    HANDLE h = CreateFileW(volume.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD bytes = 0;
    DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &bytes, nullptr);
    const BOOL ok = DeviceIoControl(h, IOCTL_STORAGE_EJECT_MEDIA, nullptr, 0, nullptr, 0, &bytes, nullptr);
    CloseHandle(h);
    return ok != FALSE;
  }
};

}  // namespace

std::shared_ptr<DeckDriveAccess> _platform_deck_drive_access() { return std::make_shared<WindowsDeckDrive>(); }

}  // namespace ostrel
