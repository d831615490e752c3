/*
 * Paints the glass body at the widget's current size, in place of QFrame's own painting.
 */
#include "ui/inlaid_card.h"

#include "ui/painted_surfaces.h"

#include <QPainter>

namespace ostrel {

void InlaidCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  _paint_inlaid_body(p, width(), height(), 14, false);
}

}  // namespace ostrel
