#pragma once
// Child processes never flash a console window up on Windows, and on POSIX systems they are
// started with posix_spawn, never a fork() of this large process (with the plugin interpreter
// in, a fork copies the page tables of more than a gigabyte of mappings and takes tens of
// milliseconds before the child even starts).
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace ostrel {

// On Windows, makes `process` start with CREATE_NO_WINDOW instead of a console of its own;
// elsewhere does nothing.
void _no_console_window(QProcess& process);

// Waits for a started `process` to end, at most `timeout_ms` in all, looking every few
// milliseconds whether `keep_going` (when given) still says yes, whether the calling thread's
// work was given up and whether quit has begun (core/off_gui.h): a tool that hangs never holds
// up its asker's cancel or the quit. A child still running then is killed and reaped. True when it ended by itself in time.
// Its output counts too: a child that has written more than kMaxChildOutputBytes (a tool
// relaying what an outside peer gave it, a title of gigabytes) is killed the same way, and
// one that ended with that much unread has not answered either.
inline constexpr qint64 kMaxChildOutputBytes = 4ll * 1024 * 1024;
bool _wait_child(QProcess& process, int timeout_ms, const std::function<bool()>& keep_going = {});

enum class ChildOutput { Inherit, Discard };

// Starts `program` (a path, or a name looked up on PATH) with `args` and does not wait for
// it: no shell, each argument reaches the program as it is. Standard input reads /dev/null;
// standard output and error are ours or /dev/null. On POSIX systems the child runs in a
// session of its own, so it outlives us and our terminal; it is reaped in the background
// once it ends. Returns the child's process id, or -1 with the reason in `error` when it
// could not be started (not found, not executable, ...).
qint64 _spawn_detached(const QString& program, const QStringList& args, ChildOutput output = ChildOutput::Inherit,
                       QString* error = nullptr);
// The same; on POSIX systems `on_exit(status)` runs on the reaping thread once the child
// ended, with its exit status (128 + the signal's number when a signal ended it). It does not
// run when the child could not be started, when quit stopped the reaping first, or on Windows.
qint64 _spawn_detached_watched(const QString& program, const QStringList& args, ChildOutput output, QString* error,
                               std::function<void(int status)> on_exit);

// Ends the background reaping of detached children (quit); a later start begins it again.
void _stop_child_reaper();

}  // namespace ostrel
