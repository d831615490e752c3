/*
 * Runs jobs on threads of one shared owner and posts their results to the application's thread.
 * Each job starts under its own cancel flag, and g_stopping makes all flags read as raised at
 * shutdown. _stop_off_gui_work sets it, joins the threads, then clears it so that work can be
 * started again.
 */
#include "core/off_gui.h"

#include "core/child_process.h"
#include "core/log.h"
#include "core/owned_threads.h"

#include <QCoreApplication>

namespace ostrel {

namespace {

OwnedThreads& threads() {
  static OwnedThreads t;
  return t;
}

std::atomic<bool> g_stopping{false};

thread_local const CancelFlag* t_current_flag = nullptr;

std::atomic<int> g_handed_off{0};

}  // namespace

SettingsFile::SettingsFile(QSettings& settings) : _file(settings.fileName()), _format(settings.format()) {
  settings.sync();
}

bool CancelFlag::raised() const { return _raised->load() || g_stopping.load(); }

const CancelFlag* _current_cancel_flag() { return t_current_flag; }

bool _current_work_cancelled() { return t_current_flag && t_current_flag->raised(); }

CancelScope::CancelScope(CancelFlag flag) : _flag(std::move(flag)), _previous(t_current_flag) { t_current_flag = &_flag; }

CancelScope::~CancelScope() { t_current_flag = _previous; }

void _start_off_gui(std::function<void()> body) {
  threads().start([body = std::move(body)] {
    CancelScope scope{CancelFlag()};
    run_contained(body, QStringLiteral("background work"));
  });
}

void _hand_off_thread(std::unique_ptr<QThread> thread) {
  if (!thread) return;
  thread->requestInterruption();
  ++g_handed_off;
  // A shared_ptr keeps the lambda below copyable, which a unique_ptr capture would not.
  std::shared_ptr<QThread> held(std::move(thread));
  // Deleted here, once it has ended: nothing is queued to a thread object, so it needs no event
  // loop of its own thread to go.
  threads().start([held]() mutable {
    held->wait();
    // Deleted before the count drops, so a count of 0 means the handed-off threads are gone.
    held.reset();
    --g_handed_off;
  });
}

int _off_gui_handed_off() { return g_handed_off.load(); }

void deliver_to_gui(const QPointer<QObject>& asker, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || g_stopping.load()) return;
  QMetaObject::invokeMethod(
      app,
      [asker, fn = std::move(fn)] {
        // Checked again because the asker may have died, or quit begun, while the call was queued.
        if (!asker || g_stopping.load()) return;
        fn();
      },
      Qt::QueuedConnection);
}

void _stop_off_gui_work() {
  // Set before joining, so running jobs see their flags raised and can end early.
  g_stopping = true;
  threads().join_all();
  _stop_child_reaper();
  g_stopping = false;
}

bool _off_gui_stopping() { return g_stopping.load(); }

int _off_gui_running() { return threads().running(); }

}  // namespace ostrel
