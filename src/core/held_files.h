#pragma once
// A configuration file that exists but cannot be opened (left owned by root after a run under
// sudo, locked by another program) is not an empty one. Whoever finds it so holds it: for the
// rest of the run nothing writes over it, the log says why, and the window tells the user.
// Safe from any thread.
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace ostrel {

// Holds `path` (any form; compared as an absolute, cleaned path) with `why` for the log.
// Returns true when it was not held before.
bool _hold_unreadable_file(const QString& path, const QString& why);
bool _is_held_file(const QString& path);
// The held files, in the order they were found.
QStringList _held_files();
// Throws std::runtime_error naming the file when `path` is held: every writer of a
// configuration file calls it before replacing the file.
void _refuse_if_held(const QString& path);
// `on_held(path)` runs on the GUI thread for every file held from now on, while `receiver`
// (an object of the GUI thread) exists.
void _watch_held_files(QObject* receiver, std::function<void(const QString&)> on_held);
// Forgets every hold (tests only).
void _reset_held_files_for_tests();

}  // namespace ostrel
