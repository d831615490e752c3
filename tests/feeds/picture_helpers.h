#pragma once
// Small helpers of the picture tests: encoding a test image and reading a packed pixel back.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace ostrel::test {

inline QByteArray png_of(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

// The 16-bit value of pixel (x, y) of packed w-wide Rgb565Image bytes.
inline int px(const QByteArray& b, int w, int x, int y) {
  const int i = (y * w + x) * 2;
  return static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
}

}  // namespace ostrel::test
