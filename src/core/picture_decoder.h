#pragma once
// The one decoder of pictures from outside: files the user picks or drops, icon packs,
// downloads, favicons, catalog pictures, covers, the deck's drive. A small file can claim a
// canvas that would take gigabytes to decode, so the declared size is read from the header
// first and a picture above the pixel cap is refused without decoding it. Where the picture is
// shown small (an icon, a card) it is decoded scaled down to the box it is shown in, so no
// full-size copy is kept. A refused picture is simply no picture (the caller shows it as
// missing); the refusal is written to the log, once per picture. Any thread.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

namespace ostrel {

// Largest canvas decoded from outside data (25 megapixels: 5000 x 5000).
inline constexpr qint64 kMaxImagePixels = 25'000'000;

// The size a declared `declared` picture is decoded at to be shown in `box`: itself when it
// fits (or `box` is not valid), else the largest size inside `box` with its aspect kept, each
// side at least 1 pixel.
QSize _picture_decode_size(const QSize& declared, const QSize& box);

// A picture file, decoded (scaled to fit `box` when it is larger). Null when the path is not
// a regular file (a pipe or a device could keep the reader waiting), when the picture cannot
// be decoded, or when its declared size is unknown or above kMaxImagePixels.
QImage _decode_picture_file(const QString& path, const QSize& box = QSize());

// Encoded picture bytes (PNG, JPEG and the like), the same way. `what` names the picture in
// the log ("the favicon of example.com").
QImage _decode_picture_bytes(const QByteArray& data, const QSize& box = QSize(), const QString& what = QString());

// How many pictures were refused for their declared size since start (tests).
int _pictures_refused();

}  // namespace ostrel
