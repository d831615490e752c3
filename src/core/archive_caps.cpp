/*
 * Walks the declared members once and returns a worded refusal for the first cap broken, reading
 * names and sizes only through the two callbacks.
 */
#include "core/archive_caps.h"

#include <QSet>

#include <algorithm>

namespace ostrel {

std::optional<QString> _archive_caps_refusal(qint64 members, const std::function<QByteArray(qint64)>& name,
                                             const std::function<quint64(qint64)>& declared_size, const QString& what) {
  if (members > kArchiveMembersMax) return QStringLiteral("%1 holds more than %2 files").arg(what).arg(kArchiveMembersMax);
  QSet<QByteArray> folders;
  quint64 total = 0;
  for (qint64 i = 0; i < members; ++i) {
    QByteArray n = name(i);
    if (n.size() > kArchiveNameBytesMax)
      return QStringLiteral("%1 holds a name longer than %2 bytes").arg(what).arg(kArchiveNameBytesMax);
    n.replace('\\', '/');
    // Every folder above the member, and the member itself when it names a folder.
    int depth = 0;
    for (int at = n.indexOf('/'); at >= 0; at = n.indexOf('/', at + 1)) {
      // A leading or doubled slash adds no folder: "/a//b" counts one, "/a", while "a/b/c.txt"
      // counts "a" and "a/b".
      if (at == 0 || n.at(at - 1) == '/') continue;
      if (++depth > kArchiveDepthMax)
        return QStringLiteral("%1 holds a path deeper than %2 folders").arg(what).arg(kArchiveDepthMax);
      folders.insert(n.left(at));
      if (folders.size() > kArchiveFoldersMax)
        return QStringLiteral("%1 makes more than %2 folders").arg(what).arg(kArchiveFoldersMax);
    }
    // Each size is cut to the cap plus one, still enough to be refused, so a huge declared size
    // cannot wrap the sum back below the cap.
    total += std::min<quint64>(declared_size(i), static_cast<quint64>(kArchiveUnpackedMax) + 1);
    if (total > static_cast<quint64>(kArchiveUnpackedMax)) return QStringLiteral("%1 unpacks to more than 64 MB").arg(what);
  }
  return std::nullopt;
}

}  // namespace ostrel
