/*
 * Runs mosquitto as a child process with a password-protected TLS listener and an anonymous plain
 * one. start() puts the certificate, password file and configuration into one folder, launches the
 * broker and waits until both ports accept connections. Publishing and recording drive the
 * mosquitto command-line clients against the plain port, so they need a successful start() first.
 * The recorder writes to a file that start_recording() polls and recorded() reads back.
 */
#include "support/mosquitto_broker.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>

namespace ostrel::test {

MosquittoBroker::~MosquittoBroker() { stop(); }

void MosquittoBroker::stop() {
  // The recorder is a client of this broker, so it ends before the broker does.
  _recorder.stop();
  _broker.stop();
}

bool MosquittoBroker::start(const QString& dir, const QList<QPair<QString, QString>>& users, QString* error,
                            const QString& names) {
  _dir = dir;
  tls = make_test_tls(dir, names);
  if (!tls.error.isEmpty()) {
    *error = tls.error;
    return false;
  }
  const QString passwd = QDir(dir).filePath(QStringLiteral("passwd"));
  QFile::remove(passwd);
  for (int i = 0; i < users.size(); ++i) {
    QProcess p;
    QStringList args = {QStringLiteral("-b")};
    // `-c` creates the file and overwrites an existing one, so only the first user gets it; with
    // two users, the second run adds a line beside the first.
    if (i == 0) args << QStringLiteral("-c");
    args << passwd << users[i].first << users[i].second;
    p.start(find_tool(QStringLiteral("mosquitto_passwd")), args);
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
      *error = QStringLiteral("mosquitto_passwd failed: ") + QString::fromUtf8(p.readAllStandardError());
      return false;
    }
  }
  QFile::setPermissions(passwd, QFile::ReadOwner | QFile::WriteOwner);
  tls_port = free_tcp_port();
  // Nothing holds the first port yet, so a second draw could name it again; the loop draws until
  // the two listeners differ.
  plain_port = free_tcp_port();
  while (plain_port == tls_port) plain_port = free_tcp_port();
  const QString conf = QDir(dir).filePath(QStringLiteral("mosquitto.conf"));
  QFile f(conf);
  if (!f.open(QIODevice::WriteOnly)) {
    *error = QStringLiteral("cannot write ") + conf;
    return false;
  }
  // `user root`: as root the broker would otherwise drop to a user that cannot read the
  // 0600 files of this folder (ignored when not running as root).
  f.write(QStringLiteral("per_listener_settings true\nuser root\npersistence false\n"
                         "listener %1 127.0.0.1\ncafile %2\ncertfile %3\nkeyfile %4\npassword_file %5\n"
                         "allow_anonymous false\n"
                         "listener %6 127.0.0.1\nallow_anonymous true\n")
              .arg(tls_port)
              .arg(tls.ca_cert, tls.server_cert, tls.server_key, passwd)
              .arg(plain_port)
              .toUtf8());
  f.close();
  if (!_broker.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), conf}, {},
                     QDir(dir).filePath(QStringLiteral("broker.log")))) {
    *error = QStringLiteral("cannot start mosquitto");
    return false;
  }
  // A bare TCP connection is enough to show that a listener is open; no TLS handshake or login is
  // tried.
  auto accepting = [](quint16 port) {
    QTcpSocket s;
    s.connectToHost(QStringLiteral("127.0.0.1"), port);
    const bool ok = s.waitForConnected(200);
    s.abort();
    return ok;
  };
  if (!_broker.wait_ready([&] { return accepting(plain_port) && accepting(tls_port); }, 15000)) {
    QFile log(QDir(dir).filePath(QStringLiteral("broker.log")));
    log.open(QIODevice::ReadOnly);
    *error = QStringLiteral("mosquitto did not come up: ") + QString::fromUtf8(log.readAll());
    return false;
  }
  return true;
}

QByteArray MosquittoBroker::log() const {
  QFile f(QDir(_dir).filePath(QStringLiteral("broker.log")));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool MosquittoBroker::publish(const QString& topic, const QByteArray& payload) {
  QProcess p;
  // The payload travels as a command-line argument, so it must be valid UTF-8 without NUL bytes to
  // arrive unchanged.
  p.start(find_tool(QStringLiteral("mosquitto_pub")),
          {"-h", "127.0.0.1", "-p", QString::number(plain_port), "-t", topic, "-m", QString::fromUtf8(payload)});
  return p.waitForFinished(20000) && p.exitCode() == 0;
}

bool MosquittoBroker::start_recording(const QString& topic) {
  _record_log = QDir(_dir).filePath(QStringLiteral("recorded.log"));
  QFile::remove(_record_log);
  // Line-buffered, or the lines sit in the tool's buffer until it ends.
  if (!_recorder.start(QStringLiteral("stdbuf"),
                       {"-oL", find_tool(QStringLiteral("mosquitto_sub")), "-d", "-h", "127.0.0.1", "-p", QString::number(plain_port), "-t", topic, "-v"}, {},
                       _record_log))
    return false;
  // `-d` makes the client print its protocol steps. Once SUBACK shows up the broker has taken the
  // subscription, so a message published after this returns true is not missed.
  return _recorder.wait_ready(
      [&] {
        QFile f(_record_log);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains("SUBACK");
      },
      15000);
}

QStringList MosquittoBroker::recorded() const {
  QFile f(_record_log);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList out;
  // The file mixes `-d` output with messages, which `-v` prints as topic, space, payload. A line
  // such as `device/x/report {}` is kept and one about SUBACK is dropped.
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("device/")) out << QString::fromUtf8(line);
  return out;
}

}  // namespace ostrel::test
