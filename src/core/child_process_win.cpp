/*
 * Starts programs that run on independently of this one, without a console window and with empty
 * standard input, and reports the pid or -1.
 */
#include "core/child_process.h"

#include <windows.h>

namespace ostrel {

void _no_console_window(QProcess& process) {
  process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* args) {
    // Windows ignores CREATE_NO_WINDOW while CREATE_NEW_CONSOLE is set, so this bit has to be
    // cleared.
    args->flags &= ~static_cast<DWORD>(CREATE_NEW_CONSOLE);
    args->flags |= CREATE_NO_WINDOW;
  });
}

qint64 _spawn_detached(const QString& program, const QStringList& args, ChildOutput output, QString* error) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  process.setStandardInputFile(QProcess::nullDevice());
  if (output == ChildOutput::Discard) {
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
  }
  // Must precede startDetached, which applies the modifier as it creates the process.
  _no_console_window(process);
  qint64 pid = -1;
  if (!process.startDetached(&pid)) {
    // `error` may be null and is left untouched on success.
    if (error) *error = QStringLiteral("%1 could not be started").arg(program);
    return -1;
  }
  return pid;
}

// The callback is dropped without being called, so no exit code reaches the caller.
qint64 _spawn_detached_watched(const QString& program, const QStringList& args, ChildOutput output, QString* error,
                               std::function<void(int)>) {
  return _spawn_detached(program, args, output, error);
}

void _stop_child_reaper() {}

}  // namespace ostrel
