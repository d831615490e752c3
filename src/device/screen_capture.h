#pragma once
// Helpers of the screen-capture receive: the image from the device's RGB565 bytes and the
// file name the capture is saved under.
#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QString>
#include <functional>

namespace ostrel {

// A w x h image from 16-bit RGB565 little-endian pixels, rows top to bottom, w x 2 bytes a
// row. Null when the bytes are fewer than w x h x 2.
QImage _rgb565_to_image(const QByteArray& bytes, int w, int h);

// "ostrel_<YYYYmmdd_HHMMSS>.png" in `dir`, or "ostrel_<time>_<n>.png" (n = 1, 2, ...) when
// that exists; `now` is read again for each try.
QString _screenshot_file_path(const QString& dir,
                              const std::function<QDateTime()>& now = &QDateTime::currentDateTime);

}  // namespace ostrel
