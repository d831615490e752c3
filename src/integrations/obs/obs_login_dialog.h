#pragma once
// The OBS Studio connection form: host, port and password, a connection test, and Save or
// Forget, both of which drop the cached OBS client.
#include "core/off_gui.h"
#include "ui/frameless_dialog.h"

#include <QSettings>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class SecretSaves;

class OBSLoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  OBSLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~OBSLoginDialog() override;

  void _test_connection();
  void _save();
  void _forget();
  // Accept, reject or close: a test still out is given up.
  void done(int result) override;

  QLineEdit* _host_edit = nullptr;
  QLineEdit* _port_edit = nullptr;
  QLineEdit* _pass_edit = nullptr;
  QPushButton* _test_btn = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _guide_btn = nullptr;
  // What Save or Forget could not keep in the keyring, above the footer.
  QLabel* _save_note = nullptr;

 private:
  void show_status(const QString& text, const QString& color);
  QSettings* _settings;
  RequestGeneration _test_gen;
  CancelFlag _test_cancel;
  SecretSaves* _saves = nullptr;
  QHBoxLayout* _buttons = nullptr;
};

}  // namespace ostrel
