#include "core/child_process.h"

#include <windows.h>

namespace ostrel {

void _no_console_window(QProcess& process) {
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    args->flags &= ~static_cast<DWORD>(CREATE_NEW_CONSOLE);
    args->flags |= CREATE_NO_WINDOW;
  });
}

}  // namespace ostrel
