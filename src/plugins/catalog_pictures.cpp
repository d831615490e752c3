// The picture panel of the Discover page's cards and tiles, and the loader that brings it its
// picture once it is on screen.
#include "core/off_gui.h"
#include "core/paths.h"
#include "plugins/discover_hero.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace ostrel {

namespace {

// The logo a panel without a picture shows, 60 % of its width (or of its height when that is
// less), smoothly scaled once per size: hundreds of tiles share a handful of sizes.
QPixmap scaled_logo(const QSize& panel) {
  static QHash<quint64, QPixmap> cache;
  const quint64 key = (quint64(quint32(panel.width())) << 32) | quint32(panel.height());
  auto it = cache.constFind(key);
  if (it != cache.constEnd()) return *it;
  const QPixmap logo = _ostrel_hero_pix();
  if (logo.isNull() || logo.width() <= 0 || logo.height() <= 0) return QPixmap();
  QSize target(int(panel.width() * 0.6), int(panel.width() * 0.6 * logo.height() / logo.width()));
  if (target.height() > panel.height() * 0.6)
    target = QSize(int(panel.height() * 0.6 * logo.width() / logo.height()), int(panel.height() * 0.6));
  if (target.isEmpty()) return QPixmap();
  if (cache.size() > 64) cache.clear();  // sizes of a page being resized
  return cache[key] = logo.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

// ---- _DiscoverHero ---------------------------------------------------------------------------

_DiscoverHero::_DiscoverHero(int radius, const QString& picture_path, bool all_corners, bool coming_soon,
                             QWidget* parent)
    : _DiscoverHero(radius, CatalogPicture{picture_path, QString(), CatalogHome{}}, all_corners, coming_soon, parent) {}

_DiscoverHero::_DiscoverHero(int radius, const CatalogPicture& picture, bool all_corners, bool coming_soon,
                             QWidget* parent)
    : QWidget(parent), _radius(radius), _all_corners(all_corners), _coming_soon(coming_soon), _source(picture) {
  setAttribute(Qt::WA_StyledBackground, false);
  if (coming_soon || _source.empty()) _state = State::Settled;
}

void _DiscoverHero::_picture_arrived(const QImage& picture) {
  _state = State::Settled;
  if (picture.isNull()) return;
  _pix = QPixmap::fromImage(picture);
  _scaled = QPixmap();
  update();
}

void _DiscoverHero::_picture_deferred() {
  if (_state == State::Asked) _state = State::Idle;
}

QSize _DiscoverHero::_picture_box() const {
  const qreal dpr = std::max<qreal>(1.0, devicePixelRatioF());
  const int w = std::clamp(static_cast<int>(width() * dpr), 200, 1200);
  const int h = std::clamp(static_cast<int>(height() * dpr), 200, 1200);
  return QSize(w, h);
}

void _DiscoverHero::paintEvent(QPaintEvent*) {
  // Painted means on screen: the first time, the picture is asked for.
  if (_state == State::Idle) {
    _state = State::Asked;
    CatalogPictures::shared()->want(this);
  }
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  const QRectF r = rect();
  QPainterPath clip;
  if (_all_corners) {
    clip.addRoundedRect(r, _radius, _radius);
  } else {
    const double k = std::min<double>(_radius, std::min(r.width(), r.height()) / 2);
    clip.moveTo(r.left(), r.bottom());
    clip.lineTo(r.left(), r.top() + k);
    clip.quadTo(r.left(), r.top(), r.left() + k, r.top());
    clip.lineTo(r.right() - k, r.top());
    clip.quadTo(r.right(), r.top(), r.right(), r.top() + k);
    clip.lineTo(r.right(), r.bottom());
    clip.closeSubpath();
  }
  p.setClipPath(clip);
  if (_coming_soon) {
    p.fillPath(clip, QColor(13, 13, 15));
    return;
  }
  if (!_pix.isNull()) {
    // Scaled again only when the panel's size changes, not at every paint.
    const QSize cover = _pix.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
    if (_scaled.size() != cover) _scaled = _pix.scaled(size(), Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const int x = (_scaled.width() - width()) / 2;
    const int y = (_scaled.height() - height()) / 2;
    p.drawPixmap(0, 0, _scaled, x, y, width(), height());
    QLinearGradient shade(r.topLeft(), r.bottomLeft());
    shade.setColorAt(0, QColor(8, 10, 14, 40));
    shade.setColorAt(0.55, QColor(8, 10, 14, 10));
    shade.setColorAt(1, QColor(8, 10, 14, 150));
    p.fillPath(clip, shade);
    return;
  }
  p.fillPath(clip, QColor(11, 12, 16));
  const QPixmap s = scaled_logo(size());
  if (!s.isNull()) p.drawPixmap((width() - s.width()) / 2, (height() - s.height()) / 2, s);
}

// ---- CatalogPictures -------------------------------------------------------------------------

CatalogPictures::CatalogPictures(QObject* parent) : QObject(parent) {}

CatalogPictures* CatalogPictures::shared() {
  static QPointer<CatalogPictures> current;
  if (!current) current = new CatalogPictures(QCoreApplication::instance());
  return current.data();
}

void CatalogPictures::reset_for_tests() {
  _failed.clear();
  _most_at_once = static_cast<int>(_running.size());
  _started = 0;
}

void CatalogPictures::want(_DiscoverHero* hero) {
  if (!hero) return;
  const QString file = hero->picture_source().file;
  if (_failed.waiting(file)) {
    hero->_picture_arrived(QImage());
    return;
  }
  _wanted.emplace_back(hero);
  _pump();
}

void CatalogPictures::_pump() {
  while (static_cast<int>(_running.size()) < kAtOnce && !_wanted.empty()) {
    // The newest first: what the user scrolled to last is what is on screen now.
    QPointer<_DiscoverHero> hero = _wanted.back();
    _wanted.pop_back();
    if (!hero) continue;
    if (!hero->isVisible() || hero->visibleRegion().isEmpty()) {
      hero->_picture_deferred();
      continue;
    }
    const CatalogPicture source = hero->picture_source();
    auto same = _running.find(source.file);
    if (same != _running.end()) {
      same->second.push_back(hero);
      continue;
    }
    _running[source.file].push_back(hero);
    _most_at_once = std::max(_most_at_once, static_cast<int>(_running.size()));
    ++_started;
    const QSize box = hero->_picture_box();
    const QString what = QFileInfo(source.file).completeBaseName();
    QPointer<QObject> self(this);
    _start_off_gui([self, source, box, what] {
      QImage picture;
      // Not had: the download remembers a failed way by itself (and is asked again once its
      // wait is over); a picture that was had and cannot be read is remembered here.
      bool had = false;
      if (source.url.isEmpty() || _cache_catalog_picture(source, what, [] { return _current_work_cancelled(); })) {
        had = true;
        picture = _read_catalog_picture(source.file, box);
      }
      const bool refused = had && picture.isNull() && !_current_work_cancelled();
      deliver_to_gui(self, [self, file = source.file, picture, refused] {
        if (auto* me = static_cast<CatalogPictures*>(self.data())) me->_done(file, picture, refused);
      });
    });
  }
  // Panels that left the screen before their turn ask again when they are painted.
  for (auto it = _wanted.begin(); it != _wanted.end();) {
    if (!*it) it = _wanted.erase(it);
    else ++it;
  }
}

void CatalogPictures::_done(const QString& file, const QImage& picture, bool refused) {
  auto it = _running.find(file);
  std::vector<QPointer<_DiscoverHero>> heroes;
  if (it != _running.end()) {
    heroes = std::move(it->second);
    _running.erase(it);
  }
  if (refused) _failed.failed(file, FetchFailure::Refused);
  for (const auto& h : heroes) {
    if (h) h->_picture_arrived(picture);
  }
  _pump();
}

}  // namespace ostrel
