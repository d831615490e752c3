#include "core/single_instance.h"

#include "core/app_info.h"
#include "core/atomic_file.h"
#include "core/file_notices.h"
#include "core/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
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

// The configuration the lock is for, as a short name: two configurations of one user (another
// XDG_CONFIG_HOME) run side by side, one configuration never twice.
QString configuration_tag() {
  const QString root = QDir::cleanPath(QFileInfo(CONFIG_ROOT()).absoluteFilePath());
  return QString::fromLatin1(QCryptographicHash::hash(root.toUtf8(), QCryptographicHash::Sha1).toHex().left(12));
}

#if !defined(Q_OS_WIN)
// The lock lives in the configuration root itself: whatever runtime folder a start sees (none
// under ssh, su or sudo -u, another after a second login), the same configuration finds the
// same lock. Another user's configuration is another folder, so no one else's start is ever
// stopped by it.
QString lock_path() { return CONFIG_ROOT() + QLatin1Char('/') + QString::fromLatin1(SINGLE_INSTANCE_KEY) + ".lock"; }

// Held from the lock's taking until the process ends.
int g_lock_fd = -1;
bool g_lock_writable = false;

// Longest path a local socket takes (sun_path less its terminating zero).
constexpr int kMaxSocketPath = 107;

// The user's own folder for the socket: the runtime folder (private to the user and emptied at
// logout), else the configuration root, which is the user's too.
QString socket_dir() {
  QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  const QString name = QString::fromLatin1(SINGLE_INSTANCE_KEY) + QLatin1Char('-') + configuration_tag() + ".sock";
  if (!dir.isEmpty() && QDir().mkpath(dir) && QFile::encodeName(dir + QLatin1Char('/') + name).size() <= kMaxSocketPath)
    return dir;
  dir = CONFIG_ROOT();
  QDir().mkpath(dir);
  return dir;
}

// What the running instance wrote into the lock file: where it listens.
QString recorded_server_name() {
  QFile f(lock_path());
  if (!f.open(QIODevice::ReadOnly)) return QString();
  const QByteArray text = f.read(4096).trimmed();
  if (!text.startsWith('/') || text.contains('\n') || text.contains('\0')) return QString();
  return QFile::decodeName(text);
}
#endif

}  // namespace

QString _single_instance_server_name() {
#if defined(Q_OS_WIN)
  // Pipe names are machine-wide: the user's name keeps each user's instance to itself.
  QString user = qEnvironmentVariable("USERNAME");
  user.replace(QLatin1Char('\\'), QLatin1Char('_'));
  return QString::fromLatin1(SINGLE_INSTANCE_KEY) + QLatin1Char('-') + user + QLatin1Char('-') + configuration_tag();
#else
  return socket_dir() + QLatin1Char('/') + QString::fromLatin1(SINGLE_INSTANCE_KEY) + QLatin1Char('-') +
         configuration_tag() + QStringLiteral(".sock");
#endif
}

#if defined(Q_OS_WIN)

bool _take_single_instance_lock() {
  static std::unique_ptr<QSharedMemory> held;
  if (held) return true;
  auto shm = std::make_unique<QSharedMemory>(QString::fromLatin1(SINGLE_INSTANCE_KEY) + QLatin1Char('-') +
                                             configuration_tag());
  if (!shm->create(1)) return false;
  held = std::move(shm);
  return true;
}

static void record_server_name(const QString&) {}

#else

bool _take_single_instance_lock() {
  if (g_lock_fd >= 0) return true;
  QDir().mkpath(CONFIG_ROOT());
  const QByteArray path = QFile::encodeName(lock_path());
  bool writable = true;
  int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const int open_error = errno;  // what the user is told: why the lock cannot be made
  if (fd < 0 && (open_error == EACCES || open_error == EROFS)) {
    // Left by a run of the same configuration under another account (sudo), or on a folder
    // that is read-only now: a lock taken through a read-only descriptor still keeps the two
    // apart.
    writable = false;
    fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  }
  // The start goes on without the lock, and the window says so: a second start would not
  // find this one and could run beside it.
  auto without_lock = [&path](const char* what, int err) {
    qWarning("single-instance lock %s %s (%s); starting without it", path.constData(), what, strerror(err));
    _note_instance_lock_missing(lock_path(), _write_failure_reason(_write_failure_kind(err),
                                                                   QString::fromLocal8Bit(strerror(err))));
    return true;
  };
  if (fd < 0) return without_lock("cannot be opened", open_error);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return without_lock("cannot be taken", err);
  }
  // Held until the process ends; the kernel releases it then, whatever the end.
  g_lock_fd = fd;
  g_lock_writable = writable;
  return true;
}

// Later starts read where this instance listens from the lock file: their own runtime folder
// may not be this one's.
static void record_server_name(const QString& name) {
  if (g_lock_fd < 0 || !g_lock_writable) return;
  const QByteArray text = QFile::encodeName(name) + '\n';
  if (::ftruncate(g_lock_fd, 0) != 0 || ::pwrite(g_lock_fd, text.constData(), static_cast<size_t>(text.size()), 0) != text.size())
    qWarning("single-instance lock: where this instance listens cannot be recorded (%s)", strerror(errno));
}

#endif

bool _tell_running_instance(int timeout_ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < timeout_ms) {
    const int left = std::max(1, timeout_ms - static_cast<int>(clock.elapsed()));
#if defined(Q_OS_WIN)
    const QString name = _single_instance_server_name();
#else
    // Read again each round: the running instance records it once it listens.
    QString name = recorded_server_name();
    if (name.isEmpty()) name = _single_instance_server_name();
#endif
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
  if (_server->listen(name)) {
    record_server_name(_server->fullServerName());
    return true;
  }
  // Only the lock holder gets here, so a socket left at that name belongs to an instance
  // that ended without removing it.
  QLocalServer::removeServer(name);
  if (_server->listen(name)) {
    record_server_name(_server->fullServerName());
    return true;
  }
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
