#pragma once
// The one decoder of pictures from outside: files the user picks or drops, icon packs,
// downloads, favicons, catalog pictures, covers, the deck's drive, widget pictures.
//
// Only the plain raster formats these pictures come in are taken (PNG, JPEG, GIF, BMP, WebP),
// told from the first bytes of the content, never from the name, and each is handed to its
// own reader only: a file called icon.png that holds an SVG drawing, a gzip stream, an icon
// container (ICO, CUR, ICNS), a TIFF or anything else is refused without being parsed.
// Drawings and containers are where a small file hides a huge decode (a compressed stream
// that inflates to gigabytes, a directory that declares 256 x 256 over an embedded
// 40000 x 40000 picture) or names another file to open (a pipe that never answers); the
// program's own drawings are its resources and never pass here.
//
// Before anything is decoded, the picture's own header is read here (PNG IHDR with its bit
// depth and colour type, JPEG frame and first scan, GIF screen and every frame, BMP and WebP
// headers) and the bytes the decode would take are counted: pixels times the depth the reader
// decodes to (16-bit PNGs are decoded at 8 bytes a pixel, whatever size is asked for), the
// coefficient buffers of a progressive JPEG, the canvas a GIF or an animated WebP composes
// its frames on, the buffer a lossless WebP is decoded into and the tables of every group of
// prefix codes it names (webp_codes.h). A picture above the pixel cap or the byte cap is
// refused. Where the picture is shown small it is decoded scaled down to the box it is shown
// in. The reader is handed the picture's pixels alone, from the picture's own bytes: text,
// comments, profiles, repeated chunks and the like (which it would keep whole, however much
// they inflate to, or warn about one by one) are left out of what it reads. The work of the
// decode is held to what the pixels need (picture_work.h): a GIF frame's codes and a JPEG's
// scans are counted before the reader starts, a PNG's inflated rows as it reads them, and a
// decode still running past its processor time is stopped by the input it reads. Every
// decode, the file's bytes included, first takes what it will need from the process's decode
// budget (decode_budget.h): off the window's thread it waits its turn, on it it never waits;
// it then runs on one of the decoder's two threads (decode_lanes.h). A library's warnings
// about the picture are written to the log once each, with a count. A refused picture, or one
// that cannot be decoded, is simply no picture (the caller shows it as missing); the refusal
// is written to the log, once per picture. Any thread; nothing here opens a file a picture
// names.
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>

namespace ostrel {

// Largest canvas decoded from outside data (25 megapixels: 5000 x 5000).
inline constexpr qint64 kMaxImagePixels = 25'000'000;
// Most memory one decode may take (the decoded canvas and the reader's own buffers): 64 MiB,
// a 4096 x 4096 picture with alpha, a 25-megapixel grey one.
inline constexpr qint64 kMaxDecodeBytes = 64ll * 1024 * 1024;
// Largest picture file read (it is read whole before its header is judged).
inline constexpr qint64 kMaxPictureFileBytes = 32ll * 1024 * 1024;

// What the header of encoded picture bytes tells before anything is decoded.
struct PictureFacts {
  QByteArray format;        // the reader that decodes it: "png", "jpeg", "gif", "bmp", "webp"; empty when refused
  QSize size;               // the picture's size as its header declares it
  qint64 decode_bytes = 0;  // what decoding it at full size would take
  QString refusal;          // why it is refused (empty when it may be decoded)
  int per_pixel = 0;        // bytes a pixel of the canvas takes in the reader
  qint64 held = 0;          // what the reader keeps beside the canvas (a JPEG's coefficients)
  bool interlaced = false;  // a PNG whose rows come in seven passes
  int bits_per_pixel = 0;   // a PNG's coded bits a pixel
};
PictureFacts _inspect_picture(const QByteArray& data);

// The size a declared `declared` picture is decoded at to be shown in `box`: itself when it
// fits (or `box` is not valid), else the largest size inside `box` with its aspect kept, each
// side at least 1 pixel.
QSize _picture_decode_size(const QSize& declared, const QSize& box);

// How a picture larger than its box is decoded: to fit inside it, or to cover it (each side at
// least the box's, for a caller that crops or stretches it to the box afterwards).
enum class PictureBox { Fit, Fill };

// A picture file, decoded (scaled to fit `box` when it is larger). Null when the path is not
// a regular file (a pipe or a device could keep the reader waiting: it is never waited on),
// is larger than kMaxPictureFileBytes, or holds no picture that may be decoded (above).
QImage _decode_picture_file(const QString& path, const QSize& box = QSize(), PictureBox how = PictureBox::Fit);

// Encoded picture bytes, the same way. `what` names the picture in the log ("the favicon of
// example.com"). A decode cancelled while it waits or runs (its asker gone, its thread told to
// end, quit) is no picture either, and is not logged.
QImage _decode_picture_bytes(const QByteArray& data, const QSize& box = QSize(), const QString& what = QString(),
                            PictureBox how = PictureBox::Fit);

// The bytes of `path` if it is a regular file of at most `max_bytes`, read without waiting:
// opened so that a name swapped for a pipe or a device after any check made before does not
// hold the reader, and judged by what was opened. Otherwise nothing, with the reason in `why`
// ("" when the file is simply not there or cannot be read).
std::optional<QByteArray> _read_regular_file(const QString& path, qint64 max_bytes, QString* why = nullptr);

// How many pictures were refused (for their size, their format or their file) since start,
// and how many were asked for on the window's thread (tests).
int _pictures_refused();
int _pictures_decoded_on_window_thread();

}  // namespace ostrel
