#pragma once
// Reading a rendered widget the way an eye does: how far its strongest ink stands out from
// its ground. Tests use it to prove text, buttons, fields and placeholders are readable (or
// dim, for placeholders) on what is actually drawn, whatever style sheet drew it.
#include <QColor>
#include <QHash>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel::test {

// WCAG relative luminance of an sRGB colour.
inline double luminance(const QColor& c) {
  auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
}

inline double contrast(const QColor& a, const QColor& b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most frequent colour in `r`: the ground text is drawn on.
inline QColor ground(const QImage& img, const QRect& r) {
  QHash<QRgb, int> count;
  const QRect area = r.intersected(img.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++count[img.pixel(x, y) | 0xff000000u];
  QRgb best = 0;
  int n = -1;
  for (auto it = count.begin(); it != count.end(); ++it)
    if (it.value() > n) {
      n = it.value();
      best = it.key();
    }
  return QColor::fromRgb(best);
}

// The strongest contrast of any pixel in `r` against the ground of `r`.
inline double ink_contrast(const QImage& img, const QRect& r) {
  const QColor g = ground(img, r);
  double best = 1.0;
  const QRect area = r.intersected(img.rect());
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      best = std::max(best, contrast(QColor::fromRgb(img.pixel(x, y)), g));
  return best;
}

// `w`'s rectangle inside the image grabbed from `top` (an ancestor of w, or w itself).
inline QRect rect_in(const QWidget* top, const QWidget* w) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); }

// How far a field's outline stands out from what lies around it: the strongest contrast on
// its outermost two pixels against the ground just outside it (6 px around).
inline double box_contrast(const QImage& img, const QRect& field) {
  const QRect outside = field.adjusted(-6, -6, 6, 6).intersected(img.rect());
  // The ground outside: the most frequent colour of the ring between the field and 6 px out.
  QHash<QRgb, int> count;
  for (int y = outside.top(); y <= outside.bottom(); ++y)
    for (int x = outside.left(); x <= outside.right(); ++x)
      if (!field.contains(x, y)) ++count[img.pixel(x, y) | 0xff000000u];
  QRgb g = 0;
  int n = -1;
  for (auto it = count.begin(); it != count.end(); ++it)
    if (it.value() > n) {
      n = it.value();
      g = it.key();
    }
  double best = 1.0;
  const QRect inner = field.adjusted(2, 2, -2, -2);
  // Along the middle of each side, away from rounded corners.
  for (int x = field.left() + field.width() / 4; x <= field.right() - field.width() / 4; ++x)
    for (int y : {field.top(), field.top() + 1, field.bottom(), field.bottom() - 1, inner.center().y()})
      best = std::max(best, contrast(QColor::fromRgb(img.pixel(x, y)), QColor::fromRgb(g)));
  return best;
}

}  // namespace ostrel::test
