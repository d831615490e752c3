#include "device_icons/icon_thumbs.h"

#include "core/picture_decoder.h"

#include <QImage>
#include <QPixmap>

#include <vector>

namespace ostrel {

namespace {
// Pictures decoded per trip off the window's thread.
constexpr size_t kTrip = 16;
}  // namespace

IconThumbLoader::IconThumbLoader(const QSize& box, QObject* parent) : QObject(parent), _box(box) {}

IconThumbLoader::~IconThumbLoader() { _cancel.raise(); }

void IconThumbLoader::add(QLabel* label, const QString& path) {
  if (!label || path.isEmpty()) return;
  _queue.emplace_back(label, path);
  if (!_running) _next();
}

void IconThumbLoader::clear() {
  _queue.clear();
  _generation.drop_all();
}

void IconThumbLoader::_next() {
  if (_queue.empty()) {
    _running = false;
    return;
  }
  _running = true;
  std::vector<std::pair<QPointer<QLabel>, QString>> trip;
  while (!_queue.empty() && trip.size() < kTrip) {
    trip.push_back(std::move(_queue.front()));
    _queue.pop_front();
  }
  std::vector<QString> paths;
  for (const auto& t : trip) paths.push_back(t.second);
  const int mine = _generation.current();
  const QSize box = _box;
  const CancelFlag cancel = _cancel;
  run_off_gui<std::vector<QImage>>(
      this,
      [paths, box, cancel] {
        CancelScope scope(cancel);
        std::vector<QImage> out;
        for (const QString& path : paths) {
          if (_current_work_cancelled()) break;
          const QImage img = _decode_picture_file(path, box);
          out.push_back(img.isNull() ? img : img.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        }
        return out;
      },
      [this, trip, mine](std::vector<QImage> images) {
        if (_generation.is_latest(mine)) {
          for (size_t i = 0; i < images.size() && i < trip.size(); ++i)
            if (trip[i].first && !images[i].isNull()) trip[i].first->setPixmap(QPixmap::fromImage(images[i]));
        }
        _next();
      });
}

}  // namespace ostrel
