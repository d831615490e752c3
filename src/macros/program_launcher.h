#pragma once
// Starting programs and opening web pages for macro steps: never through a shell, detached so
// that no child is left for this process to reap.
#include "core/child_process.h"

#include <QString>
#include <QStringList>

namespace ostrel {

// Splits a command line into words by POSIX shell rules: blanks separate words, single quotes
// keep everything literally, double quotes group words and let a backslash escape $ ` " \ and
// a line end, and outside quotes a backslash escapes the next character. Throws
// std::invalid_argument for an unterminated quote or a trailing backslash.
QStringList _split_command_line(const QString& line);

// Starts `program` with `args` detached (no shell, no wait, output not captured). Throws
// std::runtime_error when it cannot be started.
void _start_program_detached(const QString& program, const QStringList& args);

// True when `url` is not empty and its scheme is http or https (any letter case).
bool _is_web_url(const QString& url);

// Opens a web address in the system browser. Throws when no opener could be started.
void _open_in_browser(const QString& url);

}  // namespace ostrel
