#pragma once
// The setup progress bar: seven thin segments between the title bar and the pages, filled up
// to the current step. The step labels stay hidden until the pointer rests on the bar.
#include <QStringList>
#include <QWidget>

class QPropertyAnimation;

namespace ostrel {

class WizardProgress : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal labelOpacity READ labelOpacity WRITE setLabelOpacity)

 public:
  static const QStringList _STEP_LABELS;
  static constexpr int kSteps = 7;

  explicit WizardProgress(QWidget* parent = nullptr);

  // Clamped into 0-6.
  void set_step(int index);
  int step() const { return _step; }

  qreal labelOpacity() const { return _label_opacity; }
  void setLabelOpacity(qreal v);

  // Segment i's rectangle for a given width.
  static QRectF _segment_rect(int i, int width);

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void fade_labels_to(qreal target);

  int _step = 0;
  qreal _label_opacity = 0.0;
  QPropertyAnimation* _label_anim;
};

}  // namespace ostrel
