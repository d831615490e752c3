#pragma once
// The deck's playlist carousel: the user's arrangement (pinned playlists first, then a manual
// order, some hidden) kept in the settings store, the order it gives a playlist list, and the
// process-wide carousel state the browse workers, the cover pre-cache and the order dialog
// share (the last ordered list, the 80 x 80 covers by carousel index, the art URLs of the
// track list last sent).
//
// The arrangement functions take the settings object of the calling thread. The shared state
// may be read and replaced from any thread; every call is atomic with respect to the others.
#include "core/json_fwd.h"

#include <QByteArray>
#include <QHash>
#include <QSettings>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

struct LibraryPlaylist {
  QString name;
  QString uri;
  QString owner;
  QString image_url;
  qint64 tracks = 0;
  bool operator==(const LibraryPlaylist& o) const { return uri == o.uri && name == o.name; }
};

// The client's `get_playlists_with_art` records as playlists.
std::vector<LibraryPlaylist> _library_playlists(const std::vector<Json>& records);

// The most playlists an order, pinned or hidden list in the settings is read for.
inline constexpr int kCarouselMaxUris = 1000;
inline const QString kCarouselOrderKey = QStringLiteral("spotify_carousel_order");
inline const QString kCarouselPinnedKey = QStringLiteral("spotify_carousel_pinned");
inline const QString kCarouselHiddenKey = QStringLiteral("spotify_carousel_hidden");

// Each key holds a JSON array of URIs as text; anything else reads as empty.
QStringList _carousel_order_get(QSettings& s);
void _carousel_order_set(QSettings& s, const QStringList& uris);
QStringList _carousel_hidden_get(QSettings& s);
void _carousel_hidden_set(QSettings& s, const QStringList& uris);  // stored sorted
QStringList _carousel_pinned_get(QSettings& s);
void _carousel_pinned_set(QSettings& s, const QStringList& uris);
// The newest pin goes to the front; an empty URI is ignored.
// Pins `uri` first. A new pin beyond kCarouselMaxUris pinned is refused (false, logged): the
// next read would leave the oldest pin out.
bool _carousel_pin(QSettings& s, const QString& uri);
void _carousel_unpin(QSettings& s, const QString& uri);

// Pinned ones first in pin order, then the manually ordered ones, then the rest in the order
// given; nothing is left out.
std::vector<LibraryPlaylist> _carousel_sorted(std::vector<LibraryPlaylist> playlists, const QStringList& pinned,
                                              const QStringList& order);
// The carousel: hidden playlists left out, then sorted as above.
std::vector<LibraryPlaylist> _apply_carousel_order(std::vector<LibraryPlaylist> playlists, const QStringList& pinned,
                                                   const QStringList& order, const QStringList& hidden);
std::vector<LibraryPlaylist> _apply_carousel_order(QSettings& s, std::vector<LibraryPlaylist> playlists);
// Entries at the front whose URI is pinned, up to the first that is not.
int _carousel_lead_pin_count(const std::vector<LibraryPlaylist>& ordered, const QStringList& pinned);

// Carousel index -> 80 x 80 Rgb565Image. A build starts a map of its own: downloads of an
// older build land in the map they started with, never in the current one.
class CoverMap {
 public:
  std::optional<QByteArray> get(int index) const;
  void put(int index, const QByteArray& pixels);
  int size() const;
  qint64 bytes() const;

 private:
  mutable std::mutex _m;
  QHash<int, QByteArray> _covers;
};

class CarouselState {
 public:
  using Playlists = std::shared_ptr<const std::vector<LibraryPlaylist>>;
  // The list of the last build or pre-cache; null before the first.
  static Playlists playlists();
  static void set_playlists(std::vector<LibraryPlaylist> list);
  // The current cover map; null before the first build, pre-cache or reset.
  static std::shared_ptr<CoverMap> covers();
  // Replaces the map by an empty one and returns it.
  static std::shared_ptr<CoverMap> reset_covers();
  // The current map, made when there is none.
  static std::shared_ptr<CoverMap> covers_or_new();

  // List index -> album-art URL of the track list last sent.
  static QHash<int, QString> track_art_urls();
  static void clear_track_art_urls();
  static void put_track_art_url(int index, const QString& url);

  // Tests: back to the state of a fresh process.
  static void _reset_for_tests();
};

}  // namespace ostrel
