/*
 * Finds the synced lyrics of one track over HTTP and hands them on as timed lines. run() calls
 * lookup(), which tries get() with ever looser names and then search(), each going through
 * lrclib_get(); the first text found is parsed by _parse_lrc and emitted with the track's id. A
 * failed request becomes an empty text, so the chain simply moves on to its next step. given_up()
 * is asked between the steps and during a request, which is how a stop takes effect midway.
 */
#include "feeds/lyrics_fetch_worker.h"

#include "core/json.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "feeds/shared_http.h"

#include <QDebug>
#include <QRegularExpression>
#include <QSettings>
#include <QUrlQuery>

#include <cmath>
#include <cstdio>

namespace ostrel {

// The callers append paths that start with a slash, so trailing ones are cut here: a base ending
// in "//" loses both.
QString _lrclib_base(QSettings* settings) {
  QString base = settings ? settings->value(QString::fromLatin1(LRCLIB_BASE_KEY), QString::fromLatin1(DEFAULT_LRCLIB_BASE)).toString()
                          : QString::fromLatin1(DEFAULT_LRCLIB_BASE);
  while (base.endsWith(QLatin1Char('/'))) base.chop(1);
  return base;
}

// Drops bracketed parts with the space before them, then a dash directly followed by a version
// word and all that comes after: "Song (feat. X) - Live at Y" becomes "Song", while "Song - 2011
// Remaster" stays whole. A title that is all brackets comes out empty, which lookup() has to
// handle.
QString _clean_title(const QString& title) {
  if (title.isEmpty()) return title;
  static const QRegularExpression brackets(QStringLiteral("\\s*[\\(\\[][^\\)\\]]*[\\)\\]]"));
  static const QRegularExpression suffix(
      QStringLiteral("\\s*-\\s*(Remaster|Remastered|Remix|Live|Acoustic|Mono|Stereo|Edit|Version)\\b.*$"),
      QRegularExpression::CaseInsensitiveOption);
  QString t = title;
  t.remove(brackets);
  t.remove(suffix);
  return t.trimmed();
}

QString _first_artist(const QString& artist) {
  if (artist.isEmpty()) return artist;
  static const QStringList seps = {QStringLiteral(","),    QStringLiteral(" feat."), QStringLiteral(" feat "),
                                   QStringLiteral(" ft."), QStringLiteral(" ft "),   QStringLiteral(" & "),
                                   QStringLiteral(" x "),  QStringLiteral(" X "),    QStringLiteral(" with ")};
  // The list's order decides, not the place in the text: "A & B, C" is cut at the comma and gives
  // "A & B". A separator at position 0 is passed over, as no name stands before it.
  for (const QString& sep : seps) {
    const int at = artist.indexOf(sep, 0, Qt::CaseInsensitive);
    if (at > 0) return artist.left(at).trimmed();
  }
  return artist.trimmed();
}

LyricsFetchWorker::LyricsFetchWorker(QString base, QString track_id, QString title, QString artist, QString album,
                                     int duration_s, QObject* parent)
    : FetchThread(parent),
      _base(std::move(base)),
      _track_id(std::move(track_id)),
      _title(std::move(title)),
      _artist(std::move(artist)),
      _album(std::move(album)),
      _duration_s(duration_s) {
  // Queued delivery to another thread needs the list type registered, under the same spelling the
  // signal uses.
  qRegisterMetaType<ostrel::LyricLines>("ostrel::LyricLines");
}

QString LyricsFetchWorker::label() const {
  QString l = _title + QStringLiteral(" — ") + _artist;
  // With no artist the joined text ends in a dash, with no title it starts with one; both ends are
  // stripped.
  static const QRegularExpression ends(QStringLiteral("^[\\s—]+|[\\s—]+$"));
  return l.remove(ends);
}

bool LyricsFetchWorker::given_up() const { return _aborted.load() || isInterruptionRequested(); }

HttpResponse LyricsFetchWorker::lrclib_get(const QString& url) {
  HttpRequest req;
  req.url = url;
  req.timeout_s = 6.0;
  req.headers << qMakePair(QByteArray("User-Agent"),
                           QByteArray("OstrelControl (") + QByteArray(DEFAULT_MAKER_BASE_URL) + QByteArray(")"));
  // A lookup nobody waits for any more (a new track, quit) ends its request at once.
  req.on_progress = [this](qint64, qint64) { return !given_up(); };
  return _get_spot_http_session().request(req);
}

QString LyricsFetchWorker::get(const QString& title, const QString& artist) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("track_name"), title);
  q.addQueryItem(QStringLiteral("artist_name"), artist);
  // An unknown duration is left out instead of being sent as 0.
  if (_duration_s > 0) q.addQueryItem(QStringLiteral("duration"), QString::number(_duration_s));
  const HttpResponse r = lrclib_get(_base + QStringLiteral("/api/get?") + q.toString(QUrl::FullyEncoded));
  if (!r.error.isEmpty() || r.status != 200) {
    qDebug().noquote() << QStringLiteral("[lyrics] lrclib error: %1").arg(r.error.isEmpty() ? QString::number(r.status) : r.error);
    return QString();
  }
  static const JsonKeep lyrics = JsonKeep::object({{"syncedLyrics", JsonKeep::scalar()}});
  JsonLimits limits;
  limits.keep = &lyrics;
  bool ok = false;
  const Json j = json_parse_limited(r.body.constData(), r.body.constData() + r.body.size(), limits, &ok);
  return ok ? json_string(j, "syncedLyrics") : QString();
}

QString LyricsFetchWorker::search(const QString& title, const QString& artist) {
  QUrlQuery q;
  q.addQueryItem(QStringLiteral("track_name"), title);
  q.addQueryItem(QStringLiteral("artist_name"), artist);
  const HttpResponse r = lrclib_get(_base + QStringLiteral("/api/search?") + q.toString(QUrl::FullyEncoded));
  if (!r.error.isEmpty() || r.status != 200) {
    qDebug().noquote() << QStringLiteral("[lyrics] lrclib search error: %1")
                              .arg(r.error.isEmpty() ? QString::number(r.status) : r.error);
    return QString();
  }
  // The best of the first matches: a search answers a handful.
  static const JsonKeep matches = JsonKeep::array(
      20, JsonKeep::object({{"syncedLyrics", JsonKeep::scalar()}, {"duration", JsonKeep::scalar()}}));
  JsonLimits limits;
  limits.keep = &matches;
  bool ok = false;
  const Json j = json_parse_limited(r.body.constData(), r.body.constData() + r.body.size(), limits, &ok);
  if (!ok || !j.is_array()) return QString();
  QString best;
  double best_diff = -1;
  for (const Json& item : j) {
    const QString synced = json_string(item, "syncedLyrics");
    if (synced.isEmpty()) continue;
    // Without a duration to compare, the service's own order decides and the first match with
    // synced text wins.
    if (_duration_s <= 0) return synced;
    // A match without a duration counts as 0 s, so its difference is the track's whole length. For
    // a 200 s track, matches of 215 s and 190 s differ by 15 and 10 and the second wins; on a tie
    // the earlier one stays.
    const double d = std::fabs(json_number(item, "duration", JsonNumber::Number).value_or(0.0) - _duration_s);
    if (best_diff < 0 || d < best_diff) {
      best_diff = d;
      best = synced;
    }
  }
  // Exactly 45 s still counts. With no synced match best_diff is still -1 and the empty text is
  // returned below.
  if (_duration_s > 0 && best_diff > 45.0) return QString();
  return best;
}

// For "Song (Live)" by "A, B" the requests are that title with "A, B", the same title with "A",
// "Song" with "A", and last a search for "Song" and "A". A step that would only repeat the names
// of an earlier one is skipped.
std::pair<QString, QString> LyricsFetchWorker::lookup() {
  const QString primary = _first_artist(_artist);
  const QString cleaned = _clean_title(_title);
  auto hit = [](const QString& text, const char* tag) -> std::optional<std::pair<QString, QString>> {
    if (!text.isEmpty()) return std::make_pair(text, QString::fromLatin1(tag));
    return std::nullopt;
  };
  if (given_up()) return {QString(), QStringLiteral("none")};
  if (auto h = hit(get(_title, _artist), "lrclib:get")) return *h;
  if (given_up()) return {QString(), QStringLiteral("none")};
  if (primary != _artist)
    if (auto h = hit(get(_title, primary), "lrclib:get-primary")) return *h;
  if (given_up()) return {QString(), QStringLiteral("none")};
  if (!cleaned.isEmpty() && cleaned != _title)
    if (auto h = hit(get(cleaned, primary), "lrclib:get-cleaned")) return *h;
  if (given_up()) return {QString(), QStringLiteral("none")};
  if (auto h = hit(search(cleaned.isEmpty() ? _title : cleaned, primary), "lrclib:search")) return *h;
  return {QString(), QStringLiteral("none")};
}

void LyricsFetchWorker::run() {
  run_contained(
      [this] {
        const QString lbl = label();
        std::printf("[lyrics] fetching: %s\n", lbl.toUtf8().constData());
        std::fflush(stdout);
        const auto [text, source] = lookup();
        // A stop during the last request leaves lookup() with an ordinary miss; without this check
        // it would be emitted as one.
        if (given_up()) {
          std::printf("[lyrics] aborted: %s\n", lbl.toUtf8().constData());
          std::fflush(stdout);
          return;
        }
        const LyricLines lines = _parse_lrc(text);
        // Parsed lines decide, not the text: a text without a usable time tag is logged as a miss
        // under the source that gave it, and the later lookup steps are not tried for it.
        if (!lines.empty())
          std::printf("[lyrics] HIT  source=%s lines=%d track=%s\n", source.toUtf8().constData(),
                      static_cast<int>(lines.size()), lbl.toUtf8().constData());
        else
          std::printf("[lyrics] MISS source=%s track=%s\n", source.toUtf8().constData(), lbl.toUtf8().constData());
        std::fflush(stdout);
        emit lyrics_ready(_track_id, lines);
      },
      QStringLiteral("LyricsFetchWorker"));
}

}  // namespace ostrel
