#pragma once
// The Discord connection form: the user's own Discord application (client id and secret),
// sign-in through the Discord app, Save and Forget. The whole form lives in `_content`.
#include "integrations/common/app_sign_in_dialog.h"

#include <QPointer>

#include <optional>

namespace ostrel {

class _DiscordAuthWorker;

class DiscordLoginDialog : public AppSignInDialog {
  Q_OBJECT
 public:
  explicit DiscordLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~DiscordLoginDialog() override;

  void _start_auth() override;
  void _begin_auth(const QString& id, const QString& secret);
  void _on_auth_ok(const QString& token);
  void _save() override;
  void _forget() override;

  QPointer<_DiscordAuthWorker> _worker;
  std::optional<QString> _access_token;

  // For tests: the approval wait handed to each sign-in (seconds; <= 0 keeps the default).
  double _approval_timeout_s = 0;
};

}  // namespace ostrel
