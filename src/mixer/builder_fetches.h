#pragma once
// The macro builder's live lists (Home Assistant entities, a Discord channel's name, OBS
// names, Spotify devices) come from services that may be slow or down, so each fetch runs on
// a thread of its own and the window never waits for one. The threads belong to one
// process-wide owner that joins them at quit; a result reaches the GUI thread through a queued
// call, and the caller's `deliver` decides there whether it is still wanted.
#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <utility>

namespace ostrel {

// Runs `body` on an owned thread. Any thread.
void _start_builder_fetch(std::function<void()> body);
// Quit: waits for every fetch still running (each is bounded by its client's time-out). A
// fetch that ends afterwards delivers nothing.
void _stop_builder_fetches();
// Fetches not yet joined that are still running (tests).
int _builder_fetches_running();
// True from _stop_builder_fetches() on, until it returns.
bool _builder_fetches_stopping();

// `fetch` on a fetch thread (a throw counts as a default result), then `deliver(result)` on
// the GUI thread, unless quit has begun.
template <class T>
void _builder_fetch(std::function<T()> fetch, std::function<void(T)> deliver) {
  _start_builder_fetch([fetch = std::move(fetch), deliver = std::move(deliver)]() mutable {
    T result{};
    try {
      result = fetch();
    } catch (...) {
      result = T{};
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || _builder_fetches_stopping()) return;
    QMetaObject::invokeMethod(
        app, [deliver = std::move(deliver), result = std::move(result)]() mutable { deliver(std::move(result)); },
        Qt::QueuedConnection);
  });
}

}  // namespace ostrel
