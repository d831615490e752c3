#pragma once
// A private mosquitto broker for the Bambu Lab tests: a TLS listener with a certificate made
// by the test (users from a generated password file) and a plain, anonymous listener the
// test itself uses to play the printer. Both on loopback; stopped by process id.
#include "support/child_process.h"
#include "support/test_tls.h"

#include <QList>
#include <QPair>
#include <QString>

#include <memory>

namespace ostrel::test {

class MosquittoBroker {
 public:
  ~MosquittoBroker();
  // `users`: (name, password) pairs allowed on the TLS listener. `dir` must outlive the broker.
  // `names`: the names the TLS listener's certificate is for (see make_test_tls).
  bool start(const QString& dir, const QList<QPair<QString, QString>>& users, QString* error,
             const QString& names = QString::fromLatin1(kTestTlsLocalNames));

  // What the broker logged so far (connections, the client names and users it accepted).
  QByteArray log() const;
  void stop();

  quint16 tls_port = 0;
  quint16 plain_port = 0;
  TestTls tls;

  // Publishes as the printer (plain listener), waiting until the broker took it.
  bool publish(const QString& topic, const QByteArray& payload);

  // Records every message on `topic` (wildcards allowed) as "topic payload" lines.
  bool start_recording(const QString& topic);
  QStringList recorded() const;

 private:
  QString _dir;
  ChildProcess _broker;
  ChildProcess _recorder;
  QString _record_log;
};

}  // namespace ostrel::test
