#pragma once
// How often each thread of this process went to sleep of its own accord (its voluntary context
// switches): a thread that sleeps until there is work shows a count that stands still while
// nothing happens, one that polls shows its rate.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

#include <unistd.h>

namespace ostrel::test {

struct ThreadSleeps {
  QString name;
  qint64 sleeps = 0;
  double cpu_s = 0;  // user and system time
};

// Every thread of this process, by thread id.
inline QMap<QString, ThreadSleeps> thread_sleeps() {
  QMap<QString, ThreadSleeps> out;
  const QDir tasks(QStringLiteral("/proc/self/task"));
  for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
    QFile status(tasks.filePath(tid + QStringLiteral("/status")));
    if (!comm.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly)) continue;
    ThreadSleeps t;
    t.name = QString::fromUtf8(comm.readAll()).trimmed();
    for (const QByteArray& line : status.readAll().split('\n'))
      if (line.startsWith("voluntary_ctxt_switches:")) t.sleeps = line.mid(24).trimmed().toLongLong();
    QFile stat(tasks.filePath(tid + QStringLiteral("/stat")));
    if (stat.open(QIODevice::ReadOnly)) {
      // After the name in parentheses (which may hold spaces): state is field 3, utime 14, stime 15.
      const QByteArray all = stat.readAll();
      const QList<QByteArray> f = all.mid(all.lastIndexOf(')') + 2).split(' ');
      static const double tick = double(sysconf(_SC_CLK_TCK));
      if (f.size() > 12) t.cpu_s = (f[11].toLongLong() + f[12].toLongLong()) / tick;
    }
    out.insert(tid, t);
  }
  return out;
}

// The first thread of that name; -1 when none runs.
inline qint64 thread_sleeps(const QString& name) {
  const auto all = thread_sleeps();
  for (const ThreadSleeps& t : all)
    if (t.name == name) return t.sleeps;
  return -1;
}

}  // namespace ostrel::test
