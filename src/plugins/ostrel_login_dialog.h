#pragma once
// The maker-account sign-in: e-mail and password (with a second-factor page when the account
// asks for one), or the browser sign-in, which opens the maker's website with a fresh
// one-time code and polls the web service until the website hands over a token for it. The
// dialog is accepted only once a non-empty token is in the credential store.
#include "plugins/market_workers.h"
#include "ui/frameless_dialog.h"

#include <QPointer>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QStackedWidget;
class QTimer;

namespace ostrel {

class PrimaryBtn;

// One sign-in request (the code empty unless given). Emits exactly one of its four signals.
class _OstrelLoginWorker : public MarketWorker {
  Q_OBJECT
 public:
  _OstrelLoginWorker(QString email, QString password, QString code = QString());
  ~_OstrelLoginWorker() override;

 signals:
  void finished(const QString& token, const QString& user_name);
  void requires_2fa();
  void sso_required(const QString& provider);
  void error(const QString& message);

 protected:
  void run() override;

 private:
  QString _email, _password, _code;
};

// One poll of a browser sign-in. Emits exactly one of its three signals; a poll that cannot
// reach the service counts as pending.
class _OstrelPollWorker : public MarketWorker {
  Q_OBJECT
 public:
  explicit _OstrelPollWorker(QString code);
  ~_OstrelPollWorker() override;

 signals:
  void finished(const QString& token, const QString& user_name);
  void pending();
  void error(const QString& message);

 protected:
  void run() override;

 private:
  QString _code;
};

// 32 bytes of the system's secure random source in URL-safe base64 without padding (43
// characters); empty when the source fails.
QString _new_browser_code();

class OstrelLoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit OstrelLoginDialog(QSettings* settings = nullptr, QWidget* parent = nullptr);
  ~OstrelLoginDialog() override;

  static constexpr int POLL_LIMIT = 60;
  // Between two polls of a browser sign-in (tests shorten it).
  int _poll_interval_ms = 2000;

  void _sign_in();
  void _verify();
  void _back();
  void _browser_sign_in();
  void _set_busy(bool busy, const QString& text = QString());
  void _show_error(const QString& text, int page);

  QSettings* _settings;
  QStackedWidget* _stack = nullptr;
  QLineEdit* _email = nullptr;
  QLineEdit* _password = nullptr;
  QLabel* _err = nullptr;
  PrimaryBtn* _signin_btn = nullptr;
  QPushButton* _google_btn = nullptr;
  QPushButton* _apple_btn = nullptr;
  QPushButton* _forgot_btn = nullptr;
  QPushButton* _create_btn = nullptr;
  QLineEdit* _code = nullptr;
  QLabel* _err2 = nullptr;
  PrimaryBtn* _verify_btn = nullptr;
  QPushButton* _back_btn = nullptr;
  QTimer* _poll_timer = nullptr;
  int _poll_count = 0;
  QString _poll_code;  // the code of the browser sign-in that waits; empty when none

 private:
  void start_login(const QString& code);
  void poll_tick();
  void on_token(const QString& token, const QString& user_name, int page);
  void _sign_in_failed(const QString& failure, int page);
  bool open_site(const QString& path_and_query);

  quint64 _login_serial = 0;  // only the newest sign-in request is answered
};

}  // namespace ostrel
