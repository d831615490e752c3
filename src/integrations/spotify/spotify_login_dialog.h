#pragma once
// The Spotify connection form: the user's own Spotify app (client id and, optionally, its
// secret), sign-in through the browser, Save and Forget. A completed sign-in stores its
// tokens at once. The whole form lives in `_content`, so a settings page can lift it.
#include "integrations/common/app_sign_in_dialog.h"

#include <QPointer>

#include <functional>
#include <optional>

class QLabel;

namespace ostrel {

class _SpotifyAuthWorker;

class SpotifyLoginDialog : public AppSignInDialog {
  Q_OBJECT
 public:
  explicit SpotifyLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~SpotifyLoginDialog() override;

  void _update_secret_warn();
  void _start_auth() override;
  void _on_auth_ok(const QString& access, const QString& refresh);
  void _save() override;
  void _forget() override;

  QPointer<_SpotifyAuthWorker> _worker;
  std::optional<QString> _access_token;
  std::optional<QString> _refresh_token;
  QString _original_secret;
  std::optional<QString> _stored_secret;  // none until the keyring has answered
  void _begin_auth(const QString& id, const QString& secret);
  // Nothing opened the sign-in page: the status stops saying the browser shows it.
  void _on_browser_not_opened();
  QLabel* _secret_warn_lbl = nullptr;

  // For tests: every sign-in's worker is handed to this before it starts (the browser, the
  // port and the wait are set there).
  std::function<void(_SpotifyAuthWorker*)> _configure_worker;
};

}  // namespace ostrel
