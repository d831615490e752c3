#include "core/picture_decoder.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QSet>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ostrel {

namespace {

std::atomic<int> g_refused{0};

// A grid refreshed again and again shows the same refused picture each time: it is logged
// once. The set is bounded; past its size every refusal is logged again.
bool first_refusal_of(const QString& key) {
  static std::mutex m;
  static QSet<QString> seen;
  std::lock_guard<std::mutex> lock(m);
  if (seen.contains(key)) return false;
  if (seen.size() < 512) seen.insert(key);
  return true;
}

QImage read_capped(QImageReader& reader, const QSize& box, const QString& what) {
  reader.setDecideFormatFromContent(true);
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.isEmpty()) return QImage();
  if (static_cast<qint64>(declared.width()) * declared.height() > kMaxImagePixels) {
    ++g_refused;
    if (first_refusal_of(what))
      qWarning("[Picture] %s not shown: it declares %d x %d pixels, more than the %lld-megapixel limit",
               qPrintable(what), declared.width(), declared.height(), kMaxImagePixels / 1'000'000);
    return QImage();
  }
  const QSize target = _picture_decode_size(declared, box);
  if (target != declared) reader.setScaledSize(target);
  QImage img;
  if (!reader.read(&img)) return QImage();
  return img;
}

}  // namespace

QSize _picture_decode_size(const QSize& declared, const QSize& box) {
  if (!box.isValid() || box.isEmpty() || !declared.isValid() || declared.isEmpty()) return declared;
  if (declared.width() <= box.width() && declared.height() <= box.height()) return declared;
  const QSize fitted = declared.scaled(box, Qt::KeepAspectRatio);
  return QSize(std::max(1, fitted.width()), std::max(1, fitted.height()));
}

QImage _decode_picture_file(const QString& path, const QSize& box) {
  if (path.isEmpty() || !QFileInfo(path).isFile()) return QImage();
  QImageReader reader(path);
  return read_capped(reader, box, path);
}

QImage _decode_picture_bytes(const QByteArray& data, const QSize& box, const QString& what) {
  if (data.isEmpty()) return QImage();
  QByteArray copy = data;  // QBuffer wants a non-const array; the copy shares the bytes
  QBuffer buf(&copy);
  if (!buf.open(QIODevice::ReadOnly)) return QImage();
  QImageReader reader(&buf);
  return read_capped(reader, box, what.isEmpty() ? QStringLiteral("a picture") : what);
}

int _pictures_refused() { return g_refused.load(); }

}  // namespace ostrel
