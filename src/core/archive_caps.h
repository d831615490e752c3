#pragma once
// What one downloaded archive (a plugin package, an icon pack) may unpack to: a small archive
// must not fill the disk or the folder, in bytes, in files, or in the folders its names make
// (ten thousand members each under a chain of a thousand folders would make millions of
// them). Checked on what the archive declares, before anything is written.
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace ostrel {

inline constexpr qint64 kArchiveUnpackedMax = 64LL * 1024 * 1024;
inline constexpr int kArchiveMembersMax = 10000;
// The distinct folders the members' names make, together.
inline constexpr int kArchiveFoldersMax = 10000;
// Folders above one member, and the bytes of its name.
inline constexpr int kArchiveDepthMax = 32;
inline constexpr int kArchiveNameBytesMax = 1024;

// Why an archive of `members` members, member i named `name(i)` (either "/" or "\\" parts
// a folder) and declaring `declared_size(i)` bytes, is refused, worded with `what`
// ("package", "the pack"); nothing when it is within the caps.
std::optional<QString> _archive_caps_refusal(qint64 members, const std::function<QByteArray(qint64)>& name,
                                             const std::function<quint64(qint64)>& declared_size, const QString& what);

}  // namespace ostrel
