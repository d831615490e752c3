/*
 * Keeps one process-wide set of notices (failed writes, files kept aside, unsaved secrets, a
 * missing instance lock) behind a single mutex. The note functions may run on any thread: they
 * change a list under the lock and, if that altered something, queue the watchers' callbacks to
 * the GUI thread. A callback carries no data, so its receiver calls the reading functions, which
 * return copies.
 */
#include "core/file_notices.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

namespace {

struct NoticeWatcher {
  QPointer<QObject> receiver;
  std::function<void()> on_change;
};

struct Notices {
  std::mutex m;
  QList<FileNotice> failures;
  QList<FileNotice> aside;
  QList<SecretNotice> secrets;
  FileNotice lock_missing;
  std::vector<NoticeWatcher> watchers;
};

// Built on first use, which C++ makes safe even when two threads arrive together.
Notices& notices() {
  static Notices n;
  return n;
}

// One file must give one key however its path is spelled: in /home/u, both "a.json" and
// "cfg/../a.json" become "/home/u/a.json". Symbolic links are not resolved.
QString notice_key(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Called with the lock held; the watchers run later, on the GUI thread.
void tell_watchers_locked(Notices& n) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // before the window exists: it reads the lists when it is built
  n.watchers.erase(std::remove_if(n.watchers.begin(), n.watchers.end(), [](const NoticeWatcher& w) { return !w.receiver; }),
                   n.watchers.end());
  for (const NoticeWatcher& w : n.watchers) {
    // Queued even when the caller is already on the GUI thread: a direct call would run the
    // callback with the mutex still held, and its first read of a list would deadlock.
    QMetaObject::invokeMethod(
        app,
        [guard = w.receiver, fn = w.on_change] {
          // Checked again because the receiver may be destroyed between the queuing and this run.
          if (guard) fn();
        },
        Qt::QueuedConnection);
  }
}

}  // namespace

void _note_write_failure(const QString& path, const QString& reason) {
  const QString key = notice_key(path);
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  for (FileNotice& f : n.failures) {
    if (f.path != key) continue;
    // Told already: an autosave retries every half second.
    if (f.detail == reason && !f.given_up) return;
    // A new reason, or a new failure after a give-up, updates the entry in place, so the list
    // keeps its order and holds one entry per path.
    f.detail = reason;
    f.given_up = false;
    tell_watchers_locked(n);
    return;
  }
  n.failures.append({key, reason, false});
  tell_watchers_locked(n);
}

void _note_write_success(const QString& path) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  // Spares the usual successful write the work of building the key.
  if (n.failures.isEmpty()) return;
  const QString key = notice_key(path);
  const int before = n.failures.size();
  n.failures.erase(std::remove_if(n.failures.begin(), n.failures.end(), [&](const FileNotice& f) { return f.path == key; }),
                   n.failures.end());
  if (n.failures.size() != before) tell_watchers_locked(n);
}

void _note_write_given_up(const QString& path) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  const QString key = notice_key(path);
  for (FileNotice& f : n.failures) {
    // Does nothing for a path without a recorded failure, so the failure has to be noted first.
    if (f.path != key || f.given_up) continue;
    f.given_up = true;
    tell_watchers_locked(n);
  }
}

QList<FileNotice> _write_failures() {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  return n.failures;
}

void _note_secret_held(const QString& key, const QString& what, const QString& why) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  for (SecretNotice& s : n.secrets) {
    if (s.key != key) continue;
    if (s.why == why && s.what == what) return;
    s.what = what;
    s.why = why;
    tell_watchers_locked(n);
    return;
  }
  n.secrets.append({key, what, why});
  tell_watchers_locked(n);
}

void _note_secret_not_held(const QString& key) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  const int before = n.secrets.size();
  n.secrets.erase(std::remove_if(n.secrets.begin(), n.secrets.end(), [&](const SecretNotice& s) { return s.key == key; }),
                  n.secrets.end());
  if (n.secrets.size() != before) tell_watchers_locked(n);
}

QList<SecretNotice> _secrets_held() {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  return n.secrets;
}

void _note_file_kept_aside(const QString& path, const QString& aside) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  // Not merged by path: a file kept aside twice gives two entries, each with its own copy's name.
  n.aside.append({notice_key(path), notice_key(aside)});
  tell_watchers_locked(n);
}

QList<FileNotice> _files_kept_aside() {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  return n.aside;
}

void _note_instance_lock_missing(const QString& path, const QString& reason) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  // An empty path stands for "nothing noted", so the first note stays.
  if (!n.lock_missing.path.isEmpty()) return;
  n.lock_missing = {notice_key(path), reason};
  tell_watchers_locked(n);
}

FileNotice _instance_lock_missing() {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  return n.lock_missing;
}

void _watch_file_notices(QObject* receiver, std::function<void()> on_change) {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  n.watchers.erase(std::remove_if(n.watchers.begin(), n.watchers.end(), [](const NoticeWatcher& w) { return !w.receiver; }),
                   n.watchers.end());
  // Nothing is called for notices already present; the receiver has to read the lists itself once.
  n.watchers.push_back({QPointer<QObject>(receiver), std::move(on_change)});
}

// Watchers stay registered and are not told of the clearing.
void _reset_file_notices_for_tests() {
  Notices& n = notices();
  std::lock_guard<std::mutex> lock(n.m);
  n.failures.clear();
  n.aside.clear();
  n.secrets.clear();
  n.lock_missing = FileNotice();
}

}  // namespace ostrel
