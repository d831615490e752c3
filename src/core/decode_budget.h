#pragma once
// The memory that every picture decode of the process takes together. One decode is held to
// its own limit by the decoder; many side by side (a grid of icons, a catalog of pictures, a
// cover per poll) would still add up to gigabytes. So each decode first takes what it will
// need (the picture's bytes and their copy, every buffer its reader keeps, what it is scaled
// to) from one budget, and gives it back when it ends. A decode that does not fit beside the
// ones under way waits its turn, in the order they asked; one that needs more than the whole
// budget runs alone. Waits happen only off the window's thread: asked on it, a decode that
// does not fit at once is not made.
#include "core/cancel_flag.h"

#include <QtGlobal>

#include <optional>

class QThread;

namespace ostrel {

// All decodes of the process together: two of the largest pictures (64 MiB each) with what
// their readers need beside them.
inline constexpr qint64 kDecodeBudgetBytes = 144ll * 1024 * 1024;

class DecodeBudgetHold;
std::optional<DecodeBudgetHold> _take_decode_budget(qint64 bytes, bool may_wait);
bool _grow_decode_budget(DecodeBudgetHold& hold, qint64 bytes);

// A share of the budget, given back when it goes.
class DecodeBudgetHold {
 public:
  DecodeBudgetHold() = default;
  DecodeBudgetHold(DecodeBudgetHold&& other) noexcept : _bytes(other._bytes) { other._bytes = 0; }
  DecodeBudgetHold& operator=(DecodeBudgetHold&& other) noexcept;
  DecodeBudgetHold(const DecodeBudgetHold&) = delete;
  DecodeBudgetHold& operator=(const DecodeBudgetHold&) = delete;
  ~DecodeBudgetHold() { release(); }
  qint64 bytes() const { return _bytes; }
  void release();

 private:
  explicit DecodeBudgetHold(qint64 bytes) : _bytes(bytes) {}
  friend std::optional<DecodeBudgetHold> _take_decode_budget(qint64 bytes, bool may_wait);
  friend bool _grow_decode_budget(DecodeBudgetHold& hold, qint64 bytes);

  qint64 _bytes = 0;
};

// Takes `bytes` of the budget (the whole budget when they are more). When they do not fit
// beside the decodes under way, or others asked first, waits its turn, unless `may_wait` is
// false or the caller is on the window's thread: then nothing. Nothing too when the calling
// thread's work is cancelled while it waits (its asker went, its thread is told to end, quit).
// Any thread.
std::optional<DecodeBudgetHold> _take_decode_budget(qint64 bytes, bool may_wait = true);

// Makes `hold` `bytes` in all (the whole budget when they are more) if that fits at once
// beside the decodes under way and none waits; true when `hold` then has them. Never waits.
bool _grow_decode_budget(DecodeBudgetHold& hold, qint64 bytes);

// True when the calling thread's decode should end unmade: its work is cancelled (its asker
// went), its thread is told to end, or quit has begun. On a thread that decodes for another
// (DecodeFor), that other thread's work and thread are looked at.
bool _decode_cancelled();

// Who a decode is made for: the asking thread's current cancel flag and the thread itself.
struct DecodeAsker {
  std::optional<CancelFlag> flag;
  QThread* thread = nullptr;
};
// The calling thread, as the asker of a decode.
DecodeAsker _decode_asker();
// While it lives, the calling thread decodes for `asker`: _decode_cancelled() answers for it.
class DecodeFor {
 public:
  explicit DecodeFor(const DecodeAsker& asker);
  ~DecodeFor();
  DecodeFor(const DecodeFor&) = delete;
  DecodeFor& operator=(const DecodeFor&) = delete;

 private:
  const DecodeAsker* _previous;
};

// What the decodes under way hold now, the most they held at once since the last reset, and
// how many decodes wait for their turn (tests, benchmarks).
qint64 _decode_budget_in_use();
qint64 _decode_budget_peak();
void _reset_decode_budget_peak();
int _decode_budget_waiting();

}  // namespace ostrel
