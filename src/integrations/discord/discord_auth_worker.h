#pragma once
// Runs the Discord sign-in (probe, approve in the app, token exchange, authenticate) on its
// own thread and reports each stage. It touches no widget. `cancel` ends a waiting flow
// early; a worker started with `start_detached` deletes itself when its flow ends, so a
// dialog may close at any time.
#include <QString>
#include <QThread>

#include <memory>

namespace ostrel {

class DiscordRPCClient;

class _DiscordAuthWorker : public QThread {
  Q_OBJECT
 public:
  _DiscordAuthWorker(const QString& client_id, const QString& client_secret, QObject* parent = nullptr);
  ~_DiscordAuthWorker() override;

  // Ends the flow at its next step; the flow then reports an error. Any thread.
  void cancel();
  // For tests: how long the user has to approve in the Discord app (seconds).
  void set_approval_timeout(double s);

  // Cancels every running sign-in and waits up to `wait_ms` for them to end (quit).
  static bool _stop_all(int wait_ms = 3000);

 signals:
  void status(const QString& text);
  void finished_ok(const QString& access_token);
  void finished_err(const QString& error);

 protected:
  void run() override;

 private:
  void _flow();
  QString _client_id;
  QString _client_secret;
  std::shared_ptr<DiscordRPCClient> _client;
};

}  // namespace ostrel
