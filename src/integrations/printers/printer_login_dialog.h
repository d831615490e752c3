#pragma once
// The 3D printer connection form: the printer type, that type's connection values, and for
// the Bambu Lab cloud the sign-in by e-mailed code or access token and the choice of a bound
// printer. Each type keeps its own values; leaving a type in the list stores what it holds.
// What reaches the outside (the printer, the cloud, Bambu Studio's files) runs beside the
// window: the form says what it is waiting for, and closing it ends the wait.
#include "core/off_gui.h"
#include "ui/frameless_dialog.h"

#include <QHash>
#include <QPointer>
#include <QSettings>
#include <QStringList>

#include <functional>
#include <optional>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class AnimatedComboBox;
class SecretSaves;

class PrinterLoginDialog : public FramelessDialog {
  Q_OBJECT
 public:
  static const QStringList _TYPE_KEYS;  // octoprint, moonraker, bambu, bambu_cloud, flashforge
  static int _IDX_MAP(const QString& type);

  PrinterLoginDialog(QSettings* settings, QWidget* parent = nullptr);
  ~PrinterLoginDialog() override;

  void _load_type_fields(const QString& type);
  void _store_type_fields(const QString& type);
  void _on_type_changed(int index);
  void _apply_visibility();
  QString _selected_cloud_serial() const;
  QString _selected_region() const;
  void _send_code();
  void _verify_code();
  void _auto_detect();
  void _browse_ca_file();
  void _fetch_printers();
  void _test_connection();
  void _save();
  void _forget();
  // Accept, reject or close: a request still out is given up.
  void done(int result) override;

  QString _current_type;
  AnimatedComboBox* _type_combo = nullptr;
  QLineEdit* _host_edit = nullptr;
  QLineEdit* _api_key_edit = nullptr;
  QLineEdit* _access_code_edit = nullptr;
  QLineEdit* _serial_edit = nullptr;
  QLineEdit* _ca_file_edit = nullptr;
  QPushButton* _ca_browse_btn = nullptr;
  AnimatedComboBox* _auth_combo = nullptr;
  QLineEdit* _token_edit = nullptr;
  QPushButton* _detect_btn = nullptr;
  QLineEdit* _email_edit = nullptr;
  QPushButton* _send_code_btn = nullptr;
  QLineEdit* _code_edit = nullptr;
  QPushButton* _verify_btn = nullptr;
  QComboBox* _printer_combo = nullptr;
  QPushButton* _fetch_btn = nullptr;
  AnimatedComboBox* _region_combo = nullptr;
  QPushButton* _test_btn = nullptr;
  QLabel* _status = nullptr;
  // What Save, Forget or a cloud sign-in could not keep in the keyring, above the footer.
  QLabel* _save_note = nullptr;

  // Row containers, shown or hidden by type and sign-in method.
  QWidget* _host_row = nullptr;
  QWidget* _api_key_row = nullptr;
  QWidget* _access_code_row = nullptr;
  QWidget* _serial_row = nullptr;
  QWidget* _ca_file_row = nullptr;
  QWidget* _auth_row = nullptr;
  QWidget* _token_row = nullptr;
  QWidget* _email_row = nullptr;
  QWidget* _code_row = nullptr;
  QWidget* _printer_row = nullptr;
  QWidget* _region_row = nullptr;

  // Where the Bambu Lab LAN test connects; tests point it at a private broker.
  int _bambu_port;

 private:
  void show_status(const QString& text, bool ok);
  void show_status(const QString& text, const QString& color);
  // One request to the outside at a time: a new one, a type change or the end of the dialog
  // gives up the one still out (its answer is dropped and its work cut short). While it is out,
  // the status names it and the button that started it is disabled.
  template <class T>
  void _request(QPushButton* button, const QString& busy_text, std::function<T()> work,
                std::function<void(T)> deliver);
  void _drop_request();
  QString setting(const QString& key, const QString& def = QString()) const;
  // The stored secrets' hints, once the keyring has answered (the window does not wait).
  void _apply_secret_hints(const QString& type);
  QSettings* _settings;
  bool _loading = false;
  std::optional<QHash<QString, QString>> _stored_secrets;
  RequestGeneration _request_gen;
  CancelFlag _request_cancel;
  QPointer<QPushButton> _busy_button;
  // Every type's secrets go through here: a value the keyring did not take comes back into its
  // field when its type is shown again, and Save closes the form only once all are taken.
  SecretSaves* _saves = nullptr;
  QHBoxLayout* _buttons = nullptr;
  void _store_secret(const QString& key, const QString& value);
  // The settings a type's fields hold (key, value), its secret queued for the keyring (the key,
  // or empty when its field is empty or it has none), and settings written where they differ.
  QList<QPair<QString, QString>> _type_field_values(const QString& type) const;
  QString _queue_type_secret(const QString& type);
  void _write_settings(const QList<QPair<QString, QString>>& values);
  // A type left in the list whose secret the keyring has not taken: its settings wait here.
  struct Held {
    quint64 serial = 0;
    QList<QPair<QString, QString>> values;
    QString secret;
  };
  QHash<QString, Held> _held;
  quint64 _held_serial = 0;
  // The fields the status line speaks of (a test's answer, a request to fill them): an edit of
  // one makes it untrue, and it goes.
  QList<QLineEdit*> _status_about;
  QList<QLineEdit*> _connection_fields() const;
};

}  // namespace ostrel
