#pragma once
// A file the user picked (a firmware image, a picture for the deck) may lie on a slow or
// network disk, or be something that is read forever: it is read off the window's thread, and
// never more than one byte past what its use allows (that byte says the file is too large).
#include <QByteArray>
#include <QString>

namespace ostrel {

struct PickedFile {
  bool ok = false;    // opened and read
  QString error;      // why not (the file's own error text)
  QByteArray data;    // at most `limit` + 1 bytes
  qint64 size = 0;    // the whole file's size, as far as known
};

// Off the window's thread. Blocks for as long as the disk does.
PickedFile _read_picked_file(const QString& path, qint64 limit);

}  // namespace ostrel
