#pragma once
// Whether a thread of this process is asleep in the kernel (on a lock, a condition, a socket):
// the state a test waits for where a thread must be held inside a call before the test acts
// on it, rather than a pause that hopes it got there by then.
#include "support/thread_sleeps.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/syscall.h>
#include <unistd.h>

namespace ostrel::test {

// The calling thread's id in the kernel.
inline long kernel_thread_id() { return ::syscall(SYS_gettid); }

// True when thread `tid` of this process sleeps (interruptibly or not); false when it runs or
// has ended.
inline bool thread_asleep(long tid) {
  if (tid <= 0) return false;
  QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  // After the name in parentheses (which may hold anything): a blank, then the state.
  const QByteArray all = stat.readAll();
  const int name_end = all.lastIndexOf(')');
  if (name_end < 0 || name_end + 2 >= all.size()) return false;
  const char state = all.at(name_end + 2);
  return state == 'S' || state == 'D';
}

// The id of the first thread of this process named `name`, or 0 when none runs.
inline long thread_named(const QString& name) {
  const auto all = thread_sleeps();
  for (auto it = all.cbegin(); it != all.cend(); ++it)
    if (it->name == name) return it.key().toLong();
  return 0;
}

}  // namespace ostrel::test
