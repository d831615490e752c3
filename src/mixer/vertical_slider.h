#pragma once
// The painted fader of one slider channel: a vertical track with fill, thumb, label chip and
// a live level band. Pure presentation and input; every value change leaves through
// valueChanged whatever its source. GUI thread only.
#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <set>
#include <utility>

class QPropertyAnimation;
class QSequentialAnimationGroup;

namespace ostrel {

class VerticalSlider : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double dispValue READ dispValue WRITE setDispValue)
  Q_PROPERTY(double labelOpacity READ labelOpacity WRITE setLabelOpacity)
  Q_PROPERTY(double squashLevel READ squashLevel WRITE setSquashLevel)

 public:
  static constexpr int TRACK_W = 12;
  static constexpr int THUMB_R = 8;
  static constexpr int PAD_TOP = 28;
  static constexpr int PAD_BOT = 48;
  static constexpr int _SS_QUARTERS[5] = {0, 25, 50, 75, 100};

  explicit VerticalSlider(const QString& label = QStringLiteral("CH"), int value = 80,
                          const QString& color = QString(), QWidget* parent = nullptr);

  int value() const { return _value; }
  void setValue(int v, bool animate = false);

  void set_meter(double level);
  void _ease_meter();

  double dispValue() const { return _disp; }
  void setDispValue(double v);
  double labelOpacity() const { return _label_opacity; }
  void setLabelOpacity(double v);
  double squashLevel() const { return _squash; }
  void setSquashLevel(double v);

  // Geometry from the current size.
  double track_top() const { return PAD_TOP; }
  double track_bottom() const { return height() - PAD_BOT; }
  double track_height() const;
  double thumb_y() const;
  QRectF label_rect() const;
  // Value of a vertical position on the track (0-100, truncated).
  int _pos_to_value(double y) const;
  // The detent filter of one raw drag value (updates the drag's detent state).
  int _detent_filter(int raw);

  // The label chip's text and the channel colour; each setter repaints.
  QString label() const { return _label; }
  void setLabel(const QString& text);
  QString color() const { return _color; }
  void setColor(const QString& color);

  // State read by tests and the page.
  bool readout_shown() const { return _readout; }
  bool dragging() const { return _dragging; }
  double meter_level() const { return _meter; }
  double meter_target() const { return _meter_target; }
  double activity() const { return _activity; }
  bool bouncing() const;
  bool squeezing() const;
  // Monotonic seconds for the bounce's spacing; tests replace it.
  void set_clock(std::function<double()> clock) { _clock = std::move(clock); }

 signals:
  void valueChanged(int value);
  void labelClicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _start_squeeze();
  void _start_bounce();
  void _stop_bounce();
  void _on_readout_end();

  QString _label;
  QString _color;
  std::function<double()> _clock;
  int _value = 0;
  double _disp = 0.0;
  bool _dragging = false;
  bool _label_hover = false;
  bool _readout = false;
  QTimer _readout_timer;
  double _label_opacity = 1.0;
  double _meter = 0.0;
  double _meter_target = 0.0;
  double _activity = 0.0;
  double _squash = 0.0;
  double _last_bounce = -1e9;
  std::set<int> _armed;
  std::optional<int> _caught;
  QPointer<QPropertyAnimation> _glide;
  QPointer<QPropertyAnimation> _label_fade;
  QPointer<QPropertyAnimation> _squash_anim;
  QPointer<QSequentialAnimationGroup> _bounce;
};

}  // namespace ostrel
