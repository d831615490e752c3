#include "core/child_process.h"

namespace ostrel {

void _no_console_window(QProcess&) {}

}  // namespace ostrel
