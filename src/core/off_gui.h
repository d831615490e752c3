#pragma once
// Work the window must not wait for (a web service, a child process, the keyring, a disk of
// unknown speed) runs on a thread of one process-wide owner, and its answer comes back to the
// GUI thread only while the asker still exists and still wants it. This is the one way the
// program does that: a dialog that closes simply stops wanting the answer (its guarded pointer
// goes null, or its request is no longer the latest) and returns at once; the thread ends on
// its own, bounded by its time-out or cut short by its cancel flag, and quit joins it.
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QThread>

#include "core/cancel_flag.h"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace ostrel {

// A settings object is never shared across threads: work off the window's thread opens its own
// on the same file. Taken on the object's own thread, which first writes out what it holds.
class SettingsFile {
 public:
  explicit SettingsFile(QSettings& settings);
  std::unique_ptr<QSettings> open() const { return std::make_unique<QSettings>(_file, _format); }

 private:
  QString _file;
  QSettings::Format _format;
};

// The asker's latest request: starting a new one makes every earlier answer unwanted.
class RequestGeneration {
 public:
  // A new request; the answers of the earlier ones are dropped.
  int next() { return ++_current; }
  // Drops every answer still to come (the asker is closing or reset).
  void drop_all() { ++_current; }
  bool is_latest(int generation) const { return generation == _current; }
  int current() const { return _current; }

 private:
  int _current = 0;
};

// Runs `body` on a thread of the process-wide owner, with a cancel flag of its own as the
// thread's current one (raised at quit; `body` may make its asker's flag current instead, with
// a CancelScope). Any thread.
void _start_off_gui(std::function<void()> body);
// Takes over a worker thread whose asker is going before it ends (a dialog that closes while
// its worker is inside a request). The asker has disconnected it and told it to end; from here
// it is asked to end once more (requestInterruption), waited for on a thread of the
// process-wide owner and deleted there, so the asker returns at once and quit still joins it.
// The thread must have no parent, and nothing may be queued to the thread object itself. Any
// thread.
void _hand_off_thread(std::unique_ptr<QThread> thread);
// Handed-off threads not yet ended and deleted (tests).
int _off_gui_handed_off();
// Quit: raises every cancel flag and waits for the work still running (each bounded by its
// own time-out, most cut short by the flag). Work that ends afterwards delivers nothing.
void _stop_off_gui_work();
// True from _stop_off_gui_work() on, until it returns.
bool _off_gui_stopping();
// Jobs not yet joined that are still running (tests).
int _off_gui_running();

// Runs `fn` on the GUI thread, provided the object `asker` guards still exists there and quit
// has not begun. Any thread; the guard is made on the GUI thread (where the asker lives), so
// work that reports as it goes (a cover at a time, a percentage) reaches only a live asker.
void deliver_to_gui(const QPointer<QObject>& asker, std::function<void()> fn);

// `work` on an owned thread (a throw counts as a default result), then `deliver(result)` on
// the GUI thread, provided `asker` still exists, `still_wanted` (when given) says yes there,
// and quit has not begun.
template <class T>
void run_off_gui(QObject* asker, std::function<T()> work, std::function<void(T)> deliver,
                 std::function<bool()> still_wanted = {}) {
  QPointer<QObject> guard(asker);
  _start_off_gui([guard, work = std::move(work), deliver = std::move(deliver),
                  still_wanted = std::move(still_wanted)]() mutable {
    T result{};
    try {
      result = work();
    } catch (...) {
      result = T{};
    }
    deliver_to_gui(guard, [deliver = std::move(deliver), still_wanted = std::move(still_wanted),
                           result = std::move(result)]() mutable {
      if (still_wanted && !still_wanted()) return;
      deliver(std::move(result));
    });
  });
}

// The same for an asker that keeps a RequestGeneration: only the answer to its latest request
// is delivered. `generation` lives in the asker, so it is read only on the GUI thread.
template <class T>
void run_off_gui_latest(QObject* asker, RequestGeneration* generation, std::function<T()> work,
                        std::function<void(T)> deliver) {
  const int mine = generation->next();
  QPointer<QObject> guard(asker);
  run_off_gui<T>(asker, std::move(work), std::move(deliver),
                 [guard, generation, mine] { return guard && generation->is_latest(mine); });
}

}  // namespace ostrel
