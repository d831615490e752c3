#pragma once
// The Spotify connection form: the user's own Spotify app (client id and, optionally, its
// secret), sign-in through the browser, Save and Forget. A completed sign-in stores its
// tokens at once. The whole form lives in `_content`, so a settings page can lift it.
#include "ui/frameless_dialog.h"

#include <QPointer>
#include <QSettings>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QUrl;

namespace ostrel {

class _SpotifyAuthWorker;

class SpotifyLoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit SpotifyLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~SpotifyLoginDialog() override;

  void _update_secret_warn();
  void _start_auth();
  void _on_status(const QString& text);
  void _on_auth_ok(const QString& access, const QString& refresh);
  void _on_auth_err(const QString& text);
  void _save();
  void _forget();

  QSettings* _s;
  QPointer<_SpotifyAuthWorker> _worker;
  std::optional<QString> _access_token;
  std::optional<QString> _refresh_token;
  QString _original_secret;
  QLineEdit* _id_edit = nullptr;
  QLineEdit* _secret_edit = nullptr;
  QLabel* _secret_warn_lbl = nullptr;
  QPushButton* _auth_btn = nullptr;
  QLabel* _status_lbl = nullptr;

  // For tests: every sign-in's worker is handed to this before it starts (the browser, the
  // port and the wait are set there).
  std::function<void(_SpotifyAuthWorker*)> _configure_worker;

 private:
  void _set_status(const QString& text, const QString& color);
};

}  // namespace ostrel
