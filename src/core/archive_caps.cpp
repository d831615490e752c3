#include "core/archive_caps.h"

#include <algorithm>

namespace ostrel {

std::optional<QString> _archive_caps_refusal(qint64 members, const std::function<quint64(qint64)>& declared_size,
                                             const QString& what) {
  if (members > kArchiveMembersMax) return QStringLiteral("%1 holds more than %2 files").arg(what).arg(kArchiveMembersMax);
  quint64 total = 0;
  for (qint64 i = 0; i < members; ++i) {
    total += std::min<quint64>(declared_size(i), static_cast<quint64>(kArchiveUnpackedMax) + 1);
    if (total > static_cast<quint64>(kArchiveUnpackedMax)) return QStringLiteral("%1 unpacks to more than 64 MB").arg(what);
  }
  return std::nullopt;
}

}  // namespace ostrel
