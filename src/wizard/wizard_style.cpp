/*
 * Gives the setup pages their colours, labels, entrance and scrolling column. The ink and the
 * plate depend on the theme; the veil is the plate made translucent, the grounds are the veil laid
 * over a background extreme, and text colours are the ink flattened on a ground and passed to
 * _legible_on. Templates are filled in when a widget is styled and again in _wz_restyle, because a
 * finished sheet keeps the colours of its theme.
 */
#include "wizard/wizard_style.h"

#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QGraphicsEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QSequentialAnimationGroup>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVariant>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
const char* const kTemplateProperty = "ostrel_wz_css";

// Copies the template piece by piece, swapping each {ink} or {ink:NN} for a colour, then replaces
// the other placeholders in the result. A missing number means 100. As a text colour the ink
// becomes an opaque rgb(); elsewhere, as in a background, it stays a translucent rgba().
QString fill(const QString& css_template) {
  static const QRegularExpression re(QStringLiteral("\\{ink(?::(\\d+))?\\}"));
  QString out;
  int last = 0;
  auto it = re.globalMatch(css_template);
  while (it.hasNext()) {
    const QRegularExpressionMatch m = it.next();
    out += css_template.mid(last, m.capturedStart() - last);
    const int pct = m.captured(1).isEmpty() ? 100 : m.captured(1).toInt();
    // A text colour ("color:", not "border-color:" and the like) is made to read.
    const QString before = css_template.left(m.capturedStart()).trimmed();
    // The character before "color:" decides: a space marks the plain property, the hyphen of
    // "background-color:" another one. At size 6 nothing stands before it, and testing that first
    // keeps the index from going negative.
    const bool text = before.endsWith(QLatin1String("color:")) &&
                      (before.size() == 6 || (!before.at(before.size() - 7).isLetterOrNumber() &&
                                                  before.at(before.size() - 7) != QLatin1Char('-')));
    if (text) {
      const QColor c = _wz_text(_wz_alpha(pct));
      out += QStringLiteral("rgb(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
    } else {
      out += _wz_rgba(_wz_alpha(pct));
    }
    last = m.capturedEnd();
  }
  out += css_template.mid(last);
  out.replace(QStringLiteral("{ghost}"), _is_light_mode() ? _wz_text(_wz_alpha(65)).name()
                                                          : _legible_on(QColor(0x98, 0x98, 0x9e), _wz_worst_ground()).name());
  out.replace(QStringLiteral("{accent}"), _legible_on(QColor(ACCENT), _wz_worst_ground()).name());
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

QColor _wz_veil() {
  QColor c = _wz_plate();
  c.setAlpha(174);
  return c;
}

namespace {
// Flattens `top` onto `under` by its alpha; the result is opaque and the alpha of `under` is
// ignored. White at alpha 31 over 19, 19, 23 gives 255 * 0.122 + 19 * 0.878, about 48, and 51 for
// blue.
QColor wz_laid_over(const QColor& top, const QColor& under) {
  const double a = top.alphaF();
  auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1 - a))); };
  return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}
}  // namespace

QColor _wz_ground(int alpha) {
  // Near-black ink loses contrast as the ground darkens and white ink as it lightens, so each
  // theme is measured against its own end.
  const QColor extreme = _is_light_mode() ? _AURORA_LIGHT_FLOOR : _AURORA_DARK_CEILING;
  const QColor veiled = wz_laid_over(_wz_veil(), extreme);
  return alpha > 0 ? wz_laid_over(_wz_ink(alpha), veiled) : veiled;
}

QColor _wz_worst_ground() { return _wz_ground(_wz_alpha(12)); }

QColor _wz_top_ground() {
  return wz_laid_over(_wz_veil(), _is_light_mode() ? _AURORA_LIGHT_TOP_FLOOR : _AURORA_DARK_TOP_CEILING);
}

QColor _wz_text(int alpha, const QColor& ground) {
  const QColor under = ground.isValid() ? ground : _wz_worst_ground();
  // Contrast needs an opaque colour, so the translucent ink is flattened first, on the same ground
  // it is then checked against.
  return _legible_on(wz_laid_over(_wz_ink(alpha), under), under);
}

QColor _wz_plate() {
  // The glass's opaque base (the mixer's panels in their solid variant).
  return _is_light_mode() ? QColor(250, 250, 251) : QColor(19, 19, 23);
}

QColor _wz_on_plate(const QColor& color) {
  // Held to the plate under a row's hover and selection fill (the ink at up to 10 %), the
  // hardest ground a text on it shows.
  const QColor plate = wz_laid_over(_wz_ink(_wz_alpha(10)), _wz_plate());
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
    // An unchanged theme yields the same text, and skipping it saves Qt a new styling of the
    // widget and its children.
    if (w->styleSheet() != css) w->setStyleSheet(css);
  };
  apply(root);
  for (QWidget* w : root->findChildren<QWidget*>()) apply(w);
}

QPushButton* _wz_ghost_btn(const QString& text) {
  QPushButton* b = _ghost_btn(text);
  _wz_style(b, QStringLiteral("QPushButton { background: transparent; border: none; color: {ghost}; padding: 0 10px; }\n"
                              "QPushButton:hover { color: {ink}; }"));
  return b;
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

namespace {

// The entrance's look without moving the widget: it is painted, faded, `offset` px below its
// place. The layout keeps placing the widget itself, so a page laid out again during its
// entrance (a window that changes size as the page comes in) has its items where they belong.
// It paints through a picture of its own, which keeps effects nested inside it whole.
class RiseEffect : public QGraphicsEffect {
 public:
  explicit RiseEffect(QObject* parent) : QGraphicsEffect(parent) {}
  void set_opacity(double o) {
    _opacity = o;
    update();
  }
  void set_offset(double dy) {
    _offset = dy;
    // The bounding rectangle depends on the offset, so Qt must be told before the repaint or it
    // would clip to the old area.
    updateBoundingRect();
    update();
  }
  QRectF boundingRectFor(const QRectF& rect) const override {
    // Grows only toward the shift: 14 adds 14 px below, -14 adds them above.
    return rect.adjusted(0, std::min(0.0, _offset), 0, std::max(0.0, _offset));
  }

 protected:
  void draw(QPainter* painter) override {
    if (_opacity <= 0.0) return;
    QPoint at;
    const Qt::CoordinateSystem system = sourceIsPixmap() ? Qt::LogicalCoordinates : Qt::DeviceCoordinates;
    const QPixmap pixmap = sourcePixmap(system, &at, QGraphicsEffect::NoPad);
    if (pixmap.isNull()) return;
    painter->save();
    painter->setOpacity(painter->opacity() * _opacity);
    // The device-coordinate picture already carries the world transform, so that is taken off and
    // the offset scaled by hand: 10 px under a vertical scale of 1.5 moves it 15.
    if (system == Qt::DeviceCoordinates) {
      const QTransform t = painter->worldTransform();
      painter->setWorldTransform(QTransform());
      at += QPoint(0, static_cast<int>(std::lround(_offset * t.m22())));
    } else {
      at += QPoint(0, static_cast<int>(std::lround(_offset)));
    }
    painter->drawPixmap(at, pixmap);
    painter->restore();
  }

 private:
  double _opacity = 1.0;
  double _offset = 0.0;
};

}  // namespace

// Sets the starting look before the pause begins, then plays fade and rise side by side. With a
// delay of 100, a fade of 300 and a rise of 400 ms the item is in place at 500 ms. An effect
// already on `w` is deleted by setGraphicsEffect.
QAbstractAnimation* _wz_rise_in(QWidget* w, int delay_ms, int dy, int fade_ms, int rise_ms) {
  auto* fx = new RiseEffect(w);
  fx->set_opacity(0.0);
  fx->set_offset(dy);
  w->setGraphicsEffect(fx);

  auto* seq = new QSequentialAnimationGroup(w);
  seq->addPause(delay_ms);
  auto* group = new QParallelAnimationGroup;
  auto* fade = new QVariantAnimation(group);
  fade->setDuration(fade_ms);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  fade->setEasingCurve(QEasingCurve::OutCubic);
  // The widget owns the effect and deletes it when another is set, perhaps mid-run; the
  // connections end with it and the guard keeps the handlers off a dead pointer.
  QPointer<RiseEffect> guard(fx);
  QObject::connect(fade, &QVariantAnimation::valueChanged, fx, [guard](const QVariant& v) {
    if (guard) guard->set_opacity(v.toDouble());
  });
  auto* rise = new QVariantAnimation(group);
  rise->setDuration(rise_ms);
  rise->setStartValue(double(dy));
  rise->setEndValue(0.0);
  rise->setEasingCurve(QEasingCurve::OutCubic);
  QObject::connect(rise, &QVariantAnimation::valueChanged, fx, [guard](const QVariant& v) {
    if (guard) guard->set_offset(v.toDouble());
  });
  group->addAnimation(fade);
  group->addAnimation(rise);
  seq->addAnimation(group);
  // The effect costs a render pass on every repaint: it goes once the item is in place.
  QObject::connect(seq, &QAbstractAnimation::finished, w, [w] { w->setGraphicsEffect(nullptr); });
  // The animation deletes itself once stopped, so a caller that keeps the result must hold it in a
  // QPointer.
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
  // The layout is on `body` before it is handed over, as QScrollArea asks; the scroll area then
  // owns `body`, and callers add to this inner column, not to the page's own layout.
  scroll->setWidget(body);
  return lay;
}

}  // namespace ostrel
