/*
 * Remembers failed keys with the time and length of their wait, in a hash joined to a list ordered
 * by latest failure. Each entry holds its place in the list, so both change together under the
 * mutex. An entry whose wait is over stays, which lets the next failure double it.
 */
#include "core/fetch_failures.h"

#include "core/http_client.h"

#include <algorithm>
#include <chrono>

namespace ostrel {

namespace {

std::mutex g_clock_m;
FetchFailures::Clock g_test_clock;

qint64 steady_ms() {
  {
    std::lock_guard<std::mutex> l(g_clock_m);
    if (g_test_clock) return g_test_clock();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

FetchFailure _fetch_failure_of(const HttpResponse& r) {
  // A body too large under an error status, such as 404, still counts as transient.
  return r.too_large && r.status >= 200 && r.status < 300 ? FetchFailure::Refused : FetchFailure::Transient;
}

// At least one entry, since with zero the eviction loop in failed() would take the front of an
// empty list.
FetchFailures::FetchFailures(int max_entries, Clock clock) : _max(std::max(1, max_entries)), _clock(std::move(clock)) {}

qint64 FetchFailures::now() const { return _clock ? _clock() : steady_ms(); }

bool FetchFailures::waiting(const QString& key) const {
  std::lock_guard<std::mutex> l(_m);
  auto it = _entries.constFind(key);
  return it != _entries.constEnd() && now() - it->at < it->wait;
}

void FetchFailures::failed(const QString& key, FetchFailure why) {
  std::lock_guard<std::mutex> l(_m);
  qint64 wait = kFetchLongestWaitMs;
  auto it = _entries.find(key);
  // Transient failures in a row wait 15, 30, 60, 120, 240, 480 and then 600 seconds.
  if (why == FetchFailure::Transient)
    wait = it == _entries.end() ? kFetchFirstRetryMs : std::min(kFetchLongestWaitMs, std::max(kFetchFirstRetryMs, it->wait * 2));
  // The key's old entry goes before the count is checked, so a repeated failure evicts no other
  // key and moves to the back.
  if (it != _entries.end()) {
    _order.erase(it->order);
    _entries.erase(it);
  }
  while (static_cast<int>(_entries.size()) >= _max) {
    _entries.remove(_order.front());
    _order.pop_front();
  }
  _order.push_back(key);
  _entries.insert(key, Entry{now(), wait, std::prev(_order.end())});
}

void FetchFailures::succeeded(const QString& key) {
  std::lock_guard<std::mutex> l(_m);
  auto it = _entries.find(key);
  if (it == _entries.end()) return;
  _order.erase(it->order);
  _entries.erase(it);
}

void FetchFailures::clear() {
  std::lock_guard<std::mutex> l(_m);
  _entries.clear();
  _order.clear();
}

int FetchFailures::size() const {
  std::lock_guard<std::mutex> l(_m);
  return static_cast<int>(_entries.size());
}

qint64 FetchFailures::wait_ms(const QString& key) const {
  std::lock_guard<std::mutex> l(_m);
  auto it = _entries.constFind(key);
  return it == _entries.constEnd() ? 0 : it->wait;
}

void _set_fetch_failures_clock_for_tests(FetchFailures::Clock clock) {
  std::lock_guard<std::mutex> l(g_clock_m);
  g_test_clock = std::move(clock);
}

}  // namespace ostrel
