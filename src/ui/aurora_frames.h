#pragma once
// The pictures of the window's aurora background, made cheaply enough to drift all day:
//  - the half-size aurora at a drift time, painted from kept pictures of its parts (each
//    bloom's gradient at full breathing and the still vignette: a bloom only moves and fades,
//    so it is drawn where the drift puts it at its breathing opacity; within a few levels
//    of the gradient-filled picture at a third of its cost), or, while the drift is calm,
//    cross-faded between two keyframes a drift second apart, so that a calm frame costs a
//    blend instead of a painting (the blooms move far less than their size in a drift
//    second; the blend stays within a few levels of the painted picture);
//  - the window's whole background: that image stretched over the window, clipped to its
//    rounded outline and outlined, painted once per change and then only copied;
//  - while calm, the whole background of each keyframe, kept, so that a calm frame is one
//    blend of two kept window pictures drawn straight onto the window: stretching, clipping
//    and outlining are linear, so blending after them gives the same picture as blending
//    before, without stretching every frame.
// GUI thread only.
#include <QColor>
#include <QImage>
#include <QPainter>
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
  // The same picture (to a few levels) from the kept parts for the size and theme; into
  // `recycle` when it has the size and nothing else holds it.
  QImage painted(double t, const QSize& size, bool light, QImage recycle = QImage());
  // Times the parts were made.
  int parts_made() const { return _parts_made; }
  // The half-size image at `t`, blended from the keyframes around it; a keyframe is painted
  // only when `t` leaves the pair painted last (or the size or theme changed).
  QImage blended(double t, const QSize& size, bool light);
  // Keyframes painted so far.
  int keyframes_painted() const { return _keys_painted; }

  // The window's background: `aurora` stretched over `window` (logical size at device pixel
  // ratio `dpr`), transparent outside the rounded rectangle of radius `radius` inset by half
  // a pixel, with a 1 px outline in `outline` along it. A `recycle` image of the right size
  // that nothing else holds is painted over instead of a new one.
  QImage window_picture(const QImage& aurora, const QSize& window, qreal dpr, int radius, const QColor& outline,
                        QImage recycle = QImage());

  // The calm window background at `t`: the window pictures of the keyframes around it, and
  // how far `t` lies from the first toward the second (0 to 1).
  struct WindowBlend {
    QImage from;
    QImage to;
    double toward = 0.0;
  };
  WindowBlend window_blend(double t, const QSize& size, bool light, const QSize& window, qreal dpr, int radius,
                           const QColor& outline);
  // Paints `blend` over the whole window, replacing what lay there.
  static void paint_blend(QPainter& p, const WindowBlend& blend);
  // Window pictures made so far (each one a stretch of the whole window).
  int window_pictures_made() const { return _pictures_made; }

 private:
  struct Key {
    long index = 0;
    QImage image;
    QImage picture;           // the window picture of `image`
    quint64 picture_for = 0;  // the edges it was made with
  };
  Key& key(long index, const QSize& size, bool light);
  const QImage& key_picture(Key& k, const QSize& window, qreal dpr, int radius, const QColor& outline);

  // The edge bands of the window picture: where the rounded clip and the outline touch.
  struct Edges {
    quint64 generation = 0;
    QSize window;
    qreal dpr = 0;
    int radius = 0;
    QRgb outline = 0;
    std::array<QRect, 4> bands;   // top, bottom, left, right; device pixels
    std::array<QImage, 4> mask;   // per band: coverage of the rounded rectangle
    std::array<QImage, 4> line;   // per band: the outline alone
  };
  const Edges& edges(const QSize& window, qreal dpr, int radius, const QColor& outline);

  // The parts of the aurora that do not change with the drift time, for one size and theme.
  struct Parts {
    QSize size;
    bool light = false;
    std::array<QImage, 4> bloom;  // each bloom's gradient at opacity 1, centred in its image
    QImage vignette;
  };
  const Parts& parts(const QSize& size, bool light);

  std::array<Key, 2> _keys;
  QSize _key_size;
  bool _key_light = false;
  int _keys_painted = 0;
  int _pictures_made = 0;
  int _parts_made = 0;
  Edges _edges;
  Parts _parts;
};

}  // namespace ostrel
