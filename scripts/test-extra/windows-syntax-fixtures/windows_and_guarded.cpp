// expect: pass (Windows code beside a guarded POSIX branch, as the platform layers are written)
#include <QProcess>
#include <QString>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int pick(int a, int b) { return std::min(a, b); }

void no_console(QProcess& p) {
#ifdef _WIN32
  p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) { args->flags |= CREATE_NO_WINDOW; });
  Sleep(0);
#else
  (void)p;
  ::usleep(0);
#endif
}
