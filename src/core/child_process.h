#pragma once
// Child processes never flash a console window up on Windows. Every child the program starts
// goes through a QProcess that gets this treatment first.
#include <QProcess>

#include <functional>

namespace ostrel {

// On Windows, makes `process` start with CREATE_NO_WINDOW instead of a console of its own;
// elsewhere does nothing.
void _no_console_window(QProcess& process);

// Waits for a started `process` to end, at most `timeout_ms` in all, looking every few
// milliseconds whether `keep_going` (when given) still says yes, whether the calling thread's
// work was given up and whether quit has begun (core/off_gui.h): a tool that hangs never holds up its asker's cancel or the quit. A child
// still running then is killed and reaped. True when it ended by itself in time.
bool _wait_child(QProcess& process, int timeout_ms, const std::function<bool()>& keep_going = {});

}  // namespace ostrel
