#pragma once
// The Discord connection form: the user's own Discord application (client id and secret),
// sign-in through the Discord app, Save and Forget. The whole form lives in `_content`.
#include "ui/frameless_dialog.h"

#include <QPointer>
#include <QSettings>

#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class _DiscordAuthWorker;

class DiscordLoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit DiscordLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~DiscordLoginDialog() override;

  void _start_auth();
  void _on_status(const QString& text);
  void _on_auth_ok(const QString& token);
  void _on_auth_err(const QString& text);
  void _save();
  void _forget();

  QSettings* _s;
  QPointer<_DiscordAuthWorker> _worker;
  std::optional<QString> _access_token;
  QLineEdit* _id_edit = nullptr;
  QLineEdit* _secret_edit = nullptr;
  QPushButton* _auth_btn = nullptr;
  QLabel* _status_lbl = nullptr;

  // For tests: the approval wait handed to each sign-in (seconds; <= 0 keeps the default).
  double _approval_timeout_s = 0;

 private:
  void _set_status(const QString& text, const QString& color);
};

}  // namespace ostrel
