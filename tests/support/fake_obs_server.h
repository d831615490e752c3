#pragma once
// A scriptable obs-websocket 5 server on loopback for client tests: Hello with or without
// authentication, Identify checked against a password, and requests answered by a handler
// that may also send extra messages first, stay silent, or close the connection. Runs on
// its own thread, so blocking clients can be driven from the test thread.
#include "core/json.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QThread;
class QWebSocketServer;
class QWebSocket;
class QObject;

namespace ostrel::test {

class FakeObsServer {
 public:
  struct Reply {
    std::vector<QByteArray> before;  // sent first (events, other answers)
    bool respond = true;             // then the RequestResponse with the same requestId
    Json response_data;              // responseData when not null
    bool close_instead = false;      // close the connection rather than answer
    std::vector<QByteArray> after;   // sent after the answer
  };
  using Handler = std::function<Reply(const QString& request_type, const Json& request_data)>;

  FakeObsServer();
  ~FakeObsServer();

  // Must be set before start().
  QString password;                 // empty: Hello without authentication
  QByteArray raw_hello;             // when set, sent instead of the Hello
  bool identify_wrong_op = false;   // answer Identify with op 5 instead of Identified
  QString cert_file, key_file;      // both set: wss

  bool start(quint16 port = 0);
  quint16 port() const { return _port; }
  void set_handler(Handler h);
  // Sends `message` to every connected client at once (events OBS pushes unasked).
  void push(const QByteArray& message);

  // Thread-safe views of what arrived.
  std::vector<Json> received() const;
  Json last_identify() const;
  int connections() const;

  static const QString SALT;
  static const QString CHALLENGE;

 private:
  void on_message(QWebSocket* ws, const QByteArray& raw);

  QThread* _thread = nullptr;
  QObject* _ctx = nullptr;
  QWebSocketServer* _server = nullptr;
  quint16 _port = 0;
  mutable std::mutex _m;
  Handler _handler;
  std::vector<Json> _received;
  Json _identify;
  int _connections = 0;
};

// The obs-websocket error/success shape of a RequestResponse's d.
Json fake_obs_response(const QString& type, const QString& id, const Json& data);

}  // namespace ostrel::test
