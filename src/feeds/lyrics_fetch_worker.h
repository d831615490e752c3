#pragma once
// One synced-lyrics lookup for a track against LRCLIB: the exact lookups first (full artist,
// first artist, cleaned title), then the search, whose closest synced result by duration
// counts when within 45 s. Every failure is a miss; a miss yields an empty list.
//
// The service's address is the setting `lyrics_lrclib_base`. A search over several other
// providers is not part of this build.
#include "core/http_client.h"
#include "feeds/fetch_thread.h"
#include "feeds/lyric_lines.h"

#include <QString>

#include <atomic>
#include <utility>
#include <vector>

class QSettings;

namespace ostrel {

inline constexpr const char* LRCLIB_BASE_KEY = "lyrics_lrclib_base";
inline constexpr const char* DEFAULT_LRCLIB_BASE = "https://lrclib.net";
QString _lrclib_base(QSettings* settings);

QString _clean_title(const QString& title);
QString _first_artist(const QString& artist);

class LyricsFetchWorker : public FetchThread {
  Q_OBJECT
 public:
  LyricsFetchWorker(QString base, QString track_id, QString title, QString artist, QString album = QString(),
                    int duration_s = 0, QObject* parent = nullptr);

  // No further lookup step starts, a request under way ends and nothing is emitted; the
  // owner's interruption request (quit) does the same. Any thread.
  void stop() { _aborted = true; }
  bool aborted() const { return _aborted.load(); }
  QString track_id() const { return _track_id; }

  // (LRC text, source tag) of the first hit, or ("", "none").
  std::pair<QString, QString> lookup();

 signals:
  void lyrics_ready(const QString& track_id, const ostrel::LyricLines& lines);

 protected:
  void run() override;

 private:
  bool given_up() const;
  HttpResponse lrclib_get(const QString& url);
  QString get(const QString& title, const QString& artist);
  QString search(const QString& title, const QString& artist);
  QString label() const;

  QString _base, _track_id, _title, _artist, _album;
  int _duration_s;
  std::atomic<bool> _aborted{false};
};

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::LyricLines)
