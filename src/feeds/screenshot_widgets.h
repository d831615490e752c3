#pragma once
// The two windows of a desktop screenshot: the full-screen region picker that a crop request
// runs modally over the whole desktop, and the small corner toast that offers to save the
// capture as a PNG file.
#include <QDialog>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

namespace ostrel {

class ScreenshotRegionOverlay : public QDialog {
  Q_OBJECT
 public:
  // `picture`: the capture of every screen; `desktop`: the virtual desktop's rectangle.
  ScreenshotRegionOverlay(const QPixmap& picture, const QRect& desktop, QWidget* parent = nullptr);
  ~ScreenshotRegionOverlay() override;

  // The chosen area in image pixels, set when the overlay is accepted.
  std::optional<QRect> selected_rect;

  // Image pixels per overlay pixel, horizontally and vertically.
  QPointF _scale() const;
  void _release();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QPixmap _picture;
  bool _dragging = false;
  QPoint _origin, _current;
  bool _grabbed = false;
};

class ScreenshotToast : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kLifetimeMs = 6000;
  ScreenshotToast(const QPixmap& picture, const QString& subtitle, std::function<void()> on_save,
                  QWidget* parent = nullptr);

  std::function<void()> _on_save;
  QTimer _timer;
  void _save();
  // Bottom right of the primary screen's available area, 24 px in from both edges.
  void place();
};

}  // namespace ostrel
