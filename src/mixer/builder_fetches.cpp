/*
 * Keeps the fetch threads in one process-wide owner and raises a flag around the final join.
 */
#include "mixer/builder_fetches.h"

#include "core/log.h"
#include "core/owned_threads.h"

#include <atomic>

namespace ostrel {

namespace {

OwnedThreads& threads() {
  static OwnedThreads t;
  return t;
}

std::atomic<bool> g_stopping{false};

}  // namespace

void _start_builder_fetch(std::function<void()> body) {
  threads().start([body = std::move(body)] { run_contained(body, QStringLiteral("builder fetch")); });
}

void _stop_builder_fetches() {
  // Raised before the join, so a fetch that ends during the wait drops its result.
  g_stopping = true;
  threads().join_all();
  g_stopping = false;
}

int _builder_fetches_running() { return threads().running(); }

bool _builder_fetches_stopping() { return g_stopping.load(); }

}  // namespace ostrel
