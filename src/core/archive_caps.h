#pragma once
// What one downloaded archive (a plugin package, an icon pack) may unpack to: a small archive
// must not fill the disk or the folder. Checked on what the archive declares, before anything
// is written.
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace ostrel {

inline constexpr qint64 kArchiveUnpackedMax = 64LL * 1024 * 1024;
inline constexpr int kArchiveMembersMax = 10000;

// Why an archive of `members` members, member i declaring `declared_size(i)` bytes, is
// refused, worded with `what` ("package", "the pack"); nothing when it is within the caps.
std::optional<QString> _archive_caps_refusal(qint64 members, const std::function<quint64(qint64)>& declared_size,
                                             const QString& what);

}  // namespace ostrel
