#pragma once
// The Home Assistant connection form: URL and long-lived token, a test, Save and Forget. The
// whole form lives in `_content`, so a settings page can lift it into itself.
#include "core/off_gui.h"
#include "ui/frameless_dialog.h"

#include <QSettings>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class SecretSaves;

class HALoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit HALoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~HALoginDialog() override;

  void _test_connection();
  void _save();
  void _forget();

  QSettings* _s;
  QLineEdit* _url_edit = nullptr;
  QLineEdit* _token_edit = nullptr;
  QPushButton* _test_btn = nullptr;
  QLabel* _status_lbl = nullptr;
  QPushButton* _guide_btn = nullptr;
  // What Save or Forget could not keep in the keyring, above the footer.
  QLabel* _save_note = nullptr;

 private:
  void _set_status(const QString& text, const QString& color);
  RequestGeneration _test_gen;
  CancelFlag _test_cancel;
  QHBoxLayout* _buttons = nullptr;
  SecretSaves* _saves = nullptr;
};

}  // namespace ostrel
