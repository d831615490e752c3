#pragma once
// A widget and everything inside it kept as one picture, for a window whose animated
// background changes far more often than what lies on it: a repaint of the background then
// draws the picture instead of painting every panel, label and button over again.
//
// Outside a reuse pass the layer paints its widgets as usual. Within one (`ReusePass`), it
// draws its picture; a picture made stale by a change inside is painted afresh only once the
// layer has been quiet for a moment, so a layer that animates (a meter, a slide) keeps being
// painted directly instead of being pictured again at every frame. GUI thread only.
#include <QElapsedTimer>
#include <QGraphicsEffect>
#include <QPixmap>
#include <QPoint>

class QWidget;

namespace ostrel {

class LayerCache : public QGraphicsEffect {
  Q_OBJECT
 public:
  // How long a layer stays unchanged before its picture is painted again.
  static constexpr int kQuietMs = 300;

  // Becomes `widget`'s graphics effect; follows the paints of everything inside it.
  explicit LayerCache(QWidget* widget);
  ~LayerCache() override;

  // Something inside changed: the picture no longer shows it.
  void invalidate();
  bool picture_valid() const { return !_picture.isNull(); }
  // Pictures painted so far (tests and benchmarks).
  int pictures_painted() const { return _pictures; }

  // While one exists, the given layers draw their pictures.
  class ReusePass {
   public:
    explicit ReusePass(const QList<LayerCache*>& layers);
    ~ReusePass();
    ReusePass(const ReusePass&) = delete;
    ReusePass& operator=(const ReusePass&) = delete;

   private:
    QList<LayerCache*> _layers;
  };

  bool eventFilter(QObject* obj, QEvent* event) override;

 protected:
  void draw(QPainter* painter) override;
  void sourceChanged(ChangeFlags flags) override;

 private:
  QWidget* _widget;
  bool _reuse = false;
  bool _painting_picture = false;
  QPixmap _picture;
  QPoint _offset;
  QElapsedTimer _since_change;
  int _pictures = 0;
};

}  // namespace ostrel
