#pragma once
// The picture panel of the Discover page's featured cards and tiles.
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace ostrel {

// A picture panel: the picture cropped to cover the panel and shaded, or the program's logo
// on a dark ground; coming soon: a plain dark ground.
class _DiscoverHero : public QWidget {
  Q_OBJECT
 public:
  _DiscoverHero(int radius, const QString& picture_path, bool all_corners, bool coming_soon,
                QWidget* parent = nullptr);
  bool has_picture() const { return !_pix.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _radius;
  bool _all_corners;
  bool _coming_soon;
  QPixmap _pix;
  // The picture scaled to cover the panel at its present size: scaled again only when the
  // panel's size changes, not at every paint (a picture up to 1600 pixels a side).
  QPixmap _covering;
};

}  // namespace ostrel
