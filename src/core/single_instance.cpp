#include "core/single_instance.h"

#include "core/app_info.h"
#include "core/paths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>
#include <QStandardPaths>
#include <QThread>
#include <QtGlobal>

#if defined(Q_OS_WIN)
#include <QSharedMemory>
#include <memory>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace ostrel {

namespace {

constexpr const char* kShowRequest = "show\n";
constexpr int kMaxRequestBytes = 64;

#if !defined(Q_OS_WIN)
// The user's own folder for the lock and the socket: the runtime folder (private to the user
// and emptied at logout), else the configuration root, which is the user's too.
QString instance_dir() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir.isEmpty() || !QDir().mkpath(dir)) dir = CONFIG_ROOT();
  QDir().mkpath(dir);
  return dir;
}
#endif

}  // namespace

QString _single_instance_server_name() {
#if defined(Q_OS_WIN)
  // Pipe names are machine-wide: the user's name keeps each user's instance to itself.
  QString user = qEnvironmentVariable("USERNAME");
  user.replace(QLatin1Char('\\'), QLatin1Char('_'));
  return QString::fromLatin1(SINGLE_INSTANCE_KEY) + QLatin1Char('-') + user;
#else
  return instance_dir() + QLatin1Char('/') + QString::fromLatin1(SINGLE_INSTANCE_KEY) + QStringLiteral(".sock");
#endif
}

#if defined(Q_OS_WIN)

bool _take_single_instance_lock() {
  static std::unique_ptr<QSharedMemory> held;
  auto shm = std::make_unique<QSharedMemory>(QString::fromLatin1(SINGLE_INSTANCE_KEY));
  if (!shm->create(1)) return false;
  held = std::move(shm);
  return true;
}

#else

bool _take_single_instance_lock() {
  static int held_fd = -1;
  if (held_fd >= 0) return true;
  const QByteArray path =
      QFile::encodeName(instance_dir() + QLatin1Char('/') + QString::fromLatin1(SINGLE_INSTANCE_KEY) + ".lock");
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    qWarning("single-instance lock %s cannot be opened (%s); starting without it", path.constData(),
             strerror(errno));
    return true;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    qWarning("single-instance lock %s cannot be taken (%s); starting without it", path.constData(), strerror(err));
    return true;
  }
  // Held until the process ends; the kernel releases it then, whatever the end.
  held_fd = fd;
  return true;
}

#endif

bool _tell_running_instance(int timeout_ms) {
  const QString name = _single_instance_server_name();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeout_ms) {
    const int left = std::max(1, timeout_ms - static_cast<int>(clock.elapsed()));
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(left)) {
      socket.write(kShowRequest);
      const bool sent = socket.waitForBytesWritten(std::max(1, timeout_ms - static_cast<int>(clock.elapsed())));
      socket.disconnectFromServer();
      return sent || socket.bytesToWrite() == 0;
    }
    // The running instance holds the lock but may not be listening yet.
    QThread::msleep(100);
  }
  return false;
}

InstanceListener::InstanceListener(QObject* parent) : QObject(parent), _server(new QLocalServer(this)) {
  _server->setSocketOptions(QLocalServer::UserAccessOption);
  connect(_server, &QLocalServer::newConnection, this, &InstanceListener::_on_connection);
}

bool InstanceListener::listen() {
  const QString name = _single_instance_server_name();
  if (_server->listen(name)) return true;
  // Only the lock holder gets here, so a socket left at that name belongs to an instance
  // that ended without removing it.
  QLocalServer::removeServer(name);
  if (_server->listen(name)) return true;
  qWarning("single instance: cannot listen at %s: %s", qPrintable(name), qPrintable(_server->errorString()));
  return false;
}

bool InstanceListener::listening() const { return _server->isListening(); }

void InstanceListener::_on_connection() {
  while (QLocalSocket* socket = _server->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // A caller that connects and says nothing is not kept waiting on forever.
    QTimer::singleShot(2000, socket, [socket] { socket->abort(); });
    QPointer<InstanceListener> self(this);
    auto read = [self, socket] {
      if (!self) return;
      if (!socket->canReadLine()) {
        // Whatever else arrives is not a request; it is never read past a short line.
        if (socket->bytesAvailable() > kMaxRequestBytes) socket->abort();
        return;
      }
      const QByteArray line = socket->readLine(kMaxRequestBytes);
      if (line == kShowRequest) emit self->show_requested();
      socket->disconnectFromServer();
    };
    connect(socket, &QLocalSocket::readyRead, this, read);
    read();
  }
}

}  // namespace ostrel
