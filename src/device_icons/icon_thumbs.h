#pragma once
// The pictures of icon cards, decoded off the window's thread: the deck's drive and the icon
// folders are disks of unknown speed, and a folder may hold hundreds of files. Cards show at
// once without a picture; each picture is set on its label when it arrives, in trips of a few
// at a time, one trip after another. A label gone by then is skipped; a grid that is rebuilt
// clears what is still to come. A picture whose file is as it was when last decoded (the same
// file, size and times) is not decoded again: a grid rebuilt after an import or a delete would
// otherwise read and decode every picture on a slow drive once more.
#include "core/cancel_flag.h"
#include "core/off_gui.h"

#include <QHash>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <deque>
#include <utility>

namespace ostrel {

class IconThumbLoader : public QObject {
 public:
  // `box`: the label's picture is fitted into it (aspect kept, small pictures enlarged).
  explicit IconThumbLoader(const QSize& box, QObject* parent = nullptr);
  // The trip under way stops after the picture it is decoding.
  ~IconThumbLoader() override;

  // Queues the picture of `path` for `label`. GUI thread.
  void add(QLabel* label, const QString& path);
  // Drops what is queued and every answer still to come.
  void clear();
  // Nothing queued and no trip under way (tests).
  bool idle() const { return !_running && _queue.empty(); }
  // Pictures decoded so far (tests).
  int decoded() const { return _decoded; }

  // What a file was when its picture was decoded.
  struct Stamp {
    qint64 dev = -1, ino = -1, size = -1, mtime_ns = -1, ctime_ns = -1;
    bool operator==(const Stamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
    }
  };
  struct Known {
    Stamp stamp;
    QImage picture;
  };

 private:
  void _next();

  QSize _box;
  std::deque<std::pair<QPointer<QLabel>, QString>> _queue;
  bool _running = false;
  RequestGeneration _generation;
  CancelFlag _cancel;
  QHash<QString, Known> _known;
  int _decoded = 0;
};

}  // namespace ostrel
