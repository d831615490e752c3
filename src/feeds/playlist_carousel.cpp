/*
 * Keeps three lists of playlist URIs (order, pinned, hidden) as JSON text in the settings and
 * arranges a playlist list by them. Client records become LibraryPlaylist values, and
 * _apply_carousel_order then drops the hidden ones and sorts the rest by pin and order position. A
 * separate process-wide store, guarded by one mutex, holds the last list, the cover map and the
 * art URLs. Its getters hand out shared pointers or copies, so a caller can go on using what it
 * got after another thread has replaced the stored value.
 */
#include "feeds/playlist_carousel.h"

#include "core/json.h"

#include <QHash>

#include <algorithm>

namespace ostrel {

// One playlist per record, in the given order. An empty URI is not filtered out here; the order
// dialog skips such entries when it makes its rows.
std::vector<LibraryPlaylist> _library_playlists(const std::vector<Json>& records) {
  std::vector<LibraryPlaylist> out;
  out.reserve(records.size());
  for (const Json& r : records) {
    LibraryPlaylist p;
    p.name = json_string(r, "name");
    p.uri = json_string(r, "uri");
    p.owner = json_string(r, "owner");
    p.image_url = json_string(r, "image_url");
    p.tracks = json_int64(r, "tracks", 0);
    out.push_back(std::move(p));
  }
  return out;
}

namespace {

QStringList read_uris(QSettings& s, const QString& key) {
  const QString text = s.value(key, QString()).toString();
  // A missing key or blank text is an empty list and never reaches the parser.
  if (text.trimmed().isEmpty()) return {};
  // Playlists are listed 50 at a time: an order, a pinned or a hidden list longer than its
  // bound is read no further (and written back at that length by the next change).
  static const JsonKeep uris = JsonKeep::array(kCarouselMaxUris, JsonKeep::scalar());
  JsonLimits limits;
  limits.keep = &uris;
  JsonParseReport report;
  bool ok = false;
  const QByteArray bytes = text.toUtf8();
  const Json j = json_parse_limited(bytes.constData(), bytes.constData() + bytes.size(), limits, &ok, nullptr, &report);
  if (!ok || !j.is_array()) return {};
  if (report.top_left_out > 0)
    qWarning("Playlist list %s holds more than %d playlists: the rest are left out", qPrintable(key), kCarouselMaxUris);
  QStringList out;
  // An element that is not a string still takes its place as text, so ["a", 5, "b"] gives three
  // entries.
  for (const Json& e : j) out << (e.is_string() ? to_q(e.get<std::string>()) : json_to_qstring(e));
  return out;
}

void write_uris(QSettings& s, const QString& key, const QStringList& uris) {
  Json a = Json::array();
  for (const QString& u : uris) a.push_back(u.toStdString());
  // With the replace handler dump() substitutes invalid UTF-8, where the default handler would
  // throw.
  s.setValue(key, QString::fromStdString(a.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

}  // namespace

QStringList _carousel_order_get(QSettings& s) { return read_uris(s, kCarouselOrderKey); }
void _carousel_order_set(QSettings& s, const QStringList& uris) { write_uris(s, kCarouselOrderKey, uris); }
QStringList _carousel_hidden_get(QSettings& s) { return read_uris(s, kCarouselHiddenKey); }
void _carousel_hidden_set(QSettings& s, const QStringList& uris) {
  // Only membership counts for hidden playlists, so the list can be sorted and freed of
  // duplicates, and equal sets give the same text. The order and pinned lists must not be treated
  // like this: there the position is the information.
  QStringList sorted = uris;
  sorted.removeDuplicates();
  std::sort(sorted.begin(), sorted.end());
  write_uris(s, kCarouselHiddenKey, sorted);
}
QStringList _carousel_pinned_get(QSettings& s) { return read_uris(s, kCarouselPinnedKey); }
void _carousel_pinned_set(QSettings& s, const QStringList& uris) { write_uris(s, kCarouselPinnedKey, uris); }

bool _carousel_pin(QSettings& s, const QString& uri) {
  if (uri.isEmpty()) return false;
  QStringList pinned = _carousel_pinned_get(s);
  // Removing comes before the size check, so pinning a playlist again moves it to the front even
  // when the list is full. With 1000 pinned, a known URI leaves 999 and passes; a new one removes
  // nothing, finds 1000 and is refused with the settings untouched.
  if (pinned.removeAll(uri) == 0 && pinned.size() >= kCarouselMaxUris) {
    qWarning("[SpotBrowse] Not pinned: %d playlists are pinned already, the most kept. Unpin one first",
             kCarouselMaxUris);
    return false;
  }
  pinned.prepend(uri);
  _carousel_pinned_set(s, pinned);
  return true;
}

void _carousel_unpin(QSettings& s, const QString& uri) {
  if (uri.isEmpty()) return;
  QStringList pinned = _carousel_pinned_get(s);
  pinned.removeAll(uri);
  _carousel_pinned_set(s, pinned);
}

// Sorts by a pair: (0, pin position) for pinned playlists, (1, order position) for the others.
// With pinned [C], order [B, A] and the list A, B, C, D the keys are A (1,1), B (1,0), C (0,0) and
// D (1,3), which gives C, B, A, D.
std::vector<LibraryPlaylist> _carousel_sorted(std::vector<LibraryPlaylist> playlists, const QStringList& pinned,
                                              const QStringList& order) {
  if (pinned.isEmpty() && order.isEmpty()) return playlists;
  QHash<QString, int> pin_pos, order_pos;
  // Filled from the back because insert() replaces an earlier value: the first position of a
  // repeated URI wins, so [X, Y, X] puts X at 0.
  for (int i = pinned.size() - 1; i >= 0; --i) pin_pos.insert(pinned[i], i);
  for (int i = order.size() - 1; i >= 0; --i) order_pos.insert(order[i], i);
  const int unknown = order.size() + 1;
  auto key = [&](const LibraryPlaylist& p) {
    auto pin = pin_pos.constFind(p.uri);
    if (pin != pin_pos.constEnd()) return std::make_pair(0, *pin);
    return std::make_pair(1, order_pos.value(p.uri, unknown));
  };
  // The sort has to be stable: all playlists in neither list share the key (1, unknown), and only
  // stability keeps them in the order given.
  std::stable_sort(playlists.begin(), playlists.end(),
                   [&](const LibraryPlaylist& a, const LibraryPlaylist& b) { return key(a) < key(b); });
  return playlists;
}

std::vector<LibraryPlaylist> _apply_carousel_order(std::vector<LibraryPlaylist> playlists, const QStringList& pinned,
                                                   const QStringList& order, const QStringList& hidden) {
  // Hiding wins over pinning: a playlist in both lists is left out.
  if (!hidden.isEmpty()) {
    playlists.erase(std::remove_if(playlists.begin(), playlists.end(),
                                   [&](const LibraryPlaylist& p) { return hidden.contains(p.uri); }),
                    playlists.end());
  }
  return _carousel_sorted(std::move(playlists), pinned, order);
}

std::vector<LibraryPlaylist> _apply_carousel_order(QSettings& s, std::vector<LibraryPlaylist> playlists) {
  return _apply_carousel_order(std::move(playlists), _carousel_pinned_get(s), _carousel_order_get(s),
                               _carousel_hidden_get(s));
}

// Expects a list already sorted with the pins in front. The count can be lower than pinned.size(),
// as a pinned playlist may be hidden or absent from the list.
int _carousel_lead_pin_count(const std::vector<LibraryPlaylist>& ordered, const QStringList& pinned) {
  int n = 0;
  for (const auto& p : ordered) {
    if (!pinned.contains(p.uri)) break;
    ++n;
  }
  return n;
}

// ---- Cover map ----

std::optional<QByteArray> CoverMap::get(int index) const {
  std::lock_guard<std::mutex> l(_m);
  auto it = _covers.constFind(index);
  // An index without a cover gives nullopt, which is distinct from a stored empty array.
  if (it == _covers.constEnd()) return std::nullopt;
  return *it;
}

void CoverMap::put(int index, const QByteArray& pixels) {
  std::lock_guard<std::mutex> l(_m);
  _covers.insert(index, pixels);
}

int CoverMap::size() const {
  std::lock_guard<std::mutex> l(_m);
  return _covers.size();
}

// Sums the pixel arrays only, without the map's own overhead.
qint64 CoverMap::bytes() const {
  std::lock_guard<std::mutex> l(_m);
  qint64 n = 0;
  for (const QByteArray& b : _covers) n += b.size();
  return n;
}

// ---- Shared state ----

namespace {
struct CarouselStore {
  std::mutex m;
  CarouselState::Playlists playlists;
  std::shared_ptr<CoverMap> covers;
  QHash<int, QString> art_urls;
};
CarouselStore& carousel_store() {
  // Made on first use; C++ guarantees that threads arriving together still construct it once.
  static CarouselStore s;
  return s;
}
}  // namespace

CarouselState::Playlists CarouselState::playlists() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  return carousel_store().playlists;
}

void CarouselState::set_playlists(std::vector<LibraryPlaylist> list) {
  // A new list is published and the old one is never edited, so a reader holding the earlier
  // pointer keeps a consistent list.
  auto p = std::make_shared<const std::vector<LibraryPlaylist>>(std::move(list));
  std::lock_guard<std::mutex> l(carousel_store().m);
  carousel_store().playlists = std::move(p);
}

std::shared_ptr<CoverMap> CarouselState::covers() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  return carousel_store().covers;
}

std::shared_ptr<CoverMap> CarouselState::reset_covers() {
  auto fresh = std::make_shared<CoverMap>();
  std::lock_guard<std::mutex> l(carousel_store().m);
  carousel_store().covers = fresh;
  // Returns its own pointer, not the stored one, so that the caller gets the map it installed even
  // if another thread resets right after.
  return fresh;
}

std::shared_ptr<CoverMap> CarouselState::covers_or_new() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  // The test and the creation share one lock, so two threads calling at once get the same map.
  if (!carousel_store().covers) carousel_store().covers = std::make_shared<CoverMap>();
  return carousel_store().covers;
}

QHash<int, QString> CarouselState::track_art_urls() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  // The copy is made while the lock is held; later changes to the store don't show in it.
  return carousel_store().art_urls;
}

void CarouselState::clear_track_art_urls() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  carousel_store().art_urls.clear();
}

void CarouselState::put_track_art_url(int index, const QString& url) {
  std::lock_guard<std::mutex> l(carousel_store().m);
  carousel_store().art_urls.insert(index, url);
}

void CarouselState::_reset_for_tests() {
  std::lock_guard<std::mutex> l(carousel_store().m);
  carousel_store().playlists.reset();
  carousel_store().covers.reset();
  carousel_store().art_urls.clear();
}

}  // namespace ostrel
