#pragma once
// A value refilled when it is older than its lifetime. The value is replaced whole and handed
// out as a shared pointer, so a reader on another thread keeps the old list while a writer
// swaps in the new one.
#include "audio/monotonic_clock.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace ostrel {

template <class T>
class TtlCache {
 public:
  // `refill_at_ttl` false: refilled when strictly older than `ttl`; true: when `ttl` or older.
  explicit TtlCache(double ttl, Clock clock = _monotonic_seconds, bool refill_at_ttl = false)
      : _ttl(ttl), _clock(std::move(clock)), _refill_at_ttl(refill_at_ttl) {}

  // The cached value while fresh; otherwise the result of `fill`, stored with the time this
  // call began. A fill answering nullopt leaves the cache as it was and gives nullptr.
  std::shared_ptr<const T> get(const std::function<std::optional<T>()>& fill) {
    const double now = _clock();
    if (auto v = fresh(now)) return v;
    std::optional<T> filled = fill();
    if (!filled) return nullptr;
    auto p = std::make_shared<const T>(std::move(*filled));
    std::lock_guard<std::mutex> lock(_mutex);
    _value = p;
    _filled_at = now;
    return p;
  }

  // The cached value when it is fresh, else nullptr; never fills.
  std::shared_ptr<const T> fresh(double now) const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_value) return nullptr;
    const double age = now - _filled_at;
    if (_refill_at_ttl ? age >= _ttl : age > _ttl) return nullptr;
    return _value;
  }
  std::shared_ptr<const T> fresh() const { return fresh(_clock()); }

  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _value.reset();
  }

 private:
  const double _ttl;
  Clock _clock;
  const bool _refill_at_ttl;
  mutable std::mutex _mutex;
  std::shared_ptr<const T> _value;
  double _filled_at = 0.0;
};

}  // namespace ostrel
