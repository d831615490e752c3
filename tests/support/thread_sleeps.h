#pragma once
// How often each thread of this process went to sleep of its own accord (its voluntary context
// switches): a thread that sleeps until there is work shows a count that stands still while
// nothing happens, one that polls shows its rate.
#include <QDir>
#include <QFile>
#include <QMap>
#include <QString>

namespace ostrel::test {

struct ThreadSleeps {
  QString name;
  qint64 sleeps = 0;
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
