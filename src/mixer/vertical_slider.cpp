/*
 * Draws a fader and turns mouse, wheel and programmatic changes into one clamped value. All of
 * them pass through setValue, which stores _value, emits the signal on a real change and moves
 * _disp, the position actually painted, either at once or by a glide. _disp may therefore differ
 * from _value while a glide or bounce runs. The level display is separate: set_meter stores a
 * target, and each _ease_meter call takes one step towards it, so it has to be called repeatedly.
 */
#include "mixer/vertical_slider.h"

#include "ui/palette.h"
#include "ui/theme.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QRadialGradient>
#include <QSequentialAnimationGroup>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {

// The timer starts at the first call, so only differences between two results have meaning.
double monotonic_seconds() {
  static QElapsedTimer timer = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return timer.nsecsElapsed() / 1e9;
}

QColor with_alpha(QColor c, double a) {
  c.setAlphaF(std::clamp(a, 0.0, 1.0));
  return c;
}

}  // namespace

// The start value is stored without a signal, and an empty colour becomes the accent colour.
VerticalSlider::VerticalSlider(const QString& label, int value, const QString& color, QWidget* parent)
    : QWidget(parent), _label(label), _color(color.isEmpty() ? ACCENT : color) {
  _clock = monotonic_seconds;
  _value = std::clamp(value, 0, 100);
  _disp = _value;
  // Each value change restarts this timer, so the number stays until 1.5 s after the last change.
  _readout_timer.setSingleShot(true);
  _readout_timer.setInterval(1500);
  connect(&_readout_timer, &QTimer::timeout, this, &VerticalSlider::_on_readout_end);
  setMinimumWidth(56);
  setMaximumWidth(96);
  setMinimumHeight(200);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setCursor(Qt::PointingHandCursor);
  // Without tracking, move events arrive only while a button is held and the label's hover would
  // go unnoticed.
  setMouseTracking(true);
}

void VerticalSlider::setLabel(const QString& text) {
  _label = text;
  update();
}

void VerticalSlider::setColor(const QString& color) {
  _color = color;
  update();
}

// The floor of one pixel keeps _pos_to_value from dividing by zero in a very low widget.
double VerticalSlider::track_height() const { return std::max(1.0, track_bottom() - track_top()); }

// Follows the drawn value, not the stored one. At height 276 the track runs from 28 to 228, and 75
// lies at y = 78.
double VerticalSlider::thumb_y() const { return track_top() + track_height() * (1.0 - _disp / 100.0); }

QRectF VerticalSlider::label_rect() const { return QRectF(2, track_bottom() + 10, width() - 4, 28); }

// The pointer clears itself when the finished animation is deleted, so it doubles as the running
// flag.
bool VerticalSlider::bouncing() const { return !_bounce.isNull(); }

bool VerticalSlider::squeezing() const { return !_squash_anim.isNull(); }

// Written by the glide and the bounce; it leaves _value alone and emits nothing.
void VerticalSlider::setDispValue(double v) {
  _disp = v;
  update();
}

void VerticalSlider::setLabelOpacity(double v) {
  _label_opacity = v;
  update();
}

void VerticalSlider::setSquashLevel(double v) {
  _squash = v;
  update();
}

void VerticalSlider::setValue(int v, bool animate) {
  v = std::clamp(v, 0, 100);
  const int old = _value;
  // A jump of nine or more points squeezes the thumb: 40 to 49 does, 40 to 48 does not.
  if (std::abs(v - old) >= 9) _start_squeeze();
  _value = v;
  if (v != old) {
    // The bounce also writes dispValue and would fight with the new position.
    _stop_bounce();
    emit valueChanged(v);
    _readout = true;
    _readout_timer.start();
  }
  if (animate && std::abs(_disp - v) > 0.5) {
    if (_glide) _glide->stop();
    // Five milliseconds per point, held between 140 and 480: a distance of 20 takes 140 ms, 60
    // takes 300 and 100 takes 480.
    const int ms = std::max(140, std::min(480, static_cast<int>(std::abs(_disp - v) * 5)));
    auto* anim = new QPropertyAnimation(this, "dispValue", this);
    anim->setDuration(ms);
    anim->setStartValue(_disp);
    anim->setEndValue(static_cast<double>(v));
    anim->setEasingCurve(QEasingCurve::OutCubic);
    _glide = anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    // A glide still running would overwrite the position set here with its next frame.
    if (_glide) _glide->stop();
    _disp = v;
    update();
  }
}

void VerticalSlider::_on_readout_end() {
  _readout = false;
  if (_label_fade) _label_fade->stop();
  // The name starts invisible as soon as the number goes, then fades in.
  _label_opacity = 0.0;
  auto* anim = new QPropertyAnimation(this, "labelOpacity", this);
  anim->setDuration(380);
  anim->setStartValue(0.0);
  anim->setEndValue(1.0);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  _label_fade = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void VerticalSlider::_start_squeeze() {
  // Two animations on the same property would overwrite each other.
  if (_squash_anim) _squash_anim->stop();
  auto* anim = new QPropertyAnimation(this, "squashLevel", this);
  anim->setDuration(340);
  anim->setStartValue(1.0);
  anim->setEndValue(0.0);
  // The elastic curve swings past zero, so the level turns negative for moments and the thumb
  // becomes briefly narrow and tall.
  anim->setEasingCurve(QEasingCurve::OutElastic);
  _squash_anim = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

// Lifts only the drawn thumb and lets it fall back; the value stays and no signal leaves. From a
// value of 2 it rises to 14 and returns to 2.
void VerticalSlider::_start_bounce() {
  if (_bounce) return;
  auto* group = new QSequentialAnimationGroup(this);
  auto* up = new QPropertyAnimation(this, "dispValue", group);
  up->setDuration(150);
  up->setStartValue(static_cast<double>(_value));
  up->setEndValue(static_cast<double>(std::min(100, _value + 12)));
  up->setEasingCurve(QEasingCurve::OutQuad);
  auto* down = new QPropertyAnimation(this, "dispValue", group);
  down->setDuration(450);
  down->setStartValue(static_cast<double>(std::min(100, _value + 12)));
  down->setEndValue(static_cast<double>(_value));
  down->setEasingCurve(QEasingCurve::OutBounce);
  group->addAnimation(up);
  group->addAnimation(down);
  _bounce = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void VerticalSlider::_stop_bounce() {
  if (_bounce) {
    _bounce->stop();  // deletes itself
    // The group is deleted later by the event loop; clearing the pointer now lets a new bounce
    // start at once.
    _bounce = nullptr;
  }
}

void VerticalSlider::set_meter(double level) {
  // A NaN would pass through the clamp and stay in the eased level, so it counts as silence.
  if (std::isnan(level)) level = 0.0;
  _meter_target = std::clamp(level, 0.0, 1.0);
  const double now = _clock ? _clock() : monotonic_seconds();
  // The thumb hops when sound arrives on a channel turned almost fully down, at most once in 2.5
  // seconds and not during a drag.
  if (_value < 3 && _meter_target > 0.05 && !_dragging && now - _last_bounce > 2.5 && !_bounce) {
    _last_bounce = now;
    _start_bounce();
  }
}

// Each call closes a fixed share of the remaining gap, more when rising than when falling.
// Activity rising from 0 goes 0.3, 0.51, 0.657; a level falling from 1 to 0 goes 0.78, 0.61.
void VerticalSlider::_ease_meter() {
  const double old_activity = _activity;
  const double old_level = _meter;
  const double act_target = (_dragging || _meter_target > 0.02) ? 1.0 : 0.0;
  // Shares of a gap never quite reach the target, so the last 0.004 is jumped; after that nothing
  // changes and repaints stop.
  if (std::abs(act_target - _activity) < 0.004) _activity = act_target;
  else _activity += (act_target - _activity) * (act_target > _activity ? 0.3 : 0.08);
  if (std::abs(_meter_target - _meter) < 0.004) _meter = _meter_target;
  else _meter += (_meter_target - _meter) * (_meter_target > _meter ? 0.45 : 0.22);
  if (_activity != old_activity || _meter != old_level) update();
}

int VerticalSlider::_pos_to_value(double y) const {
  // Positions above or below the track clamp to 100 or 0, so a drag may leave it.
  const double ratio = std::clamp(1.0 - (y - track_top()) / track_height(), 0.0, 1.0);
  return static_cast<int>(ratio * 100.0);
}

// A quarter catches the drag within 2 points, but only once armed by a distance of more than 10.
// In a drag from 35, raw 48 to 52 gives 50; raw 53 lets go, and 50 cannot catch again until the
// raw value reaches 39 or 61. Fine positions near a quarter thus stay reachable.
int VerticalSlider::_detent_filter(int raw) {
  for (int q : _SS_QUARTERS) {
    if (std::abs(raw - q) > 10) _armed.insert(q);
  }
  if (_caught) {
    // While caught, the quarter is returned for small movements, so the fader does not tremble
    // around it.
    if (std::abs(raw - *_caught) <= 2) return *_caught;
    _caught.reset();
  }
  for (int q : _SS_QUARTERS) {
    if (_armed.count(q) && std::abs(raw - q) <= 2) {
      _armed.erase(q);
      _caught = q;
      return q;
    }
  }
  return raw;
}

void VerticalSlider::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // A press on the label is a click and must not start a drag, or the value would drop to 0.
  if (label_rect().contains(event->pos())) {
    emit labelClicked();
    return;
  }
  _dragging = true;
  // Arming starts from the value before the press, so a fader already resting near a quarter is
  // not pulled onto it by a small correction.
  _armed.clear();
  for (int q : _SS_QUARTERS) {
    if (std::abs(_value - q) > 10) _armed.insert(q);
  }
  _caught.reset();
  // The press glides to its position; later moves follow the pointer directly.
  setValue(_detent_filter(_pos_to_value(event->pos().y())), true);
}

void VerticalSlider::mouseMoveEvent(QMouseEvent* event) {
  if (_dragging) {
    setValue(_detent_filter(_pos_to_value(event->pos().y())), false);
    return;
  }
  const bool hover = label_rect().contains(event->pos());
  if (hover != _label_hover) {
    _label_hover = hover;
    update();
  }
}

void VerticalSlider::mouseReleaseEvent(QMouseEvent* event) {
  (void)event;
  _dragging = false;
}

void VerticalSlider::wheelEvent(QWheelEvent* event) {
  // Each wheel event steps by two points whatever its size and bypasses the detents; setValue
  // keeps the ends.
  setValue(_value + (event->angleDelta().y() > 0 ? 2 : -2), false);
  event->accept();
}

void VerticalSlider::leaveEvent(QEvent* event) {
  (void)event;
  // No move event arrives once the pointer is outside, so the hover has to be cleared here.
  if (_label_hover) {
    _label_hover = false;
    update();
  }
}

void VerticalSlider::paintEvent(QPaintEvent* event) {
  (void)event;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const bool light = _is_light_mode();
  const double w = width();
  const double top = track_top();
  const double bottom = track_bottom();
  const double th = track_height();
  const double cx = w / 2.0;
  const double tx = cx - TRACK_W / 2.0;
  const double ty = thumb_y();

  // Track.
  p.setPen(Qt::NoPen);
  p.setBrush(light ? QColor(0, 0, 0, 36) : QColor(255, 255, 255, 41));
  p.drawRoundedRect(QRectF(tx, top, TRACK_W, th), 6, 6);

  // Ticks, fading in between 64 and 80 px of width.
  const double a = std::clamp((w - 64.0) / 16.0, 0.0, 1.0);
  if (a > 0.01) {
    const QColor base = light ? QColor(0, 0, 0) : QColor(255, 255, 255);
    for (int i = 0; i <= 16; ++i) {
      // Every fourth of the 17 ticks is longer, which puts the long ones at the detent quarters.
      const bool major = i % 4 == 0;
      const double y = top + th * i / 16.0;
      const double len = major ? 5 : 3;
      p.setPen(QPen(with_alpha(base, (major ? 0.2 : 0.1) * a), 1));
      p.drawLine(QPointF(tx - 4 - len, y), QPointF(tx - 4, y));
      p.drawLine(QPointF(tx + 16, y), QPointF(tx + 16 + len, y));
    }
  }

  // Fill, blending from the idle colour to the channel colour with activity.
  const double fill_h = bottom - ty;
  QColor fill;
  bool filled = false;
  QPainterPath fill_path;
  if (fill_h > 1) {
    const QColor idle = light ? QColor(158, 158, 164) : QColor(255, 255, 255);
    QColor chan(_color);
    // A colour text Qt cannot read falls back to the accent colour.
    if (!chan.isValid()) chan = QColor(ACCENT);
    // At activity 0.5 an idle 255 and a channel 55 mix to 155.
    auto mix = [&](int i0, int c0) { return static_cast<int>(i0 + (c0 - i0) * _activity); };
    fill = QColor(mix(idle.red(), chan.red()), mix(idle.green(), chan.green()), mix(idle.blue(), chan.blue()));
    QLinearGradient grad(QPointF(0, ty), QPointF(0, bottom));
    grad.setColorAt(0, fill);
    grad.setColorAt(1, fill.darker(185));
    fill_path.addRoundedRect(QRectF(tx, ty, TRACK_W, fill_h), 6, 6);
    p.setPen(Qt::NoPen);
    p.fillPath(fill_path, grad);
    filled = true;
  }

  // Level band inside the fill.
  if (_meter > 0.001 && filled) {
    // The band is a share of the fill, not of the track: level 0.5 in a fill of 120 px is 60 px
    // high, so it never passes the thumb.
    const double band = _meter * fill_h;
    const QColor lit = fill.lighter(175);
    QLinearGradient grad(QPointF(0, bottom - band), QPointF(0, bottom));
    grad.setColorAt(0, with_alpha(lit, 0.92));
    grad.setColorAt(1, with_alpha(lit, 0.45));
    QPainterPath band_path;
    band_path.addRoundedRect(QRectF(tx, bottom - band, TRACK_W, band), 6, 6);
    // The clip keeps the band inside the fill's rounded corners; restoring removes it before the
    // thumb and label are drawn.
    p.save();
    p.setClipPath(fill_path);
    p.fillPath(band_path, grad);
    p.restore();
  }

  // Thumb with its shadow.
  const double rx = THUMB_R * (1 + 0.38 * _squash);
  const double ry = THUMB_R * (1 - 0.3 * _squash);
  QRadialGradient shadow(QPointF(cx, ty), 13);
  shadow.setColorAt(0, QColor(0, 0, 0, 50));
  shadow.setColorAt(1, QColor(0, 0, 0, 0));
  // With no fill drawn, the tick pen would still be set and outline the thumb.
  p.setPen(Qt::NoPen);
  p.setBrush(shadow);
  p.drawEllipse(QPointF(cx, ty), rx + 5, ry + 5);
  p.setBrush(light ? QColor(0, 0, 0) : QColor(255, 255, 255));
  p.drawEllipse(QPointF(cx, ty), rx, ry);

  // Label chip.
  const QRectF chip = label_rect();
  if (_label_hover) {
    p.setBrush(QColor(CARD2).lighter(140));
    p.drawRoundedRect(chip, 14, 14);
  }
  if (_readout) {
    QFont f(MONO(), 11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(WHITE));
    // Shows the drawn value, so the number counts along with a glide.
    p.drawText(chip, Qt::AlignCenter, QString::number(static_cast<int>(std::nearbyint(_disp))));
  } else {
    QFont f(MONO(), 9);
    f.setBold(true);
    f.setLetterSpacing(QFont::PercentageSpacing, 110);
    p.setFont(f);
    QColor c(_label_hover ? WHITE : GRAY);
    c.setAlphaF(c.alphaF() * std::clamp(_label_opacity, 0.0, 1.0));
    p.setPen(c);
    // A label wider than the chip loses its end, never both ends.
    const QString shown = p.fontMetrics().elidedText(_label.toUpper(), Qt::ElideRight, static_cast<int>(chip.width()) - 8);
    p.drawText(chip, Qt::AlignCenter, shown);
    // A shortened label is whole in the slider's tooltip (set here, where its room is known).
    const QString tip = shown == _label.toUpper() ? QString() : _label;
    // Compared first, so an ordinary repaint does not set the tooltip again.
    if (toolTip() != tip) setToolTip(tip);
  }
}

}  // namespace ostrel
