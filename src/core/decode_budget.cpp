/*
 * Counts bytes against one process-wide limit under a single mutex. A request that fits while
 * nobody is queued is counted at once; otherwise it may draw a ticket and sleep until that ticket
 * is at the front and its bytes fit. Giving bytes back wakes the sleepers, and a thread-local
 * pointer decides whose cancellation ends a wait.
 */
#include "core/decode_budget.h"

#include "core/cancel_flag.h"
#include "core/off_gui.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>

namespace ostrel {

namespace {

struct Budget {
  std::mutex m;
  std::condition_variable turn;
  qint64 in_use = 0;
  qint64 peak = 0;
  quint64 last_ticket = 0;
  std::list<quint64> queue;  // the waiting decodes, first asked first

  void take(qint64 bytes) {
    in_use += bytes;
    peak = std::max(peak, in_use);
  }
};

Budget& budget() {
  static Budget b;
  return b;
}

bool on_window_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

}  // namespace

// The old share goes back before the new one is taken over, and the source is left at zero so that
// no byte is returned twice.
DecodeBudgetHold& DecodeBudgetHold::operator=(DecodeBudgetHold&& other) noexcept {
  if (this != &other) {
    release();
    _bytes = other._bytes;
    other._bytes = 0;
  }
  return *this;
}

void DecodeBudgetHold::release() {
  if (_bytes <= 0) return;
  Budget& b = budget();
  {
    std::lock_guard<std::mutex> lock(b.m);
    b.in_use -= _bytes;
  }
  _bytes = 0;
  // All waiters are woken: only the front ticket may go on, and notify_one could pick another.
  b.turn.notify_all();
}

bool _grow_decode_budget(DecodeBudgetHold& hold, qint64 bytes) {
  bytes = std::clamp<qint64>(bytes, 0, kDecodeBudgetBytes);
  if (bytes <= hold._bytes) return true;
  Budget& b = budget();
  std::lock_guard<std::mutex> lock(b.m);
  // The hold's own bytes are already in in_use, so they come off first: growing 40 MiB to 60 with
  // 100 in use asks for 120 of 144.
  if (!b.queue.empty() || b.in_use - hold._bytes + bytes > kDecodeBudgetBytes) return false;
  b.take(bytes - hold._bytes);
  hold._bytes = bytes;
  return true;
}

namespace {
thread_local const DecodeAsker* t_decoding_for = nullptr;
}  // namespace

bool _decode_cancelled() {
  if (const DecodeAsker* asker = t_decoding_for) {
    if ((asker->flag && asker->flag->raised()) || _off_gui_stopping()) return true;
    return asker->thread && asker->thread->isInterruptionRequested();
  }
  if (_current_work_cancelled() || _off_gui_stopping()) return true;
  const QThread* t = QThread::currentThread();
  return t && t->isInterruptionRequested();
}

DecodeAsker _decode_asker() {
  DecodeAsker asker;
  if (const CancelFlag* flag = _current_cancel_flag()) asker.flag = *flag;
  asker.thread = QThread::currentThread();
  return asker;
}

// Only the address is kept, so the asker must outlive this object; nested ones put the previous
// asker back.
DecodeFor::DecodeFor(const DecodeAsker& asker) : _previous(t_decoding_for) { t_decoding_for = &asker; }

DecodeFor::~DecodeFor() { t_decoding_for = _previous; }

std::optional<DecodeBudgetHold> _take_decode_budget(qint64 bytes, bool may_wait) {
  // Cut to the limit, a larger request fits once in_use falls to zero instead of waiting for ever.
  bytes = std::clamp<qint64>(bytes, 0, kDecodeBudgetBytes);
  const bool wait = may_wait && !on_window_thread();
  Budget& b = budget();
  std::unique_lock<std::mutex> lock(b.m);
  if (b.queue.empty() && b.in_use + bytes <= kDecodeBudgetBytes) {
    b.take(bytes);
    return DecodeBudgetHold(bytes);
  }
  if (!wait) return std::nullopt;
  const quint64 mine = ++b.last_ticket;
  b.queue.push_back(mine);
  for (;;) {
    if (b.queue.front() == mine && b.in_use + bytes <= kDecodeBudgetBytes) {
      b.queue.pop_front();
      b.take(bytes);
      lock.unlock();
      b.turn.notify_all();  // the next in line may fit too
      return DecodeBudgetHold(bytes);
    }
    if (_decode_cancelled()) {
      // A ticket left behind would block every later one on reaching the front.
      b.queue.remove(mine);
      lock.unlock();
      b.turn.notify_all();
      return std::nullopt;
    }
    // Woken by every release; the flags above are looked at as often as other waits look at theirs.
    b.turn.wait_for(lock, CANCEL_POLL);
  }
}

qint64 _decode_budget_in_use() {
  std::lock_guard<std::mutex> lock(budget().m);
  return budget().in_use;
}

qint64 _decode_budget_peak() {
  std::lock_guard<std::mutex> lock(budget().m);
  return budget().peak;
}

void _reset_decode_budget_peak() {
  std::lock_guard<std::mutex> lock(budget().m);
  budget().peak = budget().in_use;
}

int _decode_budget_waiting() {
  std::lock_guard<std::mutex> lock(budget().m);
  return static_cast<int>(budget().queue.size());
}

}  // namespace ostrel
