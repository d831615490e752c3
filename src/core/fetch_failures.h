#pragma once
// What could not be fetched lately (a cover, a favicon, a catalog picture), so that a poll, a
// list rebuilt or a deck that keeps asking does not fetch it again and again, while a picture
// that was only unlucky comes back soon:
//  - refused for what it is (too large, not a picture, a decode refused): left alone for
//    kFetchLongestWaitMs; the same address gives the same bytes, and a bomb is not tried again
//    at every poll;
//  - failed on its way (no connection, a time-out, an HTTP status, a file not there yet): tried
//    again after kFetchFirstRetryMs, a wait that doubles with each failure in a row, up to
//    kFetchLongestWaitMs.
// A success forgets it. Each memory keeps at most its count; the oldest failure goes first.
// Thread-safe.
#include <QHash>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <list>
#include <mutex>

namespace ostrel {

struct HttpResponse;

enum class FetchFailure {
  Transient,  // the way failed: try again after the growing wait
  Refused,    // the thing itself was refused: leave it for the longest wait
};

inline constexpr qint64 kFetchFirstRetryMs = 15'000;
inline constexpr qint64 kFetchLongestWaitMs = 600'000;

// How an answer that brought no usable body counts: a body past its cap is refused, anything
// else (no connection, a time-out, a status other than 2xx) failed on its way.
FetchFailure _fetch_failure_of(const HttpResponse& r);

class FetchFailures {
 public:
  // Monotonic milliseconds; the steady clock when not given (tests set their own).
  using Clock = std::function<qint64()>;
  explicit FetchFailures(int max_entries, Clock clock = {});

  // True while a fetch of `key` is to be left alone.
  bool waiting(const QString& key) const;
  void failed(const QString& key, FetchFailure why);
  // Fetched: forgotten, and the next failure waits the shortest wait again.
  void succeeded(const QString& key);
  void clear();
  int size() const;
  // The wait that holds `key` now, from its last failure (0 when none; tests).
  qint64 wait_ms(const QString& key) const;

 private:
  struct Entry {
    qint64 at = 0;
    qint64 wait = 0;
    std::list<QString>::iterator order;
  };
  qint64 now() const;

  const int _max;
  Clock _clock;
  mutable std::mutex _m;
  QHash<QString, Entry> _entries;
  std::list<QString> _order;  // oldest failure first
};

// Tests: the clock of every memory made without one of its own (null: the steady clock).
void _set_fetch_failures_clock_for_tests(FetchFailures::Clock clock);

}  // namespace ostrel
