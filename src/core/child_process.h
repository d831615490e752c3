#pragma once
// Child processes never flash a console window up on Windows. Every child the program starts
// goes through a QProcess that gets this treatment first.
#include <QProcess>

namespace ostrel {

// On Windows, makes `process` start with CREATE_NO_WINDOW instead of a console of its own;
// elsewhere does nothing.
void _no_console_window(QProcess& process);

}  // namespace ostrel
