#include "device/serial_port.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel {

namespace {

QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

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
    default: return B115200;
  }
}

int ms_left(const QDeadlineTimer& t) {
  const qint64 left = t.remainingTime();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SerialPort::SerialPort() = default;

SerialPort::~SerialPort() {
  close();
  if (_fd >= 0) ::close(_fd);
  if (_wake_rd >= 0) ::close(_wake_rd);
  if (_wake_wr >= 0) ::close(_wake_wr);
}

void SerialPort::open(const QString& name, const SerialOptions& options) {
  if (_fd >= 0) throw SerialError("port already open");
  _name = name;
  _options = options;
  const QByteArray path = name.toLocal8Bit();
  int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw SerialError(QStringLiteral("could not open port %1: [Errno %2] %3")
                          .arg(name).arg(err).arg(errno_text(err)).toStdString());
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    throw SerialError(QStringLiteral("could not configure port %1: %2").arg(name, errno_text(err)).toStdString());
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= (CLOCAL | CREAD);
  tio.c_cflag &= ~(CSTOPB | PARENB | CSIZE);
  tio.c_cflag |= CS8;
#ifdef CRTSCTS
  tio.c_cflag &= ~CRTSCTS;
#endif
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  const speed_t sp = speed_for(options.baud);
  ::cfsetispeed(&tio, sp);
  ::cfsetospeed(&tio, sp);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    ::close(fd);
    throw SerialError(QStringLiteral("could not configure port %1: %2").arg(name, errno_text(err)).toStdString());
  }
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    const int err = errno;
    ::close(fd);
    throw SerialError(QStringLiteral("could not open port %1: %2").arg(name, errno_text(err)).toStdString());
  }
  for (int p : pipefd) {
    ::fcntl(p, F_SETFL, ::fcntl(p, F_GETFL) | O_NONBLOCK);
    ::fcntl(p, F_SETFD, FD_CLOEXEC);
  }
  _wake_rd = pipefd[0];
  _wake_wr = pipefd[1];
  _fd = fd;
  _open.store(true);
}

void SerialPort::close() {
  if (_open.exchange(false) && _wake_wr >= 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(_wake_wr, &b, 1);
  }
}

void SerialPort::check_open() const {
  if (!_open.load()) throw SerialError("Attempting to use a port that is not open");
}

SerialPort::Wait SerialPort::poll_fd(short events, int timeout_ms) {
  check_open();
  pollfd fds[2] = {{_fd, events, 0}, {_wake_rd, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw SerialError(QStringLiteral("poll failed: %1").arg(errno_text(errno)).toStdString());
    }
    check_open();
    if (r == 0) return Wait::Timeout;
    if (fds[0].revents & POLLNVAL) throw SerialError("device reports readiness to read but returned no data");
    if (fds[0].revents & events) return Wait::Ready;
    if (fds[0].revents & (POLLHUP | POLLERR))
      throw SerialError("device disconnected or multiple access on port?");
    return Wait::Timeout;
  }
}

qint64 SerialPort::fill_buffer(int timeout_ms) {
  if (poll_fd(POLLIN, timeout_ms) != Wait::Ready) return 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(_fd, buf, sizeof buf);
    if (n > 0) {
      _rbuf.append(buf, static_cast<int>(n));
      return n;
    }
    if (n == 0) throw SerialError("device reports readiness to read but returned no data (device disconnected or multiple access on port?)");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw SerialError(QStringLiteral("read failed: %1").arg(errno_text(errno)).toStdString());
  }
}

qint64 SerialPort::in_waiting() {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  // Moving pending bytes into the buffer also notices a vanished device at once.
  fill_buffer(0);
  int pending = 0;
  if (::ioctl(_fd, FIONREAD, &pending) != 0) pending = 0;
  return _rbuf.size() + pending;
}

bool SerialPort::wait_readable(double seconds) {
  {
    std::lock_guard<std::mutex> lk(_read_mutex);
    if (!_rbuf.isEmpty()) return true;
  }
  return poll_fd(POLLIN, static_cast<int>(seconds * 1000)) == Wait::Ready;
}

QByteArray SerialPort::read(qint64 n) {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  const QDeadlineTimer deadline(static_cast<qint64>(_options.read_timeout * 1000));
  while (_rbuf.size() < n) {
    const int left = ms_left(deadline);
    if (left <= 0) break;
    fill_buffer(left);
  }
  const int take = static_cast<int>(std::min<qint64>(n, _rbuf.size()));
  QByteArray out = _rbuf.left(take);
  _rbuf.remove(0, take);
  return out;
}

QByteArray SerialPort::readline(qint64 max_len, const std::function<bool()>& stop) {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  const QDeadlineTimer deadline(static_cast<qint64>(_options.read_timeout * 1000));
  int scanned = 0;
  for (;;) {
    // Tested under the read lock before anything is handed out: once a port owner has
    // paused the reader, no line read after that moment can reach the reader.
    if (stop && stop()) return QByteArray();
    const int nl = _rbuf.indexOf('\n', scanned);
    if (nl >= 0 && nl < max_len) {
      QByteArray out = _rbuf.left(nl + 1);
      _rbuf.remove(0, nl + 1);
      return out;
    }
    if (_rbuf.size() >= max_len) {
      QByteArray out = _rbuf.left(static_cast<int>(max_len));
      _rbuf.remove(0, static_cast<int>(max_len));
      return out;
    }
    scanned = _rbuf.size();
    const int left = ms_left(deadline);
    if (left <= 0) break;
    fill_buffer(stop ? std::min(left, 20) : left);
  }
  QByteArray out;
  out.swap(_rbuf);
  return out;
}

void SerialPort::reset_input_buffer() {
  std::lock_guard<std::mutex> lk(_read_mutex);
  check_open();
  _rbuf.clear();
  ::tcflush(_fd, TCIFLUSH);
  // A pseudo-terminal may not drop queued input on tcflush: read it away.
  char buf[4096];
  for (int i = 0; i < 256 && ::read(_fd, buf, sizeof buf) > 0; ++i) {
  }
}

void SerialPort::write(const QByteArray& data) {
  std::lock_guard<std::mutex> lk(_write_mutex);
  check_open();
  const QDeadlineTimer deadline(static_cast<qint64>(_options.write_timeout * 1000));
  qint64 off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(_fd, data.constData() + off, static_cast<size_t>(data.size() - off));
    if (n > 0) {
      off += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      throw SerialError(QStringLiteral("write failed: %1").arg(errno_text(errno)).toStdString());
    const int left = ms_left(deadline);
    if (left <= 0) throw SerialError("Write timeout");
    poll_fd(POLLOUT, left);
  }
}

void SerialPort::flush() {
  std::lock_guard<std::mutex> lk(_write_mutex);
  check_open();
  const QDeadlineTimer deadline(static_cast<qint64>(_options.write_timeout * 1000));
  for (;;) {
    int queued = 0;
    if (::ioctl(_fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
    if (ms_left(deadline) <= 0) throw SerialError("Write timeout");
    // Sleeping on the wake pipe lets close() cut the wait short.
    pollfd p{_wake_rd, POLLIN, 0};
    ::poll(&p, 1, 2);
    check_open();
  }
}

void SerialPort::set_modem_bit(int bit, bool on) {
  if (!_open.load()) return;
  int b = bit;
  ::ioctl(_fd, on ? TIOCMBIS : TIOCMBIC, &b);  // a pseudo-terminal has no modem lines
}

void SerialPort::set_dtr(bool on) { set_modem_bit(TIOCM_DTR, on); }
void SerialPort::set_rts(bool on) { set_modem_bit(TIOCM_RTS, on); }

}  // namespace ostrel
