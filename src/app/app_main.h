#pragma once
#include "app/main_window.h"

#include <functional>

class QWidget;

namespace ostrel {

// Preparation (once per process, before anything else): capability flags, paths, legacy copy,
// the empty stores.
void _prepare();

// Builds and runs the application; returns the event loop's result (0 for a second instance).
// `on_shown` (benchmarks, end-to-end tests) is called once right after the main window is
// shown; `options` are the window's (tests: the fake deck's port list).
int app_main(int argc, char** argv, const std::function<void(QWidget*)>& on_shown = {},
             const MainWindowOptions& options = MainWindowOptions());

}  // namespace ostrel
