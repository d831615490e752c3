#pragma once
// A busy indicator: a 270-degree arc that turns clockwise while started.
#include <QTimer>
#include <QWidget>

namespace ostrel {

class SpinnerWidget : public QWidget {
  Q_OBJECT
 public:
  explicit SpinnerWidget(int size = 44, const QString& color = QString(), QWidget* parent = nullptr);

  void start();
  void stop();
  int angle() const { return _angle; }
  bool isSpinning() const { return _timer.isActive(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _tick();

  QString _color;
  int _angle = 0;
  QTimer _timer;
};

}  // namespace ostrel
