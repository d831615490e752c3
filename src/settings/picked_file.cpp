/*
 * Reads in a single call and hands back either bytes with a size or an error text with the data
 * cleared, never a partial result.
 */
#include "settings/picked_file.h"

#include <QFile>

#include <algorithm>

namespace ostrel {

PickedFile _read_picked_file(const QString& path, qint64 limit) {
  PickedFile out;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    out.error = f.errorString();
    return out;
  }
  out.data = f.read(limit + 1);
  if (f.error() != QFileDevice::NoError) {
    out.error = f.errorString();
    out.data.clear();
    return out;
  }
  // A sequential source may report size 0, so bytes read set the floor.
  out.size = std::max<qint64>(f.size(), out.data.size());
  out.ok = true;
  return out;
}

}  // namespace ostrel
