#pragma once
// The pictures of the window's aurora background, made cheaply enough to drift all day:
//  - the half-size aurora at a drift time, painted exactly, or, while the drift is calm,
//    cross-faded between two exact keyframes a drift second apart, so that a calm frame
//    costs a blend instead of seven full gradient fills (the calm drift changes a pixel by a
//    level or two per frame; the blend stays within a few levels of the exact picture);
//  - the window's whole background: that image stretched over the window, clipped to its
//    rounded outline and outlined, painted once per change and then only copied.
// GUI thread only.
#include <QColor>
#include <QImage>
#include <QRect>
#include <QSize>

#include <array>

namespace ostrel {

class AuroraFrames {
 public:
  // Drift seconds between two keyframes of the calm drift.
  static constexpr double kKeySpacing = 1.0;

  // The aurora painted exactly at drift time `t` into a transparent `size` image.
  static QImage exact(double t, const QSize& size);
  // The half-size image at `t`, blended from the keyframes around it; a keyframe is painted
  // only when `t` leaves the pair painted last (or the size or theme changed).
  QImage blended(double t, const QSize& size, bool light);
  // Keyframes painted so far.
  int keyframes_painted() const { return _keys_painted; }

  // The window's background: `aurora` stretched over `window` (logical size at device pixel
  // ratio `dpr`), transparent outside the rounded rectangle of radius `radius` inset by half
  // a pixel, with a 1 px outline in `outline` along it.
  QImage window_picture(const QImage& aurora, const QSize& window, qreal dpr, int radius, const QColor& outline);

  void clear();

 private:
  struct Key {
    long index = 0;
    QImage image;
  };
  const QImage& key(long index, const QSize& size, bool light);

  // The edge bands of the window picture: where the rounded clip and the outline touch.
  struct Edges {
    QSize window;
    qreal dpr = 0;
    int radius = 0;
    QRgb outline = 0;
    std::array<QRect, 4> bands;   // top, bottom, left, right; device pixels
    std::array<QImage, 4> mask;   // per band: coverage of the rounded rectangle
    std::array<QImage, 4> line;   // per band: the outline alone
  };
  const Edges& edges(const QSize& window, qreal dpr, int radius, const QColor& outline);

  std::array<Key, 2> _keys;
  QSize _key_size;
  bool _key_light = false;
  int _keys_painted = 0;
  Edges _edges;
};

}  // namespace ostrel
