#pragma once
// The outside world at its worst, for tests that hold the window to "never waits": a service
// that accepts a connection, reads the request and never answers; command-line tools on the
// PATH that start and then hang; a Secret Service that takes every call and never replies.
// Each is private to the test and stopped by the test kit (hung tools by process id).
#include "support/child_process.h"
#include "support/session_bus.h"
#include "support/silent_listener.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrel::test {

// Settings that send every web service the program reads (the maker service, favicons,
// weather, location, lyrics, Spotify, stocks, Home Assistant) to `base`, a listener of the test's.
QList<QPair<QString, QString>> services_at(const QString& base);

// Command-line tools that hang: scripts in a private folder put first on PATH, each writing
// its arguments to a log and its process id to a list, then sleeping for an hour. Every one
// still alive is killed when this goes; PATH is restored.
class HangingTools {
 public:
  // `names`: the tools to shadow ("playerctl", "udisksctl").
  explicit HangingTools(const QStringList& names);
  ~HangingTools();
  HangingTools(const HangingTools&) = delete;
  HangingTools& operator=(const HangingTools&) = delete;

  QString dir() const { return _dir; }
  QString path_of(const QString& name) const { return _dir + QLatin1Char('/') + name; }
  // The argument lines of every run of `name`, in order.
  QStringList runs(const QString& name) const;
  // Runs still alive now.
  int alive() const;
  // Kills every run still alive.
  void kill_all();

 private:
  QString _dir;
  QByteArray _old_path;
};

// A Secret Service that never answers: a private session bus on which a helper takes the name
// "org.freedesktop.secrets" and leaves every call to it without a reply. start() points this
// process at the bus; stop() first ends this process's use of the bus (the credential store's
// thread), then the helper and the bus.
class SilentSecretService {
 public:
  ~SilentSecretService();
  bool start();
  void stop();
  QString error() const { return _error; }
  QString bus_address() const { return _bus.address(); }

 private:
  PrivateSessionBus _bus;
  ChildProcess _helper;
  QString _error;
  bool _in_process = false;
};

}  // namespace ostrel::test
