#pragma once
// A cover with many colours, as the feed benchmarks decode, pack and quantise.
#include <QColor>
#include <QImage>
#include <QPainter>

inline QImage cover(int side) {
  QImage img(side, side, QImage::Format_RGB32);
  QPainter p(&img);
  for (int y = 0; y < side; y += 8)
    for (int x = 0; x < side; x += 8) p.fillRect(x, y, 8, 8, QColor::fromHsv((x + y) % 360, 200, 50 + (x * y) % 200));
  return img;
}
