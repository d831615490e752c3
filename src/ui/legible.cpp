#include "ui/legible.h"

#include <algorithm>
#include <cmath>

namespace ostrel {

double _relative_luminance(const QColor& c) {
  auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double _contrast_ratio(const QColor& a, const QColor& b) {
  const double la = _relative_luminance(a);
  const double lb = _relative_luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor _legible_on(const QColor& ink, const QColor& ground, double ratio) {
  QColor opaque = ink;
  opaque.setAlpha(255);
  if (_contrast_ratio(opaque, ground) >= ratio) return opaque;
  // A little beyond the ratio: the colour is written with 8 bits a channel and glyph edges
  // are blended, which take a few hundredths off what is drawn.
  ratio += 0.15;
  const bool darken = _relative_luminance(ground) > 0.18;
  const QColor end = darken ? QColor(Qt::black) : QColor(Qt::white);
  if (_contrast_ratio(end, ground) < ratio) return end;
  // The contrast grows steadily along the way to the end: halve toward the first step that
  // reaches the ratio.
  const QColor hsl = opaque.toHsl();
  double lo = hsl.lightnessF();
  double hi = darken ? 0.0 : 1.0;
  QColor best = end;
  for (int i = 0; i < 24; ++i) {
    const double mid = (lo + hi) / 2;
    const QColor c = QColor::fromHslF(hsl.hslHueF() < 0 ? 0 : hsl.hslHueF(), hsl.hslSaturationF(), mid);
    if (_contrast_ratio(c, ground) >= ratio) {
      best = c;
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return best;
}

QColor _ink_on_fill(const QColor& fill, double ratio) {
  QColor base = fill;
  base.setAlpha(255);
  const QColor white(Qt::white);
  if (_contrast_ratio(white, base) >= ratio) return white;
  const QColor hsl = base.toHsl();
  const QColor dark = QColor::fromHslF(hsl.hslHueF() < 0 ? 0 : hsl.hslHueF(), hsl.hslSaturationF(), 0.08);
  if (_contrast_ratio(dark, base) >= ratio) return dark;
  return QColor(Qt::black);
}

QColor _fill_under_pointer(const QColor& fill, const QColor& ink) {
  return _relative_luminance(ink) > _relative_luminance(fill) ? fill.darker(112) : fill.lighter(112);
}

QString _disabled_ink(const QString& ground) { return _legible_on(QStringLiteral("#8e8e93"), ground); }

QString _legible_on(const QString& ink, const QString& ground, double ratio) {
  return _legible_on(QColor(ink), QColor(ground), ratio).name();
}

}  // namespace ostrel
