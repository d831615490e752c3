#pragma once
// The short bar at the top of the primary screen that names the profile just applied.
#include <QLabel>
#include <QTimer>
#include <QWidget>

namespace ostrel {

class ProfileSwitchOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit ProfileSwitchOverlay(QWidget* parent = nullptr);
  // Shows "Switched to <name>" for duration_ms; a new call restarts the time.
  void show_switch(const QString& name, int duration_ms);
  QString text() const { return _label->text(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _label;
  QTimer _hide_timer;
};

}  // namespace ostrel
