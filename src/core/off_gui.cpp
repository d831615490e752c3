#include "core/off_gui.h"

#include "core/log.h"
#include "core/owned_threads.h"

#include <QCoreApplication>

#include <algorithm>
#include <vector>

namespace ostrel {

namespace {

OwnedThreads& threads() {
  static OwnedThreads t;
  return t;
}

std::atomic<bool> g_stopping{false};

// GUI thread only. Each adoption has its own number: a `finished` still queued for a thread
// that quit has deleted must never reach a later thread at the same address.
struct Adopted {
  quint64 id;
  QThread* thread;
};
std::vector<Adopted>& adopted() {
  static std::vector<Adopted> threads;
  return threads;
}
quint64 g_next_adoption = 0;

}  // namespace

bool CancelFlag::raised() const { return _raised->load() || g_stopping.load(); }

void _start_off_gui(std::function<void()> body) {
  threads().start([body = std::move(body)] { run_contained(body, QStringLiteral("background work")); });
}

void deliver_to_gui(const QPointer<QObject>& asker, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || g_stopping.load()) return;
  QMetaObject::invokeMethod(
      app,
      [asker, fn = std::move(fn)] {
        if (!asker || g_stopping.load()) return;
        fn();
      },
      Qt::QueuedConnection);
}

namespace {
// Deletes adoption `id` when it is still held (it may have gone already). GUI thread.
void let_go(quint64 id) {
  auto& all = adopted();
  const auto it = std::find_if(all.begin(), all.end(), [id](const Adopted& a) { return a.id == id; });
  if (it == all.end()) return;
  QThread* t = it->thread;
  all.erase(it);
  t->wait();  // past its end: returns at once
  delete t;
}
}  // namespace

void adopt_off_gui_thread(QThread* thread) {
  if (!thread) return;
  const quint64 id = ++g_next_adoption;
  adopted().push_back({id, thread});
  // Deleted on the GUI thread once it has ended; `finished` is queued behind whatever the
  // thread still posted, none of which reaches its old asker any more.
  QObject::connect(thread, &QThread::finished, QCoreApplication::instance(), [id] { let_go(id); },
                   Qt::QueuedConnection);
  // One that ended before the connection (or never started) sends no `finished` to it.
  if (thread->isFinished() || !thread->isRunning()) let_go(id);
}

int _off_gui_adopted() { return static_cast<int>(adopted().size()); }

void _stop_off_gui_work() {
  g_stopping = true;
  std::vector<Adopted> left;
  left.swap(adopted());
  for (const Adopted& a : left) a.thread->requestInterruption();
  threads().join_all();
  for (const Adopted& a : left) {
    a.thread->wait();
    delete a.thread;
  }
  g_stopping = false;
}

bool _off_gui_stopping() { return g_stopping.load(); }

int _off_gui_running() { return threads().running(); }

}  // namespace ostrel
