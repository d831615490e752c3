#pragma once
// The small bars that float at the top centre of the primary screen above every window: the
// recording bar, the test-run bar and the profile-switch notice share this base.
#include <QPoint>
#include <QRect>
#include <QString>
#include <QWidget>

#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;

namespace ostrel {

// A timer the bars blink and hide with; tests hand in timers of a clock they advance by hand.
class OverlayTimer : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual void start(int ms) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;

 signals:
  void timeout();
};

// Makes a timer owned by `parent`; single-shot or repeating.
using OverlayTimerFactory = std::function<OverlayTimer*(bool single_shot, QObject* parent)>;

// The timer of a real clock (a QTimer).
OverlayTimer* _qt_overlay_timer(bool single_shot, QObject* parent);

// Text colours on the bars' fixed dark fill. The theme's WHITE and GRAY are black in the light
// theme and would vanish on it, so the bars keep the dark theme's light values in both.
extern const QString OVERLAY_TEXT;
extern const QString OVERLAY_HINT;

// Top-left corner of a bar `width` wide: centred on the available area, 18 px below its top.
QPoint _overlay_position(const QRect& available, int width);

class _FloatingOverlay : public QWidget {
  Q_OBJECT

 public:
  // An empty border colour means the palette's RED.
  explicit _FloatingOverlay(const QString& border_color = QString(), int width = 420,
                            OverlayTimerFactory timers = {});

  virtual void start_display();
  virtual void stop_display();

  QString border_color() const { return _border; }
  // The bar's area in the screen pixels a global input listener reports.
  QRect screen_area() const;

 signals:
  void stop_clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  QHBoxLayout* row() const { return _row; }
  OverlayTimer* make_timer(bool single_shot);
  // A 14 x 14 round dot, coloured when `color` is not empty.
  static QWidget* make_dot(QWidget* parent, const QString& color);
  static void color_dot(QWidget* dot, const QString& color);
  // A bold 13-point label in `color`.
  static QLabel* make_title(QWidget* parent, const QString& text, const QString& color);
  QPushButton* make_stop_button();

 private:
  QString _border;
  QHBoxLayout* _row = nullptr;
  OverlayTimerFactory _timers;
};

}  // namespace ostrel
