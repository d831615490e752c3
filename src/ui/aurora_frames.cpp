/*
 * Paints the aurora for a drift time, exactly or as a blend of two cached keyframes, and stretches
 * such a picture into a window background with rounded, outlined edges. The keyframes hold for one
 * size and theme, the edge images for one window size, pixel ratio, radius and outline colour.
 * When one of these changes, the next call that needs the cache rebuilds it.
 */
#include "ui/aurora_frames.h"

#include "ui/painted_surfaces.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cmath>
#include <cstdlib>

namespace ostrel {

QImage AuroraFrames::exact(double t, const QSize& size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  _paint_aurora(p, QRectF(0, 0, size.width(), size.height()), t);
  return img;
}

void AuroraFrames::clear() {
  _keys = {};
  _key_size = QSize();
  _edges = Edges();
}

// The returned reference points into the cache and lasts until its slot is repainted or cleared.
// `light` is only compared here, so that a theme change drops both keyframes.
const QImage& AuroraFrames::key(long index, const QSize& size, bool light) {
  if (size != _key_size || light != _key_light) {
    _keys = {};
    _key_size = size;
    _key_light = light;
  }
  // An unused slot carries index 0; the null test keeps it from answering a request for keyframe
  // 0.
  for (Key& k : _keys) {
    if (!k.image.isNull() && k.index == index) return k.image;
  }
  // Replace the keyframe farther from the one asked for (the drift only moves forward, so
  // that is the older one).
  Key* slot = &_keys[0];
  // With 3 and 4 held and 5 asked for, the distances are 2 and 1: 3 is repainted, and the
  // reference to 4 that blended() holds stays valid.
  if (_keys[0].image.isNull()) {
    slot = &_keys[0];
  } else if (_keys[1].image.isNull() || std::labs(_keys[1].index - index) > std::labs(_keys[0].index - index)) {
    slot = &_keys[1];
  }
  slot->index = index;
  slot->image = exact(index * kKeySpacing, size);
  ++_keys_painted;
  return slot->image;
}

QImage AuroraFrames::blended(double t, const QSize& size, bool light) {
  const double pos = t / kKeySpacing;
  // Floor keeps the fraction within 0 to 1 for negative times too: -0.25 gives index -1 and
  // fraction 0.75.
  const long index = static_cast<long>(std::floor(pos));
  const double frac = pos - static_cast<double>(index);
  const QImage& a = key(index, size, light);
  if (frac <= 1e-9) return a;
  const QImage& b = key(index + 1, size, light);
  QImage out = a.copy();
  QPainter p(&out);
  // Source with an opacity is an exact linear blend of the two, whatever their alpha.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  // At t = 4.25 this gives 0.75 of keyframe 4 plus 0.25 of keyframe 5.
  p.setOpacity(frac);
  p.drawImage(0, 0, b);
  return out;
}

const AuroraFrames::Edges& AuroraFrames::edges(const QSize& window, qreal dpr, int radius, const QColor& outline) {
  if (_edges.window == window && _edges.dpr == dpr && _edges.radius == radius && _edges.outline == outline.rgba())
    return _edges;
  Edges e;
  e.window = window;
  e.dpr = dpr;
  e.radius = radius;
  e.outline = outline.rgba();
  const int W = static_cast<int>(std::lround(window.width() * dpr));
  const int H = static_cast<int>(std::lround(window.height() * dpr));
  // Every pixel the rounded clip or the outline only partly covers lies within this band.
  const int band = std::min(static_cast<int>(std::ceil((radius + 1) * dpr)), std::min(W, H) / 2);
  // The side bands start below the top one and end above the bottom one, because a pixel in two
  // bands would have its partial coverage applied twice.
  e.bands = {QRect(0, 0, W, band), QRect(0, H - band, W, band), QRect(0, band, band, H - 2 * band),
             QRect(W - band, band, band, H - 2 * band)};
  const QRectF rect(0.5, 0.5, window.width() - 1, window.height() - 1);
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  for (int i = 0; i < 4; ++i) {
    const QRect& b = e.bands[i];
    if (b.isEmpty()) continue;
    for (QImage* img : {&e.mask[i], &e.line[i]}) {
      *img = QImage(b.size(), QImage::Format_ARGB32_Premultiplied);
      img->fill(Qt::transparent);
      QPainter p(img);
      p.setRenderHint(QPainter::Antialiasing, true);
      // The band's offset is in device pixels, so it comes before the scale that lets the path
      // keep logical coordinates.
      p.translate(-b.topLeft());
      p.scale(dpr, dpr);
      if (img == &e.mask[i]) {
        p.fillPath(path, Qt::white);
      } else {
        p.setPen(QPen(outline, 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(rect, radius, radius);
      }
    }
  }
  _edges = std::move(e);
  return _edges;
}

QImage AuroraFrames::window_picture(const QImage& aurora, const QSize& window, qreal dpr, int radius,
                                    const QColor& outline) {
  const QSize device(static_cast<int>(std::lround(window.width() * dpr)),
                     static_cast<int>(std::lround(window.height() * dpr)));
  if (aurora.isNull() || device.isEmpty()) return QImage();
  // Bilinear stretching of the soft aurora looks the same as the smooth (area-averaging)
  // scaling at half the cost, and stays on this thread.
  QImage img(device, QImage::Format_ARGB32_Premultiplied);
  const Edges& e = edges(window, dpr, radius, outline);
  {
    QPainter p(&img);
    // The new image's pixels are uninitialised; Source overwrites them instead of blending with
    // them.
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), aurora);
    // Multiplies the picture by the mask's alpha inside the bands; the middle keeps its pixels.
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    for (int i = 0; i < 4; ++i) {
      if (!e.mask[i].isNull()) p.drawImage(e.bands[i].topLeft(), e.mask[i]);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (int i = 0; i < 4; ++i) {
      if (!e.line[i].isNull()) p.drawImage(e.bands[i].topLeft(), e.line[i]);
    }
  }
  // Set only after painting, since the drawing above counts in device pixels.
  img.setDevicePixelRatio(dpr);
  return img;
}

}  // namespace ostrel
