/*
 * Opens a terminal device raw and non-blocking and offers waits, reads and writes on it. The
 * constructor locks and configures the descriptor, then makes a pipe whose read end every wait
 * polls beside the port, so wake() can end a wait from another thread. Callers wait first and then
 * read or write what the driver can handle at once. Failed polls, reads and writes throw
 * SerialError; a port that cannot be opened or locked throws SerialOpenError with a reason.
 */
#include "device/serial_native.h"

#ifndef _WIN32

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel {

namespace {

QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

[[noreturn]] void fail(const QString& text) { throw SerialError(text.toStdString()); }

speed_t speed_for(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
#ifdef B1000000
    case 1000000: return B1000000;
#endif
#ifdef B2000000
    case 2000000: return B2000000;
#endif
    // A rate not listed, or one whose constant the platform lacks, runs at 115200 without an
    // error.
    default: return B115200;
  }
}

}  // namespace

SerialNative::SerialNative(const QString& name, const SerialOptions& options) {
  const QByteArray path = name.toLocal8Bit();
  // O_NOCTTY keeps the port from becoming the process's controlling terminal, O_NONBLOCK keeps the
  // open from waiting for a carrier, and O_CLOEXEC keeps child programs from inheriting the port.
  const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, since later calls may change errno.
    const int err = errno;
    SerialOpenFailure why = SerialOpenFailure::Other;
    // EIO: a device in the middle of going away (a pseudo-terminal whose other end just closed).
    if (err == ENOENT || err == ENODEV || err == ENXIO || err == EIO) why = SerialOpenFailure::NotFound;
    if (err == EBUSY) why = SerialOpenFailure::InUse;
    if (err == EACCES || err == EPERM) why = SerialOpenFailure::PermissionDenied;
    throw SerialOpenError(
        QStringLiteral("could not open port %1: [Errno %2] %3").arg(name).arg(err).arg(errno_text(err)).toStdString(),
        why);
  }
  // One reader per deck: the terminal refuses further opens (TIOCEXCL; a privileged process
  // is exempt from that), and the lock refuses every other opener that asks for it, this
  // program's own included.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The destructor does not run when a constructor throws, so each failing path from here on
    // closes fd itself, after saving the errno that close() could overwrite.
    const int err = errno;
    ::close(fd);
    throw SerialOpenError(QStringLiteral("could not open port %1: it is in use by another reader (%2)")
                              .arg(name, errno_text(err))
                              .toStdString(),
                          SerialOpenFailure::InUse);
  }
#ifdef TIOCEXCL
  ::ioctl(fd, TIOCEXCL);  // a pseudo-terminal's slave may refuse it: the lock still holds
#endif
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    fail(QStringLiteral("could not configure port %1: %2").arg(name, errno_text(err)));
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem status lines, so a missing carrier does not matter; CREAD turns the
  // receiver on.
  tio.c_cflag |= (CLOCAL | CREAD);
  // CSIZE is the mask of all size bits and must be cleared before CS8 is set.
  tio.c_cflag &= ~(CSTOPB | PARENB | CSIZE);
  tio.c_cflag |= CS8;
#ifdef CRTSCTS
  tio.c_cflag &= ~CRTSCTS;
#endif
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  // With both at 0 a read returns at once and may give 0 when nothing is there. read_some() takes
  // that 0 for a lost device, so call it only after wait_readable() said yes.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t sp = speed_for(options.baud);
  ::cfsetispeed(&tio, sp);
  ::cfsetospeed(&tio, sp);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    fail(QStringLiteral("could not configure port %1: %2").arg(name, errno_text(err)));
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    const int err = errno;
    ::close(fd);
    fail(QStringLiteral("could not open port %1: %2").arg(name, errno_text(err)));
  }
  // Non-blocking, so wake() cannot hang on a full pipe.
  for (int p : pipefd) {
    ::fcntl(p, F_SETFL, ::fcntl(p, F_GETFL) | O_NONBLOCK);
    ::fcntl(p, F_SETFD, FD_CLOEXEC);
  }
  _wake_rd = pipefd[0];
  _wake_wr = pipefd[1];
  _fd = fd;
}

SerialNative::~SerialNative() {
  if (_fd >= 0) ::close(_fd);
  if (_wake_rd >= 0) ::close(_wake_rd);
  if (_wake_wr >= 0) ::close(_wake_wr);
}

void SerialNative::wake() {
  // The byte is never read back, so a wake is lasting: each later wait on this object returns
  // false at once.
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(_wake_wr, &b, 1);
}

void SerialNative::release() {
  // The descriptor may outlive the close (holders of the port object): the next reader must
  // not find the port taken.
#ifdef TIOCNXCL
  ::ioctl(_fd, TIOCNXCL);
#endif
  ::flock(_fd, LOCK_UN);
}

namespace {
bool wait_fd(int fd, int wake_fd, short events, int timeout_ms) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  for (;;) {
    // A negative time-out would make poll() wait without limit, so it counts as 0.
    const int r = ::poll(fds, 2, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0) {
      // A signal starts the wait over with the full time-out.
      if (errno == EINTR) continue;
      fail(QStringLiteral("poll failed: %1").arg(errno_text(errno)));
    }
    // The wake is tested before the port, so a closing port reports false even when data is ready.
    if (r == 0 || fds[1].revents) return false;
    if (fds[0].revents & POLLNVAL) fail(QStringLiteral("port descriptor is not valid"));
    // Tested before the hang-up: a device that went away with bytes still queued gives POLLIN and
    // POLLHUP together, and those bytes can still be read.
    if (fds[0].revents & events) return true;
    if (fds[0].revents & (POLLHUP | POLLERR)) fail(QStringLiteral("device disconnected or multiple access on port?"));
    return false;
  }
}
}  // namespace

bool SerialNative::wait_readable(int timeout_ms) { return wait_fd(_fd, _wake_rd, POLLIN, timeout_ms); }
bool SerialNative::wait_writable(int timeout_ms) { return wait_fd(_fd, _wake_rd, POLLOUT, timeout_ms); }

qint64 SerialNative::read_some(char* buf, qint64 n) {
  for (;;) {
    const ssize_t r = ::read(_fd, buf, static_cast<size_t>(n));
    if (r > 0) return r;
    if (r == 0)
      fail(QStringLiteral("device reports readiness to read but returned no data (device disconnected or multiple access on port?)"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    fail(QStringLiteral("read failed: %1").arg(errno_text(errno)));
  }
}

qint64 SerialNative::pending() {
  int n = 0;
  // A failed query counts as nothing waiting, unlike out_queue(), which answers -1.
  if (::ioctl(_fd, FIONREAD, &n) != 0) return 0;
  return n;
}

qint64 SerialNative::write_some(const char* data, qint64 n) {
  for (;;) {
    const ssize_t w = ::write(_fd, data, static_cast<size_t>(n));
    // May be less than n; the caller goes on from the first byte not taken.
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    fail(QStringLiteral("write failed: %1").arg(errno_text(errno)));
  }
}

qint64 SerialNative::out_queue() {
  int n = 0;
  if (::ioctl(_fd, TIOCOUTQ, &n) != 0) return -1;
  return n;
}

void SerialNative::purge_input() {
  ::tcflush(_fd, TCIFLUSH);
  // A pseudo-terminal may keep queued input after tcflush: read it away (bounded, in case
  // the device keeps sending).
  char buf[4096];
  // Reads at most 256 x 4096 bytes (1 MiB), and stops earlier once a read finds nothing.
  for (int i = 0; i < 256 && ::read(_fd, buf, sizeof buf) > 0; ++i) {
  }
}

void SerialNative::set_dtr(bool on) {
  // TIOCMBIS and TIOCMBIC change only the bits named here, so DTR and RTS are switched
  // independently.
  int bit = TIOCM_DTR;
  ::ioctl(_fd, on ? TIOCMBIS : TIOCMBIC, &bit);  // a pseudo-terminal has no modem lines
}

void SerialNative::set_rts(bool on) {
  int bit = TIOCM_RTS;
  ::ioctl(_fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}  // namespace ostrel

#endif  // !_WIN32
