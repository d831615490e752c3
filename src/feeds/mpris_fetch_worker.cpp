#include "feeds/mpris_fetch_worker.h"

#include "core/child_process.h"
#include "core/log.h"
#include "core/picture_decoder.h"
#include "feeds/shared_http.h"

#include <QDebug>
#include <QProcess>
#include <QUrl>

#include <chrono>

namespace ostrel {

std::optional<QString> _ask_playerctl(const QString& program, const QStringList& args, int timeout_ms,
                                      const std::function<bool()>& keep_going) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(program, args);
  if (!_wait_child(p, timeout_ms, keep_going)) return std::nullopt;
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return QString();
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString _run_playerctl(const QString& program, const QStringList& args, int timeout_ms,
                       const std::function<bool()>& keep_going) {
  return _ask_playerctl(program, args, timeout_ms, keep_going).value_or(QString());
}

bool _mpris_control(const QString& action, const QString& player, const QString& program,
                    const std::function<bool()>& keep_going) {
  QString cmd;
  if (action == QLatin1String("play_pause")) cmd = QStringLiteral("play-pause");
  else if (action == QLatin1String("next")) cmd = QStringLiteral("next");
  else if (action == QLatin1String("prev")) cmd = QStringLiteral("previous");
  else return false;
  QStringList args;
  if (!player.isEmpty()) args << QStringLiteral("-p") << player;
  args << cmd;
  QProcess p;
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(program, args);
  if (!_wait_child(p, 2000, keep_going)) return false;
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

namespace {

// The metadata fields of one poll, read in one call so that they belong to one track. A
// player's text may hold any character, U+001F (the separator between the fields) included,
// and playerctl cannot escape a separator of its own choosing; but its markup_escape writes
// every control character as a character reference ("&#x1f;"), so an escaped field never
// holds the separator and no text can reach another field.
const QStringList kMetadataKeys = {QStringLiteral("title"), QStringLiteral("artist"), QStringLiteral("album"),
                                   QStringLiteral("mpris:artUrl"), QStringLiteral("mpris:length")};

QString metadata_format() {
  QStringList fields;
  for (const QString& key : kMetadataKeys) fields << QStringLiteral("{{markup_escape(%1)}}").arg(key);
  return fields.join(MPRISFetchWorker::_SEP);
}

// The text a markup_escape field stood for: the five named entities and character references
// back to their characters. Every "&" in such a field begins one of them, so the reading is exact.
QString unescape_markup(const QString& s) {
  if (!s.contains(QLatin1Char('&'))) return s;
  QString out;
  out.reserve(s.size());
  for (int i = 0; i < s.size();) {
    const int semi = s.at(i) == QLatin1Char('&') ? s.indexOf(QLatin1Char(';'), i + 1) : -1;
    if (semi > i && semi - i <= 10) {
      const QStringRef name = s.midRef(i + 1, semi - i - 1);
      static const std::pair<const char*, char> kNamed[] = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      uint cp = 0;
      for (const auto& [entity, c] : kNamed)
        if (name == QLatin1String(entity)) cp = static_cast<uchar>(c);
      if (!cp && name.size() > 1 && name.at(0) == QLatin1Char('#')) {
        bool ok = false;
        const bool hex = name.at(1) == QLatin1Char('x') || name.at(1) == QLatin1Char('X');
        const uint v = hex ? name.mid(2).toUInt(&ok, 16) : name.mid(1).toUInt(&ok, 10);
        if (ok && v > 0 && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) cp = v;
      }
      if (cp) {
        const char32_t c = cp;
        out += QString::fromUcs4(&c, 1);
        i = semi + 1;
        continue;
      }
    }
    out += s.at(i++);
  }
  return out;
}

}  // namespace

MPRISFetchWorker::MPRISFetchWorker(QString program, int poll_ms, QObject* parent)
    : NowPlayingSource(parent), _program(std::move(program)), _poll_ms(poll_ms) {
  register_now_playing_types();
}

MPRISFetchWorker::~MPRISFetchWorker() {
  stop();
  wait();
  _cover_thread.join_all();
}

void MPRISFetchWorker::request_refresh() { _loop.wake(); }

void MPRISFetchWorker::stop() {
  _loop.stop();
  _cover_cancel.raise();  // a cover on its way is cut short
}

QString MPRISFetchWorker::owned_player() const {
  std::lock_guard<std::mutex> l(_m);
  return _owned.value_or(QString());
}

QString MPRISFetchWorker::_pc(const QStringList& args) const { return _pc_answer(args).value_or(QString()); }

std::optional<QString> MPRISFetchWorker::_pc_answer(const QStringList& args) const {
  return _ask_playerctl(_program, args, 1500, [this] { return _loop.running(); });
}

std::optional<QString> MPRISFetchWorker::_pick() {
  QStringList players;
  for (const QString& line : _pc({QStringLiteral("-l")}).split(QLatin1Char('\n'))) {
    if (!line.trimmed().isEmpty()) players << line.trimmed();
  }
  QStringList playing;
  for (const QString& p : players) {
    if (_pc({QStringLiteral("-p"), p, QStringLiteral("status")}).toLower() == QLatin1String("playing")) playing << p;
  }
  std::lock_guard<std::mutex> l(_m);
  if (players.isEmpty()) {
    _owned.reset();
    return std::nullopt;
  }
  if (!playing.isEmpty()) {
    if (_owned && playing.contains(*_owned)) return _owned;
    _owned = playing.first();
    return _owned;
  }
  if (_owned && players.contains(*_owned)) return _owned;
  _owned = players.first();
  return _owned;
}

std::optional<QByteArray> MPRISFetchWorker::read_cover(const QString& url, FetchFailure* why) const {
  // A file not there yet (a player writes its cover a moment after the track starts) or a
  // server that failed is tried again; one refused for what it is is left alone longer.
  *why = FetchFailure::Transient;
  if (url.startsWith(QLatin1String("file://"))) {
    // Only a regular file, judged as it is opened: a player that names a FIFO or a device, or
    // swaps one in for the file, must not hang or flood us.
    QString refusal;
    std::optional<QByteArray> data = _read_regular_file(QUrl(url).toLocalFile(), kMaxCoverBytes, &refusal);
    if (!refusal.isEmpty()) *why = FetchFailure::Refused;
    if (!data || data->isEmpty()) return std::nullopt;
    return data;
  }
  const QString lower = url.toLower();
  if (lower.startsWith(QLatin1String("http://")) || lower.startsWith(QLatin1String("https://"))) {
    HttpRequest req;
    req.url = url;
    req.timeout_s = 4.0;
    req.max_body_bytes = kMaxCoverBytes;
    HttpResponse resp = _get_spot_http_session().request(req);
    if (!resp.error.isEmpty() || resp.status != 200 || resp.too_large || resp.body.isEmpty()) {
      *why = resp.body.isEmpty() && resp.ok() ? FetchFailure::Refused : _fetch_failure_of(resp);
      return std::nullopt;
    }
    return resp.body;
  }
  *why = FetchFailure::Refused;  // no way to read it
  return std::nullopt;
}

void MPRISFetchWorker::keep_cover(const QString& url, const QByteArray& data) {
  std::lock_guard<std::mutex> l(_art_m);
  if (!_art_cache.contains(url)) _art_order << url;
  _art_cache.insert(url, data);
  while (_art_order.size() > 8) _art_cache.remove(_art_order.takeFirst());
}

std::optional<QByteArray> MPRISFetchWorker::_art(const QString& url) {
  if (url.isEmpty()) return std::nullopt;
  {
    std::lock_guard<std::mutex> l(_art_m);
    auto it = _art_cache.constFind(url);
    if (it != _art_cache.constEnd()) return *it;
  }
  if (_art_failed.waiting(url)) return std::nullopt;
  std::optional<QByteArray> data;
  FetchFailure why = FetchFailure::Transient;
  try {
    data = read_cover(url, &why);
  } catch (...) {
    data.reset();
  }
  if (data) {
    _art_failed.succeeded(url);
    keep_cover(url, *data);
  } else if (!_cover_cancel.raised()) {
    _art_failed.failed(url, why);
  }
  return data;
}

std::optional<QByteArray> MPRISFetchWorker::_cover_for_poll(const QString& url) {
  if (url.isEmpty()) return std::nullopt;
  std::lock_guard<std::mutex> l(_art_m);
  auto it = _art_cache.constFind(url);
  if (it != _art_cache.constEnd()) return *it;
  if (_art_failed.waiting(url)) return std::nullopt;
  _cover_wanted = url;
  if (!_cover_busy && !_cover_cancel.raised()) {
    _cover_busy = true;
    _cover_thread.start([this] { read_wanted_covers(); });
  }
  return std::nullopt;
}

bool MPRISFetchWorker::_cover_reading() const {
  std::lock_guard<std::mutex> l(_art_m);
  return _cover_busy;
}

void MPRISFetchWorker::read_wanted_covers() {
  CancelScope scope(_cover_cancel);
  for (;;) {
    QString url;
    {
      std::lock_guard<std::mutex> l(_art_m);
      if (!_cover_wanted || _cover_cancel.raised()) {
        _cover_wanted.reset();
        _cover_busy = false;
        return;
      }
      url = *_cover_wanted;
      _cover_wanted.reset();
      if (_art_cache.contains(url) || _art_failed.waiting(url)) continue;
    }
    _art(url);
    if (!_cover_cancel.raised()) _loop.wake();
  }
}

void MPRISFetchWorker::poll_once() {
  const std::optional<QString> player = _pick();
  if (!player) {
    if (_last_track_id) {
      _last_track_id.reset();
      emit spotify_data(nullptr);
    }
    return;
  }
  const QString status = _pc({QStringLiteral("-p"), *player, QStringLiteral("status")}).toLower();
  static const QString format = metadata_format();
  const std::optional<QString> metadata =
      _pc_answer({QStringLiteral("-p"), *player, QStringLiteral("metadata"), QStringLiteral("--format"), format});
  // A player too slow to answer (a busy machine, a hung player) has told nothing: its title
  // is not its name. The last record stands until a pass reads one.
  if (!metadata) return;
  const QStringList parts = metadata->split(_SEP);
  auto part = [&parts](int i) { return i < parts.size() ? unescape_markup(parts.at(i)).trimmed() : QString(); };
  const QString title = part(0), artist = part(1), album = part(2), art_url = part(3);
  bool ok = false;
  const double pos_s = _pc({QStringLiteral("-p"), *player, QStringLiteral("position")}).toDouble(&ok);
  const qint64 position = ok ? static_cast<qint64>(pos_s * 1000.0) : 0;
  const qint64 length_us = part(4).toLongLong(&ok);
  const qint64 duration = ok ? length_us / 1000 : 0;

  QString track_id = title + QLatin1Char('|') + artist;
  while (track_id.startsWith(QLatin1Char('|'))) track_id.remove(0, 1);
  while (track_id.endsWith(QLatin1Char('|'))) track_id.chop(1);
  if (track_id.isEmpty()) track_id = *player;
  QString source = album;
  if (source.isEmpty()) {
    source = player->section(QLatin1Char('.'), 0, 0).trimmed();
    if (source.isEmpty()) source = *player;
  }

  const std::optional<QByteArray> art = _cover_for_poll(art_url);
  _last_track_id = track_id;

  NowPlayingRecord r;
  r.track_id = track_id;
  r.title = title.isEmpty() ? QStringLiteral("—") : title;
  r.artist = artist;
  r.album = source;
  r.device = source;
  r.source_app = *player;
  r.art_bytes = art;
  r._no_cover_coming = art_url.isEmpty();
  r.position_ms = position;
  r.duration_ms = duration;
  r.is_playing = status == QLatin1String("playing");
  r.liked.reset();
  emit spotify_data(make_now_playing(std::move(r)));
}

void MPRISFetchWorker::run() {
  while (_loop.running()) {
    if (!run_contained([this] { poll_once(); }, QStringLiteral("MPRISFetchWorker")))
      qDebug().noquote() << QStringLiteral("MPRIS poll failed");
    _loop.wait(_poll_ms / 1000.0);
  }
}

}  // namespace ostrel
