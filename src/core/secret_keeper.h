#pragma once
// The one owner of the running program's secrets. The window's thread never waits for the
// keyring (a locked one waits for its user's answer to the unlock prompt, a hung one for its
// time-out): it asks here for what it needs and hears back when the answer arrives, and what it
// stores is queued and written off the thread by one writer, in the order it was queued, a
// key's newer value replacing one not yet written (a field stored on every keystroke costs a
// write per pause, not per key); values a form saves together are written together, whole or
// not at all. The blocking calls of core/secrets.h, for the other threads,
// come through here as well, so a value still waiting to be written is what every reader sees.
//
// A store that answers at once (the tests' in-memory one) is called directly, on any thread:
// then the calls below answer before they return.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QObject;

namespace ostrel {

using SecretValues = QHash<QString, QString>;

// GUI thread. Reads `keys` off the window's thread and runs `done` on it with every key's value
// (empty when absent, stored empty, or unreadable), provided `asker` still exists. A key with a
// write still queued answers that value; when no key needs the keyring, or the store answers
// at once (the tests' in-memory one), `done` runs before this returns. While `done` runs, _get_secret on this thread answers
// these keys with these values, so the accessors that read secrets may be called from it.
// Reads of one key still under way are shared: a keyring that never answers holds one thread
// per key, however often the window asks.
void _get_secrets_later(QObject* asker, const QStringList& keys, std::function<void(const SecretValues&)> done);

// How a write of the window's thread ended.
struct SecretWriteAnswer {
  bool ok = false;
  QString why;  // when not ok: why, in the user's words (_credential_failure_reason)
  bool no_store = false;  // when not ok: no keyring answers on this desktop at all
  // When not ok, of several values written together: those the keyring had taken and then
  // would not let go of again, so that they stay changed (logged as well).
  QStringList not_put_back;
};

// One value to store, or (without a value) an entry to remove.
struct SecretChange {
  QString key;
  std::optional<QString> value;
};

// GUI thread. Queues `value` for `key` and returns at once; every reader sees it from now on.
// `done`, when given, runs on this thread once the store has answered, provided `asker` still
// exists: ok is whether the store accepted it. A failure is also logged as _set_secret logs it.
void _set_secret_later(const QString& key, const QString& value, QObject* asker = nullptr,
                       std::function<void(bool ok)> done = {});
void _set_secret_later(const QString& key, const QString& value, QObject* asker,
                       std::function<void(const SecretWriteAnswer&)> done);
// The same for removing the entry (an entry that is not there counts as removed).
void _del_secret_later(const QString& key, QObject* asker = nullptr, std::function<void(bool ok)> done = {});
void _del_secret_later(const QString& key, QObject* asker, std::function<void(const SecretWriteAnswer&)> done);
// GUI thread. Queues several changes as one write that the keyring takes whole or not at all:
// off the window's thread, what each key holds is read before it is changed, and when the
// keyring refuses one change (or the read before it), the ones it had taken are put back as
// they were, so a refused form leaves the keyring as it found it. A key named twice takes its
// last change. Every reader sees the values from now on, until the keyring refuses them.
void _set_secrets_later(std::vector<SecretChange> changes, QObject* asker,
                        std::function<void(const SecretWriteAnswer&)> done);

// Any thread, as _set_secret, for a value the program made itself while running (a service's
// renewed token), named `what` for the user. A value the keyring refuses is not lost: this run
// goes on with it (every read answers it) and the window's "Not Saved" notice names it, until a
// later write of the key ends the hold.
bool _set_secret_for_the_run(const QString& key, const QString& value, const QString& what);

// Any thread; never waits for the keyring: a value queued or read in this run, or what a store
// that answers at once holds. Otherwise empty, and (on the window's thread) a read starts, so
// that a later call knows. For callers that must answer at once (a plugin's own settings).
QString _get_secret_without_waiting(const QString& key);

// Quit: waits up to `limit_ms` for the queued writes to reach the store. True when none is left.
bool _flush_secret_writes(int limit_ms);
// Writes queued and not yet answered, and reads of the window's thread under way (tests).
int _secret_writes_pending();
int _secret_reads_pending();
// The process-wide store was replaced: what was known, queued or asked for is dropped (the
// writes queued fail, and their askers hear so).
void _reset_secret_keeper();

}  // namespace ostrel
