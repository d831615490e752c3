/*
 * Paints a glyph as text, sized to the target rectangle, and keeps the rendered pixmaps in Qt's
 * application-wide pixmap cache. A pixmap request that misses there runs the same paint code on a
 * transparent pixmap, so both routes give the same picture.
 */
#include "ui/fa_icon_engine.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

namespace ostrel {

FaIconEngine::FaIconEngine(const QString& family, const QString& style_name, uint codepoint, const QColor& color)
    : _family(family), _style_name(style_name), _codepoint(codepoint), _color(color) {}

void FaIconEngine::paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) {
  if (rect.isEmpty()) return;
  const QString text = QString::fromUcs4(&_codepoint, 1);
  QFont f(_family);
  f.setStyleName(_style_name);
  // Without merging, Qt does not take a missing glyph from some other font.
  f.setStyleStrategy(QFont::NoFontMerging);
  // Leave a thin margin and shrink wide glyphs (some are 640 units on a 512 em) to fit.
  qreal px = rect.height() * 0.9;
  f.setPixelSize(qMax(1, int(px)));
  const qreal adv = QFontMetricsF(f).horizontalAdvance(text);
  // In a 20 by 20 rectangle the size starts at 18; a glyph 22.5 wide exceeds the 18 allowed, so
  // the size becomes 18 * 18 / 22.5 = 14.4, cut to 14.
  if (adv > rect.width() * 0.9 && adv > 0) {
    px = px * rect.width() * 0.9 / adv;
    f.setPixelSize(qMax(1, int(px)));
  }
  QColor c = _color;
  if (mode == QIcon::Disabled) c.setAlphaF(c.alphaF() * 0.45);
  painter->save();
  painter->setRenderHint(QPainter::TextAntialiasing, true);
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setFont(f);
  painter->setPen(c);
  painter->drawText(rect, Qt::AlignCenter, text);
  painter->restore();
}

QPixmap FaIconEngine::pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) {
  if (size.isEmpty()) return QPixmap();
  // The icon state is left out of the key because painting ignores it; the mode is in, since it
  // changes the opacity.
  const QString cache_key = QStringLiteral("ostrel-fa:%1:%2:%3:%4x%5:%6")
                                .arg(_family)
                                .arg(_codepoint, 0, 16)
                                .arg(_color.name(QColor::HexArgb))
                                .arg(size.width())
                                .arg(size.height())
                                .arg(int(mode));
  QPixmap pm;
  if (QPixmapCache::find(cache_key, &pm)) return pm;
  pm = QPixmap(size);
  pm.fill(Qt::transparent);
  {
    // The inner scope ends the painter before the pixmap is cached and returned.
    QPainter p(&pm);
    paint(&p, QRect(QPoint(0, 0), size), mode, state);
  }
  QPixmapCache::insert(cache_key, pm);
  return pm;
}

QIconEngine* FaIconEngine::clone() const { return new FaIconEngine(_family, _style_name, _codepoint, _color); }

QString FaIconEngine::key() const { return QStringLiteral("ostrel-fa"); }

}  // namespace ostrel
