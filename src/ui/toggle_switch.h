/*
 * Declares a widget whose boolean state and knob position are stored separately, so the position
 * can be animated as the Qt property offset while isChecked already gives the new state.
 */
#pragma once
// The round animated on/off switch (51 x 31). Emits toggled only when the state changes.
#include <QPointer>
#include <QPropertyAnimation>
#include <QWidget>

namespace ostrel {

class ToggleSwitch : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal offset READ offset WRITE setOffset)
 public:
  // With radius 12, the knob centred at 15.5 begins at 3.5 and the one at 35.5 ends at 47.5: both
  // stay 2.5px inside the track, which spans 1 to 50.
  static constexpr double _KNOB_R = 12;
  static constexpr double _LEFT_X = 15.5;
  static constexpr double _RIGHT_X = 35.5;

  explicit ToggleSwitch(bool checked = false, QWidget* parent = nullptr, const QString& on_color = QString(),
                        const QString& knob_on_color = QString());

  bool isChecked() const { return _checked; }
  void setChecked(bool val);

  qreal offset() const { return _offset; }
  void setOffset(qreal x);

 signals:
  void toggled(bool checked);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void animate();

  bool _checked;
  qreal _offset;
  QString _on_color;
  QString _knob_on_color;
  QPointer<QPropertyAnimation> _anim;
};

}  // namespace ostrel
