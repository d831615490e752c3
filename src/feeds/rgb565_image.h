#pragma once
// Rgb565Image: the deck's raw pixels. 16 bits a pixel, little-endian (low byte first), rows
// top to bottom, each left to right, no header and no row padding: exactly width x height x 2
// bytes. A value is (R & 0xF8) << 8 | (G & 0xFC) << 3 | B >> 3 from plain 8-bit RGB (alpha
// dropped, palettes expanded), truncated: no rounding, no dithering.
//
// Every conversion here gives nothing on any failure and may run on any thread. Pictures
// from outside are measured before they are decoded: a small file that claims a huge canvas
// must not make the decoder allocate it.
#include "core/picture_decoder.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>

namespace ostrel {

inline std::uint16_t _rgb565_value(int r, int g, int b) {
  return static_cast<std::uint16_t>(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | ((b & 0xFF) >> 3));
}

// The image's pixels as they are (no resizing). Empty for a null image.
QByteArray _pack_rgb565(const QImage& image);

// The image as plain RGB, resized to exactly w x h (aspect not kept) when its size differs,
// then packed. Nothing for a null image or a size below 1.
std::optional<QByteArray> _image_to_rgb565(const QImage& image, int w, int h);

// Encoded picture bytes (PNG, JPEG and the like) or a picture file, through the shared
// decoder (core/picture_decoder.h): null when it cannot be decoded or exceeds kMaxImagePixels.
// With a valid `fill`, a larger picture is decoded only as large as it must be to cover
// `fill` (aspect kept): what follows copies it at 3 and 4 bytes a pixel to fit it to the
// screen, and a 25-megapixel picture copied so takes well above what its decode may.
// `what` names the picture in the log when it is refused.
QImage _decode_image_bytes(const QByteArray& data, const QString& what = QString(), const QSize& fill = QSize());
QImage _decode_image_file(const QString& path, const QSize& fill = QSize());

// Any image source: nothing, a decoded image, encoded bytes, or text that is a web address
// (its first four characters "http" in any case; fetched through the shared session, 5 s,
// status 200) or the path of an existing file.
using ImageSource = std::variant<std::monostate, QImage, QByteArray, QString>;

// Does this text source name a web address (and so mean a download)?
bool _wimg_source_is_address(const QString& text);

// A w x h Rgb565Image of the source, stretched when its size differs. Blocks for a
// download. `keep_going` (when set) is asked during a download; false gives up.
std::optional<QByteArray> _wimg_source_to_rgb565(const ImageSource& source, int w, int h,
                                                 const std::function<bool()>& keep_going = {});

// The image as plain RGB, resized to exactly w x h with bicubic filtering (Keys' cubic,
// a = -0.5; when shrinking, the kernel widens by the reduction so every source pixel counts).
// Null for a null image or a size below 1.
QImage _resize_bicubic(const QImage& image, int w, int h);

// How a W x H capture goes into an nw x nh box: resized to rw x rh, then the out_w x out_h
// box at (left, top) is kept. Aspect-fill covers the box and cuts the centre (small
// captures are enlarged); aspect-fit fits inside it, never enlarges and adds no padding.
struct ShotGeometry {
  int rw = 0, rh = 0;
  int left = 0, top = 0;
  int out_w = 0, out_h = 0;
};
ShotGeometry _shot_geometry(int W, int H, int nw, int nh, bool fill);

struct ShotPixels {
  QByteArray bytes;  // Rgb565Image
  int width = 0;
  int height = 0;
};
// A captured desktop image for the deck's screenshot preview; nothing for a null image or
// an empty box.
std::optional<ShotPixels> _shot_to_rgb565(const QImage& image, int nw, int nh, bool fill);

}  // namespace ostrel
