#include "device_icons/icon_thumbs.h"

#include "core/picture_decoder.h"

#include <QFile>
#include <QImage>
#include <QPixmap>

#include <sys/stat.h>
#include <vector>

namespace ostrel {

namespace {
// Pictures decoded per trip off the window's thread.
constexpr size_t kTrip = 16;
// Pictures kept for files seen again; past this the oldest knowledge is dropped whole.
constexpr int kKnownMax = 4096;

// What `path` is now, or an invalid stamp (the picture is then decoded, never reused).
IconThumbLoader::Stamp stamp_of(const QString& path) {
  IconThumbLoader::Stamp s;
#ifdef Q_OS_UNIX
  struct stat st {};
  if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return s;
  s.dev = qint64(st.st_dev);
  s.ino = qint64(st.st_ino);
  s.size = qint64(st.st_size);
  s.mtime_ns = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctime_ns = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
#else
  Q_UNUSED(path);
#endif
  return s;
}

struct Decoded {
  QImage picture;
  IconThumbLoader::Stamp stamp;
  bool fresh = false;  // decoded now, not known from before
};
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
  // What is known of this trip's files, looked at off the window's thread (the drive may be slow).
  std::vector<Known> known;
  for (const auto& t : trip) {
    paths.push_back(t.second);
    known.push_back(_known.value(t.second));
  }
  const int mine = _generation.current();
  const QSize box = _box;
  const CancelFlag cancel = _cancel;
  run_off_gui<std::vector<Decoded>>(
      this,
      [paths, known, box, cancel] {
        CancelScope scope(cancel);
        std::vector<Decoded> out;
        for (size_t i = 0; i < paths.size(); ++i) {
          if (_current_work_cancelled()) break;
          Decoded d;
          d.stamp = stamp_of(paths[i]);
          if (d.stamp.ino >= 0 && d.stamp == known[i].stamp && !known[i].picture.isNull()) {
            d.picture = known[i].picture;
          } else {
            const QImage img = _decode_picture_file(paths[i], box);
            d.picture = img.isNull() ? img : img.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            d.fresh = true;
            // Changed while it was read: not known as this stamp.
            if (!(stamp_of(paths[i]) == d.stamp)) d.stamp = Stamp{};
          }
          out.push_back(std::move(d));
        }
        return out;
      },
      [this, trip, paths, mine](std::vector<Decoded> images) {
        for (size_t i = 0; i < images.size() && i < paths.size(); ++i) {
          if (!images[i].fresh) continue;
          ++_decoded;
          if (images[i].picture.isNull() || images[i].stamp.ino < 0) {
            _known.remove(paths[i]);
            continue;
          }
          if (_known.size() >= kKnownMax) _known.clear();
          _known.insert(paths[i], Known{images[i].stamp, images[i].picture});
        }
        if (_generation.is_latest(mine)) {
          for (size_t i = 0; i < images.size() && i < trip.size(); ++i)
            if (trip[i].first && !images[i].picture.isNull())
              trip[i].first->setPixmap(QPixmap::fromImage(images[i].picture));
        }
        _next();
      });
}

}  // namespace ostrel
