#pragma once
// Now playing from any MPRIS player on Linux, through the `playerctl` command: every 1.2 s
// (at once after a refresh) the followed player's status, metadata and position. The worker
// keeps following the player that last played through its pauses, so that pausing it does
// not make the deck jump to another paused player. A record goes out on every poll; the
// empty record only when the last player went away. A cover is read beside the polls, one at
// a time: a slow file or web server never holds the track's text back, and the poll after it
// came carries it.
#include "feeds/now_playing_record.h"

#include "core/cancel_flag.h"
#include "core/fetch_failures.h"
#include "core/owned_threads.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>

namespace ostrel {

// Largest cover read from a player (a file or a download).
inline constexpr qint64 kMaxCoverBytes = 4 * 1024 * 1024;

// Runs `program` with `args` and a time-out; its trimmed standard output when it exited with
// 0, else "" (also on a time-out or when the program is missing). The run is cut short once
// `keep_going` says no, and at quit.
QString _run_playerctl(const QString& program, const QStringList& args, int timeout_ms,
                       const std::function<bool()>& keep_going = {});
// The same, telling a run that did not end in time (or was cut short) apart: no answer at
// all rather than an empty one.
std::optional<QString> _ask_playerctl(const QString& program, const QStringList& args, int timeout_ms,
                                      const std::function<bool()>& keep_going = {});

// One transport command ("play_pause", "next" or "prev") for `player` ("" leaves the choice
// to playerctl); true when playerctl exited with 0 within 2 s. Other actions run nothing.
// Blocking: never on the GUI thread. Cut short like _run_playerctl.
bool _mpris_control(const QString& action, const QString& player = QString(),
                    const QString& program = QStringLiteral("playerctl"),
                    const std::function<bool()>& keep_going = {});

class MPRISFetchWorker : public NowPlayingSource {
  Q_OBJECT
 public:
  static constexpr QChar _SEP = QChar(0x1F);

  explicit MPRISFetchWorker(QString program = QStringLiteral("playerctl"), int poll_ms = 1200,
                            QObject* parent = nullptr);
  ~MPRISFetchWorker() override;

  void request_refresh() override;
  void stop() override;

  // The player followed now ("" none). Any thread.
  QString owned_player() const;

  // Worker-thread steps, public for tests.
  QString _pc(const QStringList& args) const;
  std::optional<QString> _pc_answer(const QStringList& args) const;
  std::optional<QString> _pick();
  // The cover at `url` ("file://" a regular file, http(s) a download with a 4 s time-out),
  // at most kMaxCoverBytes, cached per URL (8 kept). One that could not be had is left alone
  // for a while (core/fetch_failures.h): a file not there yet or a server that failed is read
  // again after a growing wait, one refused for what it is after the longest.
  std::optional<QByteArray> _art(const QString& url);
  // The cover at `url` when it was read already; otherwise it is asked for beside the polls
  // (the latest asked for is read next, one at a time; a failed one is not read again while
  // it waits) and nothing is returned now. Wakes the poll loop once a cover was read.
  std::optional<QByteArray> _cover_for_poll(const QString& url);
  // Covers asked for and still being read (tests).
  bool _cover_reading() const;
  void poll_once();

 protected:
  void run() override;

 private:
  std::optional<QByteArray> read_cover(const QString& url, FetchFailure* why) const;
  void keep_cover(const QString& url, const QByteArray& data);
  void read_wanted_covers();

  QString _program;
  int _poll_ms;
  PollWaiter _loop;
  mutable std::mutex _m;
  std::optional<QString> _owned;
  std::optional<QString> _last_track_id;  // worker thread only
  mutable std::mutex _art_m;              // the cover cache and the reading beside the polls
  QStringList _art_order;
  QHash<QString, QByteArray> _art_cache;
  FetchFailures _art_failed{64};
  std::optional<QString> _cover_wanted;
  bool _cover_busy = false;
  CancelFlag _cover_cancel;
  OwnedThreads _cover_thread;
};

}  // namespace ostrel
