#pragma once
// The Spotify sign-in flow on a thread of its own: the browser approves access and redirects
// to a listener on 127.0.0.1:8721 that waits for the redirect carrying the flow's state, whose
// code is exchanged for tokens (with the app's client secret, or PKCE without one).
#include <QThread>
#include <QUrl>

#include <atomic>
#include <functional>

namespace ostrel {

class _SpotifyAuthWorker : public QThread {
  Q_OBJECT

 public:
  static const char* const SCOPES;
  static constexpr quint16 REDIRECT_PORT = 8721;

  explicit _SpotifyAuthWorker(QString client_id, QString client_secret = QString(), QObject* parent = nullptr);
  ~_SpotifyAuthWorker() override;

  static QString redirect_uri(quint16 port = REDIRECT_PORT);
  // Builds the authorisation URL exactly as the browser gets it.
  static QUrl authorize_url(const QString& client_id, quint16 port, const QString& state,
                            const QString& challenge, bool with_secret);
  // URL-safe base64 without padding of `n` random bytes from the system's secure source.
  static QString random_token(int n);
  static QString code_challenge(const QString& verifier);

  // The browser: by default the system's; tests act as the browser themselves.
  void set_url_opener(std::function<void(const QUrl&)> opener);
  void set_listen_port(quint16 port) { _port = port; }
  void set_wait_ms(int ms) { _wait_ms = ms; }
  // Ends a waiting listener early (the dialog closed): the port is freed at once.
  void request_stop() { _stop = true; }
  void cancel() { request_stop(); }

  // Stops every running sign-in and waits up to `wait_ms` for them to end (quit).
  static bool _stop_all(int wait_ms = 3000);

 signals:
  void status(const QString& text);
  void finished_ok(const QString& access_token, const QString& refresh_token);
  void finished_err(const QString& text);
  // Nothing on this computer opened the sign-in page (the user is being told, with its
  // address); the listener goes on waiting for an approval made from that address.
  void browser_not_opened();

 protected:
  void run() override;

 private:
  struct Redirect {
    QString code;
    QString error;
  };
  void flow();
  QString _client_id;
  QString _client_secret;
  std::function<void(const QUrl&)> _opener;
  quint16 _port = REDIRECT_PORT;
  int _wait_ms = 120000;
  std::atomic<bool> _stop{false};
};

}  // namespace ostrel
