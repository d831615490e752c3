#include "core/quit_signals.h"

#include <QSocketNotifier>

#if !defined(Q_OS_WIN)
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ostrel {

#if defined(Q_OS_WIN)

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {}
QuitSignals::~QuitSignals() = default;
void QuitSignals::_on_readable() {}

#else

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
int g_pipe[2] = {-1, -1};
struct sigaction g_previous[3];

void on_signal(int sig) {
  const int saved = errno;
  // The next one of its kind ends the process: a quit that hangs is not kept alive by us.
  signal(sig, SIG_DFL);
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (g_pipe[1] >= 0) (void)::write(g_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent) {
  if (g_pipe[0] >= 0) return;  // one set of handlers per process
  if (::pipe(g_pipe) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    qWarning("quit signals: no pipe; a logout or kill ends the program without its quit");
    return;
  }
  for (int fd : g_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(kSignals[k], &sa, &g_previous[k]);
  }
  _notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, [this] { _on_readable(); });
  _installed = true;
}

QuitSignals::~QuitSignals() {
  if (!_installed) return;
  for (size_t k = 0; k < sizeof kSignals / sizeof kSignals[0]; ++k) ::sigaction(kSignals[k], &g_previous[k], nullptr);
  delete _notifier;
  _notifier = nullptr;
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

void QuitSignals::_on_readable() {
  unsigned char bytes[16];
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], bytes, sizeof bytes);
    if (n <= 0) break;
    // Behind what is already posted: a fader move the reader handed over just before the
    // signal came is taken in (and saved by the quit) rather than lost to it.
    for (ssize_t k = 0; k < n; ++k) {
      const int sig = bytes[k];
      QMetaObject::invokeMethod(this, [this, sig] { emit quit_requested(sig); }, Qt::QueuedConnection);
    }
  }
}

#endif

}  // namespace ostrel
