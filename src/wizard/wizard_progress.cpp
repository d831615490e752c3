/*
 * Draws the setup's step bar and fades its labels in and out. A new step or label opacity is only
 * stored and followed by a repaint request; paintEvent then reads both, picks its colours again
 * against the current ground and derives each segment from the widget's width. The pointer
 * entering or leaving restarts one shared animation, which feeds the opacity back through the
 * labelOpacity property.
 */
#include "wizard/wizard_progress.h"

#include "ui/legible.h"
#include "ui/meaningful_marks.h"
#include "ui/palette.h"
#include "wizard/wizard_style.h"

#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

namespace ostrel {

// paintEvent reads entry i for segment i, so the list must hold at least kSteps labels.
const QStringList WizardProgress::_STEP_LABELS = {
    QStringLiteral("Welcome"),  QStringLiteral("Terms"), QStringLiteral("Port"),   QStringLiteral("Firmware"),
    QStringLiteral("Response"), QStringLiteral("MIDI"),  QStringLiteral("Connect")};

namespace {
constexpr double kMargin = 20.0;
constexpr double kGap = 3.0;
}  // namespace

WizardProgress::WizardProgress(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("wizard_progress"));
  setFixedHeight(52);
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  // The property is found by this string, so it must match the Q_PROPERTY name in the header; each
  // animation step then calls setLabelOpacity, which repaints.
  _label_anim = new QPropertyAnimation(this, "labelOpacity", this);
  _label_anim->setDuration(180);
  _label_anim->setEasingCurve(QEasingCurve::OutCubic);
}

void WizardProgress::set_step(int index) {
  _step = qBound(0, index, kSteps - 1);
  update();
}

void WizardProgress::setLabelOpacity(qreal v) {
  _label_opacity = v;
  update();
}

QRectF WizardProgress::_segment_rect(int i, int width) {
  // The gaps lie only between segments, hence kSteps - 1 of them. At width 758 a segment is (758 -
  // 40 - 18) / 7 = 100 wide: segment 1 starts at 123 and segment 6 ends at 738, the right margin.
  const double seg = (width - 2 * kMargin - (kSteps - 1) * kGap) / kSteps;
  return QRectF(kMargin + i * (seg + kGap), 10.0, seg, 3.0);
}

void WizardProgress::fade_labels_to(qreal target) {
  // From wherever the labels are now, so a quick in and out reverses smoothly.
  _label_anim->stop();
  _label_anim->setStartValue(_label_opacity);
  _label_anim->setEndValue(target);
  _label_anim->start();
}

void WizardProgress::enterEvent(QEvent* event) {
  fade_labels_to(1.0);
  QWidget::enterEvent(event);
}

void WizardProgress::leaveEvent(QEvent* event) {
  fade_labels_to(0.0);
  QWidget::leaveEvent(event);
}

void WizardProgress::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QFont f(FONT(), 8);
  p.setFont(f);
  // The bar lies on the veiled background: its segments stand out 3:1 and its labels read
  // 4.5:1 on the hardest ground that shows there (the accent darkened in the light theme, the
  // steps to come a grey that still shows in both).
  const QColor ground = _wz_top_ground();
  const QColor reached = _legible_on(QColor(ACCENT), ground, kMarkContrast);
  const QColor to_come = _legible_on(QColor(CARD2), ground, kMarkContrast);
  const QColor label_now = _legible_on(QColor(WHITE), ground);
  const QColor label_done = _legible_on(QColor(GRAY), ground);
  const QColor label_later = _legible_on(QColor(CARD2), ground);
  QList<MeaningfulMark> marks;
  // Hides only the fills: the marks are still declared below and the labels still drawn.
  const bool bare = _marks_hidden(this);
  for (int i = 0; i < kSteps; ++i) {
    const QRectF r = _segment_rect(i, width());
    marks.push_back({QStringLiteral("step %1 %2").arg(_STEP_LABELS.at(i), i <= _step ? QStringLiteral("reached")
                                                                                      : QStringLiteral("to come")),
                     r.toAlignedRect()});
    QPainterPath bar;
    bar.addRoundedRect(r, 1.5, 1.5);
    if (!bare) p.fillPath(bar, i <= _step ? reached : to_come);
    if (_label_opacity > 0.01) {
      QColor c = i == _step ? label_now : (i < _step ? label_done : label_later);
      c.setAlphaF(c.alphaF() * _label_opacity);
      p.setPen(c);
      p.drawText(QRectF(r.x(), 19.0, r.width(), 20.0), Qt::AlignCenter, _STEP_LABELS.at(i));
    }
  }
  _declare_marks(this, marks);
}

}  // namespace ostrel
