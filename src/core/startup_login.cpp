/*
 * Holds the support check and the patch flag for every platform, and do-nothing versions of the
 * other functions outside Windows.
 */
#include "core/startup_login.h"

#include <QtGlobal>

namespace ostrel {

bool _subprocess_no_window_patched = false;

bool _startup_supported() {
#if defined(Q_OS_WIN)
  return true;
#else
  return false;
#endif
}

#if !defined(Q_OS_WIN)
bool _is_startup_enabled() { return false; }
void _set_startup_enabled(bool) {}
void _patch_subprocess_no_window() {}
#endif

}  // namespace ostrel
