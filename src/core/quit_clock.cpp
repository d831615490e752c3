/*
 * Bounds quit by two limits measured from one start time, kept in a mutex-guarded state: a budget
 * that caps the waits of callers, and a later deadline at which a watchdog thread ends the
 * process. _start_quit_clock sets them going, _quit_waits_over lifts the budget alone, and
 * _quit_done stops the watchdog. With the process-ending option on, threads still left behind make
 * _quit_done end the process at once.
 */
#include "core/quit_clock.h"

#include <QDebug>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <cstdlib>

namespace ostrel {

namespace {

using Clock = std::chrono::steady_clock;

struct QuitState {
  std::mutex m;
  std::condition_variable cv;
  bool running = false;
  bool done = false;
  Clock::time_point started;
  struct Left {
    QString what;
    std::function<bool()> still_running;
  };
  std::vector<Left> left;
  std::thread watchdog;
};

QuitState& state() {
  static QuitState* s = new QuitState();  // lives until the process ends
  return *s;
}

std::atomic<bool> g_ends_process{false};

}  // namespace

void _set_quit_ends_process(bool on) { g_ends_process = on; }
bool _quit_ends_process() { return g_ends_process.load(); }

void _end_process_now(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

void _start_quit_clock() {
  QuitState& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.running = true;
  s.done = false;
  s.started = Clock::now();
  // Assigning over a joinable std::thread would call std::terminate, so a watchdog already there
  // is kept.
  if (!g_ends_process.load() || s.watchdog.joinable()) return;
  s.watchdog = std::thread([] {
    QuitState& q = state();
    std::unique_lock<std::mutex> lk(q.m);
    if (q.cv.wait_until(lk, q.started + std::chrono::milliseconds(kQuitWatchdogMs), [&] { return q.done; })) return;
    QStringList names;
    for (const auto& l : q.left) names << l.what;
    const QString still = names.isEmpty() ? QStringLiteral("the window's own quit") : names.join(QStringLiteral(", "));
    lk.unlock();
    qWarning().noquote() << QStringLiteral("Quit did not end within %1 ms (still waiting: %2): ending the process")
                                .arg(kQuitWatchdogMs)
                                .arg(still);
    _end_process_now(0);
  });
}

// Leaves done untouched: the watchdog goes on counting until _quit_done.
void _quit_waits_over() {
  QuitState& s = state();
  std::lock_guard<std::mutex> l(s.m);
  s.running = false;
}

bool _quit_clock_running() {
  QuitState& s = state();
  std::lock_guard<std::mutex> l(s.m);
  return s.running;
}

// With 1000 ms spent, 1200 are left: a wanted 1500 becomes 1200, 300 stays 300, and a negative
// value gets all 1200.
int _quit_wait_ms(int wanted_ms) {
  QuitState& s = state();
  std::lock_guard<std::mutex> l(s.m);
  if (!s.running) return wanted_ms;
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - s.started).count();
  const long long left = kQuitWaitBudgetMs - spent;
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(wanted_ms < 0 ? left : wanted_ms, left));
}

void _quit_leave_behind(const QString& what, std::function<bool()> still_running) {
  {
    QuitState& s = state();
    std::lock_guard<std::mutex> l(s.m);
    s.left.push_back({what, std::move(still_running)});
  }
  qWarning().noquote() << QStringLiteral("Quit: %1 did not end in time; the program ends without it").arg(what);
}

QStringList _quit_left_behind() {
  QuitState& s = state();
  std::vector<QuitState::Left> left;
  {
    // The list is copied so that the callbacks run unlocked; one that calls back into this clock
    // would otherwise deadlock on the mutex.
    std::lock_guard<std::mutex> l(s.m);
    left = s.left;
  }
  QStringList out;
  for (const auto& l : left)
    if (!l.still_running || l.still_running()) out << l.what;
  return out;
}

namespace {
// Quit is over: the watchdog is told and joined.
void stop_watchdog(QuitState& s) {
  std::thread dog;
  {
    std::lock_guard<std::mutex> l(s.m);
    s.done = true;
    // Taken out under the lock but joined after it: the watchdog needs the mutex to wake and see
    // done.
    dog = std::move(s.watchdog);
  }
  s.cv.notify_all();
  if (dog.joinable()) dog.join();
}
}  // namespace

void _quit_done() {
  QuitState& s = state();
  // Asked before the watchdog is stopped, so a still_running that hangs remains under its
  // deadline.
  const bool end_now = g_ends_process.load() && !_quit_left_behind().isEmpty();
  stop_watchdog(s);
  if (end_now) _end_process_now(0);
}

void _reset_quit_clock_for_tests() {
  QuitState& s = state();
  stop_watchdog(s);
  std::lock_guard<std::mutex> l(s.m);
  s.running = false;
  s.done = false;
  s.left.clear();
}

}  // namespace ostrel
