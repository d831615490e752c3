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

quint16 free_tcp_port() {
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
