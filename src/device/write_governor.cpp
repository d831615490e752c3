#include "device/write_governor.h"

#include <algorithm>

namespace ostrel {

WriteGovernor::WriteGovernor(std::shared_ptr<LinkClock> clock)
    : _clock(clock ? std::move(clock) : steady_link_clock()) {
  _last = _clock->now();
  _last_rx.store(_last);
}

void WriteGovernor::pace(int nbytes) {
  if (nbytes < 0) nbytes = 0;
  double now = 0;
  double wait = 0;
  bool silent = false;
  {
    std::lock_guard<std::mutex> lk(_mutex);
    now = _clock->now();
    _tokens = std::min<double>(_burst, _tokens + (now - _last) * _rate);
    _last = now;
    silent = now - _last_rx.load() > kSilenceAfter;
    if (_tokens < nbytes) {
      wait = std::min(kMaxWait, (nbytes - _tokens) / _rate);
      _tokens = 0;
    } else {
      _tokens -= nbytes;
    }
  }
  // A silent device gets a little extra room; this sleep earns no tokens.
  if (silent) _clock->sleep(kSilencePenalty);
  if (wait > 0) {
    _clock->sleep(wait);
    // The time slept paid for this write's shortfall: the bucket is empty at the end of the
    // wait, not at its start, or the next write would be credited the same time twice and
    // back-to-back writes would run at twice the rate.
    std::lock_guard<std::mutex> lk(_mutex);
    _last = std::max(_last, _clock->now());
  }
}

void WriteGovernor::note_rx() { _last_rx.store(_clock->now()); }

double WriteGovernor::tokens() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _tokens;
}

double WriteGovernor::last() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _last;
}

}  // namespace ostrel
