#pragma once
// Draws one icon-font glyph in one colour at whatever size is asked, so icons stay sharp
// at every size and device pixel ratio.
#include <QColor>
#include <QIconEngine>
#include <QString>

namespace ostrel {

class FaIconEngine : public QIconEngine {
 public:
  FaIconEngine(const QString& family, const QString& style_name, uint codepoint, const QColor& color);

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override;
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override;
  QIconEngine* clone() const override;
  QString key() const override;

 private:
  QString _family;
  QString _style_name;
  uint _codepoint;
  QColor _color;
};

}  // namespace ostrel
