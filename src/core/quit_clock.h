#pragma once
// Quit ends within its time, whatever hangs. From the tray's Quit on, every wait of the quit
// (a thread told to end, the deck's "REBOOT", a lock a stuck thread holds) is bounded by what is
// left of one budget; a thread that has not ended when its wait runs out is left behind, named
// in the log, and the process ends without it (app_main). A watchdog ends the process outright
// should quit itself be held up past its limit (a plugin's unload hook that never returns).
#include <QString>
#include <QStringList>

#include <functional>

namespace ostrel {

// What quit's waits may take in all, and when the watchdog ends the process (from Quit).
inline constexpr int kQuitWaitBudgetMs = 2200;
inline constexpr int kQuitWatchdogMs = 2900;

// Starts the budget (the tray's Quit). GUI thread.
void _start_quit_clock();
// Quit's own steps are over (the end of the tray's Quit): waits are the callers' own again.
void _quit_waits_over();
bool _quit_clock_running();
// The longest a wait of quit may take now: `wanted_ms`, but no more than what is left of the
// budget (0 once it is spent). Outside quit, `wanted_ms`. Any thread.
int _quit_wait_ms(int wanted_ms);
// A thread that did not end within its wait at quit: named in the log and left to the end of
// the process. `still_running` (when given) is asked again at the end of quit: one that ended
// meanwhile (a later step closed what it waited on) no longer counts. Any thread.
void _quit_leave_behind(const QString& what, std::function<bool()> still_running = {});
// What is still left behind now.
QStringList _quit_left_behind();

// When on (the program's own start: main, the benchmarks' children), quit ends the process
// once the budget's waits are over if something was left behind, and the watchdog runs. Off in
// tests that run the window in their own process: they check what was left instead.
void _set_quit_ends_process(bool on);
bool _quit_ends_process();
// Ends the process now with `status`, without destructors or joins: the log is flushed first.
[[noreturn]] void _end_process_now(int status);
// The end of quit: stops the watchdog (the process then ends normally, or at once when a
// thread was left behind and the option is on). GUI thread.
void _quit_done();

void _reset_quit_clock_for_tests();

}  // namespace ostrel
