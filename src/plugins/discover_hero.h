#pragma once
// The picture panel of the Discover page's featured cards and tiles, and the one loader of
// their pictures. A panel asks for its picture the first time it is painted, that is when it
// is on screen: a tile scrolled out of sight fetches nothing, decodes nothing and holds no
// picture. The loader fetches and decodes a few pictures at a time, the newest asked first,
// and passes over a panel that has left the screen before its turn (it asks again when it
// is painted again).
#include "core/fetch_failures.h"
#include "plugins/marketplace_catalog.h"

#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <deque>
#include <map>
#include <set>
#include <vector>

namespace ostrel {

// A picture panel: the picture cropped to cover the panel and shaded, or the program's logo
// on a dark ground; coming soon: a plain dark ground.
class _DiscoverHero : public QWidget {
  Q_OBJECT
 public:
  // A picture file on disk (a first-party package's own), or none.
  _DiscoverHero(int radius, const QString& picture_path, bool all_corners, bool coming_soon,
                QWidget* parent = nullptr);
  // A catalog entry's picture: its file, or its web address cached in that file.
  _DiscoverHero(int radius, const CatalogPicture& picture, bool all_corners, bool coming_soon,
                QWidget* parent = nullptr);
  bool has_picture() const { return !_pix.isNull(); }
  // The loader has answered (a picture or none).
  bool picture_settled() const { return _state == State::Settled; }
  const CatalogPicture& picture_source() const { return _source; }

  // The loader's answers: the picture (null for none), or "not now" (the panel had left the
  // screen before its turn; it asks again at its next paint).
  void _picture_arrived(const QImage& picture);
  void _picture_deferred();
  // The box its picture is decoded to cover, in device pixels.
  QSize _picture_box() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  enum class State { Idle, Asked, Settled };
  int _radius;
  bool _all_corners;
  bool _coming_soon;
  CatalogPicture _source;
  State _state = State::Idle;
  QPixmap _pix;
  QPixmap _scaled;  // _pix covering the panel at its size now
};

// The process's loader of catalog pictures. GUI thread; the fetches and decodes run on the
// process's background threads, at most kAtOnce of them at a time.
class CatalogPictures : public QObject {
  Q_OBJECT
 public:
  static constexpr int kAtOnce = 3;
  static CatalogPictures* shared();

  // `hero` is on screen and wants its picture.
  void want(_DiscoverHero* hero);

  // Tests and benchmarks: jobs running now, the most that ever ran at once, jobs started
  // (each fetches or reads one picture), and panels waiting for their turn.
  int running() const { return static_cast<int>(_running.size()); }
  int most_at_once() const { return _most_at_once; }
  int started() const { return _started; }
  int waiting() const { return static_cast<int>(_wanted.size()); }
  // Forgets the pictures that could not be read (tests).
  void reset_for_tests();

 private:
  explicit CatalogPictures(QObject* parent);
  void _pump();
  void _done(const QString& file, const QImage& picture, bool refused);

  std::deque<QPointer<_DiscoverHero>> _wanted;  // newest last
  // Per picture file being fetched or read: the panels waiting for it.
  std::map<QString, std::vector<QPointer<_DiscoverHero>>> _running;
  // Pictures that were had and could not be read: not read again for a while (one whose
  // download failed is left alone by the download itself, and asked again after its wait).
  FetchFailures _failed{CATALOG_PICTURE_CACHE_FILES};
  int _most_at_once = 0;
  int _started = 0;
};

}  // namespace ostrel
