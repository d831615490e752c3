#pragma once
// What the window tells the user about configuration files, beside the ones it cannot open at
// all (core/held_files.h): a file that could not be read and was kept aside under another name
// (its content is the user's, so it is never silently dropped), and a write that failed (which
// file and why), until a later write of that file succeeds. Safe from any thread.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace ostrel {

struct FileNotice {
  QString path;    // absolute, cleaned
  QString detail;  // why the write failed, or where the unreadable file was kept
  // A failed write whose change was given up where the user made it (and told there): the
  // program holds what the file holds, nothing of it waits for a later write.
  bool given_up = false;
};

// Every write of a configuration file reports its outcome here (core/atomic_file.h does).
void _note_write_failure(const QString& path, const QString& reason);
void _note_write_success(const QString& path);
// The latest failed write of `path` was given up: what it would have changed was not made, and
// the program goes on with what the file holds. A later failure of a change that is kept (an
// autosave) makes it a waiting one again.
void _note_write_given_up(const QString& path);
// The writes that failed and have not succeeded since, in the order they first failed.
QList<FileNotice> _write_failures();

// A file that could not be read was moved (or copied) aside to `aside`.
void _note_file_kept_aside(const QString& path, const QString& aside);
// The files kept aside in this run, in order.
QList<FileNotice> _files_kept_aside();

// The single-instance lock at `path` could not be taken for `reason` (a read-only
// configuration folder): this start runs without it, and a second start would not find it.
// Told once: a second note in the same run changes nothing.
void _note_instance_lock_missing(const QString& path, const QString& reason);
// The lock that could not be taken and why; an empty path when it was taken.
FileNotice _instance_lock_missing();

// A secret the program made itself while running (a service's renewed token) that the keyring
// did not take: the program uses it until it quits, and the window says it was not saved.
// `what` names it for the user ("the Spotify sign-in"), `why` is the keyring's reason. A later
// write of the key ends the notice: one the keyring takes, or one the user made (a form tells
// its own outcome).
struct SecretNotice {
  QString key;
  QString what;
  QString why;
};
void _note_secret_held(const QString& key, const QString& what, const QString& why);
void _note_secret_not_held(const QString& key);
QList<SecretNotice> _secrets_held();

// `on_change()` runs on the GUI thread after each change of either list, while `receiver` (an
// object of the GUI thread) exists.
void _watch_file_notices(QObject* receiver, std::function<void()> on_change);

// Forgets every notice (tests only).
void _reset_file_notices_for_tests();

}  // namespace ostrel
