#include "support/test_env.h"

#include "core/credential_store.h"

#include "core/file_config.h"
#include "core/off_gui.h"
#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <utility>

namespace ostrel::test {

TestEnv::TestEnv()
    : _dir(std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/ostrel-test-XXXXXX"))),
      _old_home(qgetenv("HOME")),
      _old_xdg(qgetenv("XDG_CONFIG_HOME")),
      _old_runtime(qgetenv("XDG_RUNTIME_DIR")) {
  QDir().mkpath(config_home());
  QDir().mkpath(runtime_dir());
  QFile::setPermissions(runtime_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  qputenv("HOME", QFile::encodeName(home()));
  qputenv("XDG_CONFIG_HOME", QFile::encodeName(config_home()));
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime_dir()));
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config_home());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, config_home());
  ostrel::_reset_paths_for_tests();
  ostrel::_reset_stores_for_tests();
  // A keyring call that would hold the window's thread stops the test there, naming it.
  ostrel::_set_keyring_gui_check(ostrel::KeyringGuiCheck::Abort);
}

TestEnv::~TestEnv() {
  auto restore = [](const char* name, const QByteArray& v) {
    if (v.isNull()) qunsetenv(name); else qputenv(name, v);
  };
  restore("HOME", _old_home);
  restore("XDG_CONFIG_HOME", _old_xdg);
  restore("XDG_RUNTIME_DIR", _old_runtime);
  ostrel::_reset_stores_for_tests();
  ostrel::_reset_paths_for_tests();
}

QString TestEnv::home() const { return _dir->path(); }
QString TestEnv::config_home() const { return home() + QStringLiteral("/.config"); }
QString TestEnv::config_root() const { return config_home() + QStringLiteral("/Ostrel"); }
QString TestEnv::config_dir() const { return config_root() + QStringLiteral("/config"); }
QString TestEnv::runtime_dir() const { return home() + QStringLiteral("/run"); }
QString TestEnv::settings_file() const { return config_root() + QStringLiteral("/OstrelControl.conf"); }

void end_of_program() { ostrel::_stop_off_gui_work(); }

bool in_ci() { return qgetenv("CI") == "true"; }

QString find_tool(const QString& name) { return QStandardPaths::findExecutable(name); }

bool wait_until(const std::function<bool()>& cond, int timeout_ms, int step_ms) {
  const qint64 deadline = deadline_ms(timeout_ms);
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > deadline) return false;
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, step_ms);
    QThread::msleep(static_cast<unsigned long>(step_ms));
  }
  return true;
}

QPushButton* find_button(QWidget* root, const QString& text) {
  for (auto* b : root->findChildren<QPushButton*>())
    // A button that shortens the name it shows is found by the whole name.
    if (b->text() == text || b->property("fullText").toString() == text) return b;
  return nullptr;
}

namespace {

// The ports the kernel hands out by itself (to every bind to port 0 and every outgoing
// connection of every program), read from the system.
std::pair<int, int> ephemeral_ports() {
  int lo = 32768, hi = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d %d", &lo, &hi) != 2) lo = 32768, hi = 60999;
    std::fclose(f);
  }
  return {lo, hi};
}

// Holds `port` for this process against every other test process of the machine: an abstract
// socket of that name is bound by one process at a time, and goes with it. The socket, or -1.
int reserve_port(quint16 port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "ostrel-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

quint16 free_tcp_port() {
  // A port the kernel picked and let go may be handed to another program before this test
  // uses it (a fake's bind to port 0, a connection's own end). Ports below the kernel's range
  // are never handed out by it, and one reserved here is taken by no other test: the port
  // stays this test's however many run beside it.
  static std::mutex m;
  static std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  const auto [lo, hi] = ephemeral_ports();
  (void)hi;
  const int first = std::max(1024, lo - 16384), last = lo - 1;
  if (last > first) {
    std::lock_guard<std::mutex> l(m);
    for (int tries = 0; tries < 4096; ++tries) {
      const auto port = static_cast<quint16>(first + static_cast<int>(pick() % static_cast<unsigned>(last - first + 1)));
      const int held = reserve_port(port);
      if (held < 0) continue;
      QTcpServer s;  // free on every address: another program may hold it
      if (s.listen(QHostAddress::AnyIPv4, port)) return port;  // the reservation stays open
      ::close(held);
    }
  }
  QTcpServer s;
  s.listen(QHostAddress::LocalHost, 0);
  return s.serverPort();
}

QString build_dir() {
  const QByteArray env = qgetenv("OSTREL_BUILD_DIR");
  return env.isEmpty() ? QStringLiteral(OSTREL_BINARY_DIR) : QString::fromLocal8Bit(env);
}

QString source_dir() {
  const QByteArray env = qgetenv("OSTREL_SOURCE_DIR");
  return env.isEmpty() ? QStringLiteral(OSTREL_SOURCE_DIR) : QString::fromLocal8Bit(env);
}

}  // namespace ostrel::test
