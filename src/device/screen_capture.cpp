/*
 * Converts raw RGB565 bytes to a QImage and picks a file name not yet taken in a directory.
 */
#include "device/screen_capture.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QtEndian>

#include <cstring>

namespace ostrel {

QImage _rgb565_to_image(const QByteArray& bytes, int w, int h) {
  // The size is worked out in 64 bits so large dimensions do not overflow an int. 320 x 240 needs
  // 153600 bytes; surplus bytes are ignored.
  if (w <= 0 || h <= 0 || static_cast<qint64>(bytes.size()) < static_cast<qint64>(w) * h * 2) return QImage();
  QImage img(w, h, QImage::Format_RGB16);
  if (img.isNull()) return img;
  const auto* src = reinterpret_cast<const uchar*>(bytes.constData());
  for (int y = 0; y < h; ++y) {
    // QImage pads each line to a multiple of 4 bytes, so rows are copied one by one: at width 3 a
    // source row is 6 bytes but an image line is 8.
    auto* dst = reinterpret_cast<quint16*>(img.scanLine(y));
    const uchar* row = src + static_cast<qint64>(y) * w * 2;
    for (int x = 0; x < w; ++x) dst[x] = qFromLittleEndian<quint16>(row + 2 * x);
  }
  return img;
}

QString _screenshot_file_path(const QString& dir, const std::function<QDateTime()>& now) {
  const QDir d(dir);
  // Latin digits whatever the desktop's language, so the names sort and read alike everywhere.
  const auto stamp = [&now] { return QLocale::c().toString(now(), QStringLiteral("yyyyMMdd_HHmmss")); };
  QString path = d.filePath(QStringLiteral("ostrel_%1.png").arg(stamp()));
  for (int n = 1; QFileInfo::exists(path); ++n) path = d.filePath(QStringLiteral("ostrel_%1_%2.png").arg(stamp()).arg(n));
  return path;
}

}  // namespace ostrel
