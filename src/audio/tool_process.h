#pragma once
// Runs the command-line tools the Linux and macOS backends drive: never through a shell, with
// LC_ALL=C so their messages are not translated (the parsers read English words), and with a
// hard time-out after which the child is killed and reaped.
#include <QString>
#include <QStringList>

namespace ostrel {

struct ToolResult {
  bool started = false;    // the program could be started
  bool timed_out = false;  // killed after the time-out, or once the calling thread's work was cancelled
  int exit_code = -1;      // -1 unless it exited normally
  QString out;
  QString err;
  bool ok() const { return started && !timed_out && exit_code == 0; }
};

// `program` is a path or a name looked up on PATH at the time of the call. On a thread with a
// current cancel flag (core/cancel_flag.h) the child is killed as soon as the flag is raised.
ToolResult run_tool(const QString& program, const QStringList& args, int timeout_ms);

// A child whose standard output is read as a stream (the parec peak monitor). Standard error
// goes to /dev/null. The destructor ends the child.
class ToolStream {
 public:
  ToolStream() = default;
  ~ToolStream();
  ToolStream(const ToolStream&) = delete;
  ToolStream& operator=(const ToolStream&) = delete;

  // `env`: "NAME=value" entries set for the child on top of this process's environment.
  bool start(const QString& program, const QStringList& args, const QStringList& env = {});
  // Reads up to `size` bytes, waiting at most `timeout_ms` for the first byte and then for
  // the rest. Returns the bytes read; `eof` is set when the stream ended or failed.
  QByteArray read_up_to(int size, int timeout_ms, bool* eof);
  // Waits up to `timeout_ms` for output and returns what is there, without waiting for more.
  QByteArray read_available(int timeout_ms, bool* eof);
  // SIGTERM, a short grace, then SIGKILL; reaps the child. Safe to call more than once.
  void terminate();
  qint64 pid() const { return _pid; }

 private:
  qint64 _pid = -1;
  int _fd = -1;
};

}  // namespace ostrel
