#pragma once
// One running instance per configuration. The first start takes the lock and listens for
// later starts; a later start of the same configuration finds the lock held, tells the running
// instance to show its window and ends.
//
// On Linux and macOS the lock is an advisory file lock in the configuration root: the kernel
// drops it when the holder ends however it ends, so nothing is ever left behind; a start from
// a shell without the desktop's runtime folder (ssh, su, sudo -u) finds it all the same; and
// another user's configuration is another folder, so no one else's start is stopped by it (a
// segment in the shared temporary folder could outlive a killed owner and, owned by that user,
// stop every other user's start). The lock file also records where the holder listens. On
// Windows the lock is the session's named one-byte shared-memory segment, named after the
// configuration.
#include <QObject>
#include <QString>

class QLocalServer;

namespace ostrel {

// Takes the single-instance lock. False when another live instance of this configuration
// holds it.
// A lock that cannot be taken for another reason (no folder to keep it in) lets the start go
// on: a second window is a smaller harm than a program that never starts.
bool _take_single_instance_lock();

// A later start: asks the running instance to show its window. Tries for up to `timeout_ms`
// (the running one may still be starting). True when the request was delivered.
bool _tell_running_instance(int timeout_ms = 3000);

// Where this instance listens (a socket path on Linux and macOS, a pipe name on Windows), per
// user and configuration. A later start reads the running one's from the lock file.
QString _single_instance_server_name();

// The running instance's side: listens for later starts and emits show_requested for each.
class InstanceListener : public QObject {
  Q_OBJECT
 public:
  explicit InstanceListener(QObject* parent = nullptr);
  // Starts listening; false when that failed (later starts then only end).
  bool listen();
  bool listening() const;

 signals:
  void show_requested();

 private:
  void _on_connection();
  QLocalServer* _server = nullptr;
};

}  // namespace ostrel
