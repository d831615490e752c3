/*
 * Plays the server side of an obs-websocket session, with the sockets living on one worker thread.
 * start() creates that thread and a context object on it; run_blocking carries work over from the
 * test thread and waits for it. An accepted client gets a Hello or its raw replacement, and each
 * text it sends goes to on_message, which checks Identify and hands requests to the handler. The
 * mutex guards the handler and the recorded state, which both threads use.
 */
#include "support/fake_obs_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <condition_variable>

namespace ostrel::test {

const QString FakeObsServer::SALT = QStringLiteral("lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=");
const QString FakeObsServer::CHALLENGE = QStringLiteral("+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=");

// Builds a success answer in every case (result true, code 100); null data leaves responseData out
// altogether. A failing answer has to come from the handler as raw bytes, with respond off.
Json fake_obs_response(const QString& type, const QString& id, const Json& data) {
  Json d = {{"requestType", to_std(type)},
            {"requestId", to_std(id)},
            {"requestStatus", {{"result", true}, {"code", 100}}}};
  if (!data.is_null()) d["responseData"] = data;
  return Json{{"op", 7}, {"d", d}};
}

namespace {
// Runs fn on ctx's thread and returns once it has finished, so fn may capture the caller's locals
// by reference. That thread must run its event loop and must not be the caller's: a queued call
// cannot start while its own thread waits here.
template <class F>
void run_blocking(QObject* ctx, F fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  QMetaObject::invokeMethod(ctx, [&] {
    fn();
    // Notifying under the lock keeps the waiter from returning, and so destroying m and cv on its
    // stack, before notify_all is done with them.
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }, Qt::QueuedConnection);
  std::unique_lock<std::mutex> l(m);
  cv.wait(l, [&] { return done; });
}
}  // namespace

FakeObsServer::FakeObsServer() {
  _handler = [](const QString&, const Json&) { return Reply{}; };
}

FakeObsServer::~FakeObsServer() {
  if (_thread) {
    // Sockets and the server must be deleted on the thread they live in, hence before quit() ends
    // its event loop.
    run_blocking(_ctx, [this] {
      delete _server;
      _server = nullptr;
      delete _ctx;  // and with it every client socket
      _ctx = nullptr;
    });
    _thread->quit();
    _thread->wait();
    delete _thread;
  }
}

void FakeObsServer::set_handler(Handler h) {
  std::lock_guard<std::mutex> l(_m);
  _handler = std::move(h);
}

// Must not be called from a handler: handlers run on the server's thread, which would then wait
// for itself.
void FakeObsServer::push(const QByteArray& message) {
  run_blocking(_ctx, [&] {
    if (!_server) return;
    for (QWebSocket* ws : _ctx->findChildren<QWebSocket*>())
      if (ws->state() == QAbstractSocket::ConnectedState) ws->sendTextMessage(QString::fromUtf8(message));
  });
}

std::vector<Json> FakeObsServer::received() const {
  std::lock_guard<std::mutex> l(_m);
  return _received;
}

Json FakeObsServer::last_identify() const {
  std::lock_guard<std::mutex> l(_m);
  return _identify;
}

int FakeObsServer::connections() const {
  std::lock_guard<std::mutex> l(_m);
  return _connections;
}

bool FakeObsServer::start(quint16 port) {
  _thread = new QThread();
  _ctx = new QObject();
  _ctx->moveToThread(_thread);
  _thread->start();
  bool ok = false;
  run_blocking(_ctx, [&] {
    const bool secure = !cert_file.isEmpty() && !key_file.isEmpty();
    _server = new QWebSocketServer(QStringLiteral("fake-obs"),
                                   secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
    if (secure) {
      QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
      QFile cf(cert_file), kf(key_file);
      cf.open(QIODevice::ReadOnly);
      kf.open(QIODevice::ReadOnly);
      conf.setLocalCertificate(QSslCertificate(&cf, QSsl::Pem));
      conf.setPrivateKey(QSslKey(&kf, QSsl::Ec, QSsl::Pem));
      conf.setPeerVerifyMode(QSslSocket::VerifyNone);
      _server->setSslConfiguration(conf);
    }
    // With port 0 the system picks a free port, so the real one is read back. On failure the
    // thread keeps running until the destructor ends it.
    if (!_server->listen(QHostAddress::LocalHost, port)) return;
    _port = _server->serverPort();
    ok = true;
    // Connecting after listen() loses no client, since this thread's event loop cannot report one
    // before the lambda returns.
    QObject::connect(_server, &QWebSocketServer::newConnection, _ctx, [this] {
      while (QWebSocket* ws = _server->nextPendingConnection()) {
        {
          std::lock_guard<std::mutex> l(_m);
          ++_connections;
        }
        // Accepted sockets come without a parent; ours lets push() find them and the
        // destructor close them.
        ws->setParent(_ctx);
        QObject::connect(ws, &QWebSocket::textMessageReceived, _ctx,
                         [this, ws](const QString& t) { on_message(ws, t.toUtf8()); });
        QObject::connect(ws, &QWebSocket::disconnected, ws, &QObject::deleteLater);
        if (!raw_hello.isEmpty()) {
          ws->sendTextMessage(QString::fromUtf8(raw_hello));
          continue;
        }
        Json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
        if (!password.isEmpty())
          d["authentication"] = {{"challenge", to_std(CHALLENGE)}, {"salt", to_std(SALT)}};
        ws->sendTextMessage(QString::fromStdString(Json{{"op", 0}, {"d", d}}.dump()));
      }
    });
  });
  return ok;
}

void FakeObsServer::on_message(QWebSocket* ws, const QByteArray& raw) {
  const Json msg = json_parse(raw.toStdString());
  {
    // Recorded before the checks below, so tests also see messages that get no answer.
    std::lock_guard<std::mutex> l(_m);
    _received.push_back(msg);
  }
  const int op = msg.is_object() && msg.contains("op") ? msg["op"].get<int>() : -1;
  const Json d = msg.is_object() && msg.contains("d") ? msg["d"] : Json::object();
  if (op == 1) {
    {
      std::lock_guard<std::mutex> l(_m);
      _identify = msg;
    }
    if (!password.isEmpty()) {
      // Worked out here on purpose, not with the product's function under test.
      const QByteArray secret =
          QCryptographicHash::hash((password + SALT).toUtf8(), QCryptographicHash::Sha256).toBase64();
      // The second hash takes the secret as its 44 Base64 characters, not as the 32 digest bytes,
      // followed by the challenge.
      const QString want = QString::fromLatin1(
          QCryptographicHash::hash(secret + CHALLENGE.toUtf8(), QCryptographicHash::Sha256).toBase64());
      if (!d.contains("authentication") || to_q(d["authentication"].get<std::string>()) != want) {
        ws->close(static_cast<QWebSocketProtocol::CloseCode>(4009), QStringLiteral("Authentication failed."));
        return;
      }
    }
    ws->sendTextMessage(QStringLiteral("{\"op\": %1, \"d\": {\"negotiatedRpcVersion\": 1}}")
                            .arg(identify_wrong_op ? 5 : 2));
    return;
  }
  if (op != 6) return;
  const QString type = to_q(d.value("requestType", std::string()));
  const QString id = to_q(d.value("requestId", std::string()));
  Handler h;
  {
    // Copied out so the handler runs unlocked and may call received() or set_handler(), which take
    // the same mutex.
    std::lock_guard<std::mutex> l(_m);
    h = _handler;
  }
  const Reply r = h(type, d.contains("requestData") ? d["requestData"] : Json());
  // Closing wins over the rest of the reply: before, the answer and after are all dropped.
  if (r.close_instead) {
    ws->close();
    return;
  }
  for (const QByteArray& m : r.before) ws->sendTextMessage(QString::fromUtf8(m));
  if (r.respond) ws->sendTextMessage(QString::fromStdString(fake_obs_response(type, id, r.response_data).dump()));
  for (const QByteArray& m : r.after) ws->sendTextMessage(QString::fromUtf8(m));
}

}  // namespace ostrel::test
