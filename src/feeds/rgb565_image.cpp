/*
 * Turns pictures into the deck's 16-bit pixels by two paths. Widget pictures are resolved from an
 * image, bytes, an address or a file, stretched by Qt's smooth scaling and packed. Screenshots get
 * a geometry first, then a bicubic resize, an optional crop and the same packing. Both go through
 * plain 8-bit RGB, and a null image or empty result at one step is passed on as nothing by the
 * next.
 */
#include "feeds/rgb565_image.h"

#include "feeds/shared_http.h"

#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ostrel {

namespace {

QImage to_rgb(const QImage& image) {
  // The loops below step three bytes a pixel, so they depend on this exact format.
  return image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
}

// Smooth scaling gives a 32-bit image back; it is made RGB again for packing.
QImage resized(const QImage& rgb, int w, int h) {
  if (rgb.width() == w && rgb.height() == h) return rgb;
  return rgb.scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// Ties go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

// Keys' cubic convolution kernel, a = -0.5.
double cubic(double x) {
  constexpr double a = -0.5;
  // The kernel is symmetric, 1 at 0 and 0 at whole distances from 1 up. At 0.5 it gives 0.5625 and
  // at 1.5 it gives -0.0625; these negative weights can push results outside 0 to 255.
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
  if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
  return 0.0;
}

struct Taps {
  int first = 0;
  std::vector<float> w;
};

// For each output position: the first input index and the normalised weights. Shrinking
// widens the kernel by the reduction factor, so a large capture shrunk to the deck's preview
// is averaged rather than sampled (thin lines and text do not break up).
std::vector<Taps> cubic_taps(int in, int out) {
  const double scale = static_cast<double>(in) / out;
  const double widen = std::max(scale, 1.0);
  const double support = 2.0 * widen;
  std::vector<Taps> taps(out);
  for (int x = 0; x < out; ++x) {
    const double centre = (x + 0.5) * scale;
    // Shrinking 8 pixels to 4 gives a scale of 2 and a support of 4. Output 0 is centred at 1 and
    // would span -3 to 5, cut to inputs 0 to 4; output 2 is centred at 5 and takes inputs 1 to 7.
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(in, static_cast<int>(std::floor(centre + support + 0.5)));
    Taps& t = taps[x];
    t.first = lo;
    double sum = 0;
    for (int i = lo; i < hi; ++i) {
      const double v = cubic((i - centre + 0.5) / widen);
      t.w.push_back(static_cast<float>(v));
      sum += v;
    }
    // Dividing by the sum makes the weights add up to 1, also where the edge cut some off, so a
    // flat colour keeps its brightness up to the border.
    if (sum != 0)
      for (float& v : t.w) v = static_cast<float>(v / sum);
  }
  return taps;
}

// Clamped before the cast, because converting an out-of-range float to a byte is undefined.
uchar clamp_byte(float v) { return static_cast<uchar>(std::min(255.0f, std::max(0.0f, std::nearbyint(v)))); }

}  // namespace

QByteArray _pack_rgb565(const QImage& image) {
  if (image.isNull()) return QByteArray();
  const QImage rgb = to_rgb(image);
  const int w = rgb.width();
  const int h = rgb.height();
  // Left uninitialised because the loops write each byte exactly once.
  QByteArray out(w * h * 2, Qt::Uninitialized);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Row by row: a scan line is padded to 4 bytes, the deck's rows are not.
  for (int y = 0; y < h; ++y) {
    const uchar* src = rgb.constScanLine(y);
    for (int x = 0; x < w; ++x, src += 3) {
      // Pure red (255, 0, 0) becomes 0xF800 and is stored as 00 then F8.
      const std::uint16_t v = _rgb565_value(src[0], src[1], src[2]);
      *dst++ = static_cast<unsigned char>(v & 0xFF);
      *dst++ = static_cast<unsigned char>(v >> 8);
    }
  }
  return out;
}

std::optional<QByteArray> _image_to_rgb565(const QImage& image, int w, int h) {
  if (image.isNull() || w < 1 || h < 1) return std::nullopt;
  const QImage img = resized(to_rgb(image), w, h);
  if (img.isNull()) return std::nullopt;
  QByteArray out = _pack_rgb565(img);
  // Callers get exactly w x h x 2 bytes or nothing, never a short buffer.
  if (out.size() != w * h * 2) return std::nullopt;
  return out;
}

QImage _decode_image_bytes(const QByteArray& data, const QString& what, const QSize& fill) {
  return _decode_picture_bytes(data, fill, what, PictureBox::Fill);
}

QImage _decode_image_file(const QString& path, const QSize& fill) {
  return _decode_picture_file(path, fill, PictureBox::Fill);
}

bool _wimg_source_is_address(const QString& text) {
  return text.startsWith(QLatin1String("http"), Qt::CaseInsensitive);
}

std::optional<QByteArray> _wimg_source_to_rgb565(const ImageSource& source, int w, int h,
                                                 const std::function<bool()>& keep_going) {
  // Stays null for an empty source, empty text or a path that is no file; the final conversion
  // then returns nothing.
  QImage img;
  if (const auto* image = std::get_if<QImage>(&source)) {
    img = *image;
  } else if (const auto* bytes = std::get_if<QByteArray>(&source)) {
    img = _decode_image_bytes(*bytes, QStringLiteral("a widget picture"), QSize(w, h));
  } else if (const auto* text = std::get_if<QString>(&source)) {
    if (_wimg_source_is_address(*text)) {
      const std::optional<QByteArray> body = _fetch_image_body(*text, 5.0, keep_going);
      if (!body) return std::nullopt;
      // The size passed here only limits the decode; the exact stretch to w x h happens at the
      // end.
      img = _decode_image_bytes(*body, QStringLiteral("the widget picture at ") + *text, QSize(w, h));
    } else if (!text->isEmpty() && QFileInfo(*text).isFile()) {
      img = _decode_image_file(*text, QSize(w, h));
    }
  }
  return _image_to_rgb565(img, w, h);
}

QImage _resize_bicubic(const QImage& image, int w, int h) {
  if (image.isNull() || w < 1 || h < 1) return QImage();
  const QImage rgb = to_rgb(image);
  if (rgb.width() == w && rgb.height() == h) return rgb;
  const int W = rgb.width();
  const int H = rgb.height();
  // The filter is separable, so one table of weights per axis serves all rows and all columns. The
  // intermediate stays in float and unclamped, so overshoot from the first pass can still cancel
  // in the second.
  const std::vector<Taps> xs = cubic_taps(W, w);
  const std::vector<Taps> ys = cubic_taps(H, h);
  // Across first (H rows of w pixels), then down.
  std::vector<float> mid(static_cast<size_t>(H) * w * 3);
  for (int y = 0; y < H; ++y) {
    const uchar* src = rgb.constScanLine(y);
    float* dst = &mid[static_cast<size_t>(y) * w * 3];
    for (int x = 0; x < w; ++x) {
      const Taps& t = xs[x];
      float r = 0, g = 0, b = 0;
      const uchar* p = src + t.first * 3;
      for (float k : t.w) {
        r += k * p[0];
        g += k * p[1];
        b += k * p[2];
        p += 3;
      }
      dst[x * 3] = r;
      dst[x * 3 + 1] = g;
      dst[x * 3 + 2] = b;
    }
  }
  QImage out(w, h, QImage::Format_RGB888);
  if (out.isNull()) return out;
  const size_t row = static_cast<size_t>(w) * 3;
  std::vector<float> acc(row);
  for (int y = 0; y < h; ++y) {
    const Taps& t = ys[y];
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (size_t k = 0; k < t.w.size(); ++k) {
      const float wk = t.w[k];
      // Here the taps select whole rows of the intermediate, and each row adds to the output row
      // by its weight.
      const float* src = &mid[(t.first + k) * row];
      for (size_t i = 0; i < row; ++i) acc[i] += wk * src[i];
    }
    uchar* dst = out.scanLine(y);
    // The only rounding and clamping, after both passes.
    for (size_t i = 0; i < row; ++i) dst[i] = clamp_byte(acc[i]);
  }
  return out;
}

ShotGeometry _shot_geometry(int W, int H, int nw, int nh, bool fill) {
  ShotGeometry g;
  // The zero size returned here is what makes the screenshot conversion give nothing.
  if (W < 1 || H < 1 || nw < 1 || nh < 1) return g;
  if (fill) {
    // The larger ratio covers the box. A 1920 x 1080 capture in a 320 x 240 box scales by 0.222 to
    // 427 x 240, and the crop starts at left 53, top 0. The lower bounds below keep rounding from
    // leaving the resized image smaller than the box.
    const double scale = std::max(static_cast<double>(nw) / W, static_cast<double>(nh) / H);
    g.rw = std::max(nw, round_half_even(W * scale));
    g.rh = std::max(nh, round_half_even(H * scale));
    g.left = (g.rw - nw) / 2;
    g.top = (g.rh - nh) / 2;
    g.out_w = nw;
    g.out_h = nh;
  } else {
    // The smaller ratio fits inside, capped at 1 so nothing is enlarged: 1280 x 1024 in 320 x 240
    // becomes 300 x 240. Sizes are truncated but kept at 1 or more, so a 2000 x 2 strip in 200 x
    // 200 still has one row.
    const double scale = std::min({static_cast<double>(nw) / W, static_cast<double>(nh) / H, 1.0});
    g.rw = g.out_w = std::max(1, static_cast<int>(W * scale));
    g.rh = g.out_h = std::max(1, static_cast<int>(H * scale));
  }
  return g;
}

std::optional<ShotPixels> _shot_to_rgb565(const QImage& image, int nw, int nh, bool fill) {
  if (image.isNull()) return std::nullopt;
  const ShotGeometry g = _shot_geometry(image.width(), image.height(), nw, nh, fill);
  if (g.out_w < 1 || g.out_h < 1) return std::nullopt;
  QImage img = _resize_bicubic(image, g.rw, g.rh);
  if (img.isNull()) return std::nullopt;
  // Aspect-fit keeps the whole resized image, so only aspect-fill can need this crop.
  if (g.left != 0 || g.top != 0 || g.out_w != g.rw || g.out_h != g.rh) img = img.copy(g.left, g.top, g.out_w, g.out_h);
  ShotPixels out;
  out.bytes = _pack_rgb565(img);
  out.width = g.out_w;
  out.height = g.out_h;
  if (out.bytes.size() != g.out_w * g.out_h * 2) return std::nullopt;
  return out;
}

}  // namespace ostrel
