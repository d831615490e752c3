#include "wizard/wizard_style.h"

#include "ui/legible.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVariant>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

namespace ostrel {

namespace {
const char* const kTemplateProperty = "ostrel_wz_css";

QString fill(const QString& css_template) {
  static const QRegularExpression re(QStringLiteral("\\{ink(?::(\\d+))?\\}"));
  QString out;
  int last = 0;
  auto it = re.globalMatch(css_template);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += css_template.mid(last, m.capturedStart() - last);
    const int pct = m.captured(1).isEmpty() ? 100 : m.captured(1).toInt();
    out += _wz_rgba(_wz_alpha(pct));
    last = m.capturedEnd();
  }
  out += css_template.mid(last);
  const QColor plate = _wz_plate();
  out.replace(QStringLiteral("{plate}"),
              QStringLiteral("rgb(%1, %2, %3)").arg(plate.red()).arg(plate.green()).arg(plate.blue()));
  return out;
}
}  // namespace

QColor _wz_ink(int alpha) {
  QColor c = _is_light_mode() ? QColor(0x1c, 0x1c, 0x1e) : QColor(255, 255, 255);
  c.setAlpha(qBound(0, alpha, 255));
  return c;
}

QString _wz_rgba(int alpha) {
  const QColor c = _wz_ink(alpha);
  return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QColor _wz_plate() {
  // The glass's opaque base (the mixer's panels in their solid variant).
  return _is_light_mode() ? QColor(250, 250, 251) : QColor(19, 19, 23);
}

QColor _wz_on_plate(const QColor& color) {
  const QColor plate = _wz_plate();
  const double a = color.alphaF();
  auto mix = [a](int c, int p) { return static_cast<int>(std::lround(c * a + p * (1 - a))); };
  const QColor laid(mix(color.red(), plate.red()), mix(color.green(), plate.green()), mix(color.blue(), plate.blue()));
  return _legible_on(laid, plate);
}

int _wz_alpha(int percent) { return static_cast<int>(std::lround(qBound(0, percent, 100) * 2.55)); }

void _wz_style(QWidget* w, const QString& css_template) {
  w->setProperty(kTemplateProperty, css_template);
  w->setStyleSheet(fill(css_template));
}

void _wz_restyle(QWidget* root) {
  auto apply = [](QWidget* w) {
    const QVariant t = w->property(kTemplateProperty);
    if (!t.isValid()) return;
    const QString css = fill(t.toString());
    if (w->styleSheet() != css) w->setStyleSheet(css);
  };
  apply(root);
  for (QWidget* w : root->findChildren<QWidget*>()) apply(w);
}

QLabel* _wz_title(const QString& text) {
  auto* l = new QLabel(text);
  QFont f(FONT(), 22);
  f.setBold(true);
  l->setFont(f);
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  _wz_style(l, QStringLiteral("QLabel { font-family: 'Bricolage Grotesque'; font-size: 22pt; color: {ink}; "
                              "background: transparent; }"));
  return l;
}

QLabel* _wz_subtitle(const QString& text, int pt, int percent) {
  auto* l = new QLabel(text);
  l->setFont(QFont(FONT(), pt));
  l->setAlignment(Qt::AlignCenter);
  l->setWordWrap(true);
  _wz_style(l, QStringLiteral("QLabel { color: {ink:%1}; background: transparent; }").arg(percent));
  return l;
}

QAbstractAnimation* _wz_rise_in(QWidget* w, int delay_ms, int dy, int fade_ms, int rise_ms) {
  auto* fx = new OpacityEffect(w);
  fx->setOpacity(0.0);
  w->setGraphicsEffect(fx);
  const QPoint home = w->pos();
  w->move(home + QPoint(0, dy));

  auto* seq = new QSequentialAnimationGroup(w);
  seq->addPause(delay_ms);
  auto* group = new QParallelAnimationGroup;
  auto* fade = new QPropertyAnimation(fx, "opacity", group);
  fade->setDuration(fade_ms);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(QEasingCurve::OutCubic);
  auto* rise = new QPropertyAnimation(w, "pos", group);
  rise->setDuration(rise_ms);
  rise->setStartValue(home + QPoint(0, dy));
  rise->setEndValue(home);
  rise->setEasingCurve(QEasingCurve::OutCubic);
  group->addAnimation(fade);
  group->addAnimation(rise);
  seq->addAnimation(group);
  // The effect costs a render pass on every repaint: it goes once the item is in place.
  QObject::connect(seq, &QAbstractAnimation::finished, w, [w] { w->setGraphicsEffect(nullptr); });
  seq->start(QAbstractAnimation::DeleteWhenStopped);
  return seq;
}

QVBoxLayout* _wz_scroll_column(QWidget* page) {
  auto* outer = new QVBoxLayout(page);
  outer->setContentsMargins(0, 0, 0, 0);
  QScrollArea* scroll = _make_scroll_area();
  outer->addWidget(scroll);
  auto* body = new QWidget;
  body->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(body);
  lay->setContentsMargins(48, 36, 48, 28);
  lay->setSpacing(0);
  scroll->setWidget(body);
  return lay;
}

}  // namespace ostrel
