#pragma once
// The square 5A switch (48 x 27). setChecked can move the knob without emitting.
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace ostrel {

class S5Toggle : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal knobx READ knobx WRITE setKnobx)
 public:
  static constexpr double _OFF_X = 3;
  static constexpr double _ON_X = 24;

  explicit S5Toggle(bool checked = false, QWidget* parent = nullptr);

  bool isChecked() const { return _checked; }
  void setChecked(bool val, bool emit_signal = true);
  // Takes the state without a signal and without the slide: the state as it already was.
  void show_state(bool val);

  qreal knobx() const { return _knobx; }
  void setKnobx(qreal x);

 signals:
  void toggled(bool checked);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void animate();

  bool _checked;
  qreal _knobx;
  QPointer<QPropertyAnimation> _anim;
};

}  // namespace ostrel
