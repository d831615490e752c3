#include "ui/aurora_frames.h"

#include "ui/painted_surfaces.h"

#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace ostrel {

QImage AuroraFrames::exact(double t, const QSize& size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing, true);
  _paint_aurora(p, QRectF(0, 0, size.width(), size.height()), t);
  return img;
}

const AuroraFrames::Parts& AuroraFrames::parts(const QSize& size, bool light) {
  if (_parts.size == size && _parts.light == light && !_parts.vignette.isNull()) return _parts;
  Parts parts;
  parts.size = size;
  parts.light = light;
  const double longer = std::max(size.width(), size.height());
  for (int i = 0; i < 4; ++i) {
    const AuroraBloom& b = _AURORA_BLOOMS[i];
    const double r = b.rad * longer;
    // Beyond 0.78 r the gradient is transparent: the image holds the circle within it.
    const int n = static_cast<int>(std::ceil(2.0 * (0.78 * r + 1.0))) + 2;
    QImage img(n, n, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(QRect(0, 0, n, n), _aurora_bloom_gradient(b, QPointF(n / 2.0, n / 2.0), r, 1.0, light));
    p.end();
    parts.bloom[i] = std::move(img);
  }
  parts.vignette = QImage(size, QImage::Format_ARGB32_Premultiplied);
  parts.vignette.fill(Qt::transparent);
  {
    QPainter p(&parts.vignette);
    _paint_aurora_vignette(p, QRectF(0, 0, size.width(), size.height()), light);
  }
  _parts = std::move(parts);
  ++_parts_made;
  return _parts;
}

namespace {
// A picture of `size` to paint over: `recycle` when it fits, else a new one. Fresh memory of
// this size costs a page fault per page on first touch, more than the painting over it.
QImage buffer(const QSize& size, QImage recycle) {
  QImage img = std::move(recycle);
  if (img.size() != size || img.format() != QImage::Format_ARGB32_Premultiplied)
    img = QImage(size, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(1.0);
  return img;
}
}  // namespace

QImage AuroraFrames::painted(double t, const QSize& size, bool light, QImage recycle) {
  QImage img = buffer(size, std::move(recycle));
  if (size.isEmpty()) return img;
  const Parts& kept = parts(size, light);
  img.fill(light ? QColor(255, 255, 255) : QColor(8, 9, 11));
  QPainter p(&img);
  // The gradient's colours scale with the breathing opacity, so the bloom at full breathing
  // drawn at that opacity is the bloom; its centre lands within half a pixel.
  p.setCompositionMode(light ? QPainter::CompositionMode_Multiply : QPainter::CompositionMode_Screen);
  for (int i = 0; i < 4; ++i) {
    const AuroraBloomState st = _aurora_bloom_state(_AURORA_BLOOMS[i], size.width(), size.height(), t);
    const QImage& bloom = kept.bloom[i];
    p.setOpacity(st.opacity);
    p.drawImage(QPoint(static_cast<int>(std::lround(st.x - bloom.width() / 2.0)),
                       static_cast<int>(std::lround(st.y - bloom.height() / 2.0))),
                bloom);
  }
  p.setOpacity(1.0);
  p.setCompositionMode(QPainter::CompositionMode_SourceOver);
  p.drawImage(0, 0, kept.vignette);
  return img;
}

AuroraFrames::Key& AuroraFrames::key(long index, const QSize& size, bool light) {
  if (size != _key_size || light != _key_light) {
    _keys = {};
    _key_size = size;
    _key_light = light;
  }
  for (Key& k : _keys) {
    if (!k.image.isNull() && k.index == index) return k;
  }
  // Replace the keyframe farther from the one asked for (the drift only moves forward, so
  // that is the older one).
  Key* slot = &_keys[0];
  if (_keys[0].image.isNull()) {
    slot = &_keys[0];
  } else if (_keys[1].image.isNull() || std::labs(_keys[1].index - index) > std::labs(_keys[0].index - index)) {
    slot = &_keys[1];
  }
  // The replaced keyframe's pictures are painted over.
  slot->index = index;
  slot->image = painted(index * kKeySpacing, size, light, std::move(slot->image));
  slot->picture_for = 0;
  ++_keys_painted;
  return *slot;
}

namespace {
// The keyframe at or before `t` and how far `t` lies past it, in key spacings.
std::pair<long, double> key_position(double t, double spacing) {
  const double pos = t / spacing;
  const long index = static_cast<long>(std::floor(pos));
  return {index, pos - static_cast<double>(index)};
}
}  // namespace

QImage AuroraFrames::blended(double t, const QSize& size, bool light) {
  const auto [index, frac] = key_position(t, kKeySpacing);
  // Copies, not references: fetching the second keyframe may replace a slot.
  const QImage a = key(index, size, light).image;
  if (frac <= 1e-9) return a;
  const QImage b = key(index + 1, size, light).image;
  QImage out = a.copy();
  QPainter p(&out);
  // Source with an opacity is an exact linear blend of the two, whatever their alpha.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.setOpacity(frac);
  p.drawImage(0, 0, b);
  return out;
}

const QImage& AuroraFrames::key_picture(Key& k, const QSize& window, qreal dpr, int radius, const QColor& outline) {
  const quint64 generation = edges(window, dpr, radius, outline).generation;
  if (k.picture.isNull() || k.picture_for != generation) {
    k.picture = window_picture(k.image, window, dpr, radius, outline, std::move(k.picture));
    k.picture_for = generation;
  }
  return k.picture;
}

AuroraFrames::WindowBlend AuroraFrames::window_blend(double t, const QSize& size, bool light, const QSize& window,
                                                     qreal dpr, int radius, const QColor& outline) {
  const auto [index, frac] = key_position(t, kKeySpacing);
  WindowBlend blend;
  blend.from = key_picture(key(index, size, light), window, dpr, radius, outline);
  if (frac > 1e-9) {
    blend.to = key_picture(key(index + 1, size, light), window, dpr, radius, outline);
    blend.toward = frac;
  }
  return blend;
}

void AuroraFrames::paint_blend(QPainter& p, const WindowBlend& blend) {
  const QPainter::CompositionMode mode = p.compositionMode();
  const qreal opacity = p.opacity();
  // Source with an opacity over the first picture is the exact linear blend of the two.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.setOpacity(1.0);
  p.drawImage(QPointF(0, 0), blend.from);
  if (!blend.to.isNull() && blend.toward > 0.0) {
    p.setOpacity(blend.toward);
    p.drawImage(QPointF(0, 0), blend.to);
  }
  p.setOpacity(opacity);
  p.setCompositionMode(mode);
}

const AuroraFrames::Edges& AuroraFrames::edges(const QSize& window, qreal dpr, int radius, const QColor& outline) {
  if (_edges.generation != 0 && _edges.window == window && _edges.dpr == dpr && _edges.radius == radius &&
      _edges.outline == outline.rgba())
    return _edges;
  Edges e;
  e.generation = _edges.generation + 1;
  e.window = window;
  e.dpr = dpr;
  e.radius = radius;
  e.outline = outline.rgba();
  const int W = static_cast<int>(std::lround(window.width() * dpr));
  const int H = static_cast<int>(std::lround(window.height() * dpr));
  // Every pixel the rounded clip or the outline only partly covers lies within this band.
  const int band = std::min(static_cast<int>(std::ceil((radius + 1) * dpr)), std::min(W, H) / 2);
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
                                    const QColor& outline, QImage recycle) {
  const QSize device(static_cast<int>(std::lround(window.width() * dpr)),
                     static_cast<int>(std::lround(window.height() * dpr)));
  if (aurora.isNull() || device.isEmpty()) return QImage();
  // Bilinear stretching of the soft aurora looks the same as the smooth (area-averaging)
  // scaling at half the cost, and stays on this thread.
  // Every pixel is painted over (Source).
  QImage img = buffer(device, std::move(recycle));
  ++_pictures_made;
  const Edges& e = edges(window, dpr, radius, outline);
  {
    QPainter p(&img);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(device)), aurora);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    for (int i = 0; i < 4; ++i) {
      if (!e.mask[i].isNull()) p.drawImage(e.bands[i].topLeft(), e.mask[i]);
    }
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    for (int i = 0; i < 4; ++i) {
      if (!e.line[i].isNull()) p.drawImage(e.bands[i].topLeft(), e.line[i]);
    }
  }
  img.setDevicePixelRatio(dpr);
  return img;
}

}  // namespace ostrel
