#include "core/off_gui.h"

#include "core/child_process.h"
#include "core/log.h"
#include "core/owned_threads.h"

namespace ostrel {

namespace {

OwnedThreads& threads() {
  static OwnedThreads t;
  return t;
}

std::atomic<bool> g_stopping{false};

}  // namespace

bool CancelFlag::raised() const { return _raised->load() || g_stopping.load(); }

void _start_off_gui(std::function<void()> body) {
  threads().start([body = std::move(body)] { run_contained(body, QStringLiteral("background work")); });
}

void _stop_off_gui_work() {
  g_stopping = true;
  threads().join_all();
  _stop_child_reaper();
  g_stopping = false;
}

bool _off_gui_stopping() { return g_stopping.load(); }

int _off_gui_running() { return threads().running(); }

}  // namespace ostrel
