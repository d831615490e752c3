#include "integrations/obs/obs_login_dialog.h"

#include "core/off_gui.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/secret_keeper.h"
#include "core/secret_saves.h"
#include "core/secrets.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"
#include "ui/palette.h"
#include "ui/save_note.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"
#include "ui/open_for_user.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrel {

namespace {
QLabel* field_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 11pt;").arg(GRAY));
  return l;
}
}  // namespace

OBSLoginDialog::OBSLoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("OBS Studio"), parent), _settings(settings) {
  setFixedSize(440, 360);
  set_grow_to_contents(true);
  setStyleSheet(styleSheet() + _popup_style());
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 14, 24, 20);
  lay->setSpacing(12);

  auto* note = new QLabel(QStringLiteral("Connect to OBS via obs-websocket v5 (port 4455)."), _content);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: %1; font-size: 10pt;").arg(GRAY));
  lay->addWidget(note);

  _guide_btn = new QPushButton(QStringLiteral("View full setup guide →"), _content);
  _guide_btn->setFlat(true);
  _guide_btn->setCursor(Qt::PointingHandCursor);
  _guide_btn->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 9pt; text-decoration: underline; "
                                           "border: none; background: transparent; text-align: left; }"
                                           "QPushButton:hover { color: %2; }")
                                .arg(GRAY, _on_glass(QStringLiteral("#7c7ae8"))));
  connect(_guide_btn, &QPushButton::clicked, this, [this] {
    run_contained([this] { _open_address_for_user(maker_base_url() + QStringLiteral("/connect#obs"), this); },
                  QStringLiteral("OBS setup guide"));
  });
  lay->addWidget(_guide_btn, 0, Qt::AlignLeft);

  auto* grid = new QVBoxLayout;
  grid->setSpacing(4);
  grid->addWidget(field_label(QStringLiteral("Host"), _content));
  _host_edit = new QLineEdit(_settings->value(QStringLiteral("obs_host"), QStringLiteral("localhost")).toString(), _content);
  _host_edit->setPlaceholderText(QStringLiteral("localhost"));
  grid->addWidget(_host_edit);
  grid->addWidget(field_label(QStringLiteral("Port"), _content));
  _port_edit = new QLineEdit(_settings->value(QStringLiteral("obs_port"), QStringLiteral("4455")).toString(), _content);
  _port_edit->setPlaceholderText(QStringLiteral("4455"));
  grid->addWidget(_port_edit);
  grid->addWidget(field_label(QStringLiteral("Password"), _content));
  _pass_edit = new QLineEdit(_content);
  _pass_edit->setEchoMode(QLineEdit::Password);
  // The stored password's hint comes once the keyring has answered; the window does not wait.
  _pass_edit->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  _get_secrets_later(this, {QStringLiteral("obs_password")}, [this](const SecretValues& values) {
    const QString hint = _masked_hint(values.value(QStringLiteral("obs_password")));
    _pass_edit->setPlaceholderText(hint.isEmpty() ? QStringLiteral("Leave blank if authentication is disabled") : hint);
  });
  grid->addWidget(_pass_edit);
  lay->addLayout(grid);

  auto* test_row = new QHBoxLayout;
  _test_btn = new QPushButton(QStringLiteral("Test Connection"), _content);
  _test_btn->setFixedHeight(36);
  _test_btn->setCursor(Qt::PointingHandCursor);
  _test_btn->setAutoDefault(false);
  _test_btn->setStyleSheet(_test_button_qss());
  connect(_test_btn, &QPushButton::clicked, this,
          [this] { run_contained([this] { _test_connection(); }, QStringLiteral("OBS test connection")); });
  test_row->addWidget(_test_btn);
  _status = new QLabel(_content);
  _status->setTextFormat(Qt::PlainText);  // what the server said, never markup
  _status->setWordWrap(true);
  test_row->addWidget(_status, 1);
  lay->addLayout(test_row);

  // A test's answer ("Connected!", a failure, "Invalid port") is about what the fields held: an
  // edit makes it untrue, and a test still out answers for values no longer there.
  for (QLineEdit* field : {_host_edit, _port_edit, _pass_edit})
    connect(field, &QLineEdit::textEdited, this, [this] {
      if (_status->text().isEmpty()) return;
      _test_cancel.raise();
      _test_gen.drop_all();
      show_status(QString(), GRAY);
    });

  lay->addStretch();
  _saves = new SecretSaves(this);
  _save_note = _make_save_note();
  lay->addWidget(_save_note);
  const bool stored = !_settings->value(QStringLiteral("obs_host")).toString().isEmpty();
  _buttons = _make_save_cancel_row([this] { _save(); }, [this] { reject(); }, stored, [this] { _forget(); });
  lay->addLayout(_buttons);
}

OBSLoginDialog::~OBSLoginDialog() { _test_cancel.raise(); }

void OBSLoginDialog::done(int result) {
  _test_cancel.raise();
  _test_gen.drop_all();
  FramelessDialog::done(result);
}

void OBSLoginDialog::show_status(const QString& text, const QString& color) {
  _status->setText(text);
  // The red of a failure reads just under 4.5:1 on the glass at its lightest: moved as far as it needs.
  _status->setStyleSheet(QStringLiteral("color: %1;").arg(_on_glass(color)));
}

void OBSLoginDialog::_test_connection() {
  QString host = _host_edit->text().trimmed();
  if (host.isEmpty()) host = QStringLiteral("localhost");
  QString port_text = _port_edit->text().trimmed();
  if (port_text.isEmpty()) port_text = QStringLiteral("4455");
  const QString typed = _pass_edit->text().trimmed();
  bool ok = false;
  const int port = port_text.toInt(&ok);
  _test_cancel.raise();  // an earlier test's answer is no longer wanted
  if (!ok) {
    _test_gen.drop_all();
    show_status(QStringLiteral("Invalid port"), RED);
    return;
  }
  _test_cancel = CancelFlag();
  const CancelFlag cancel = _test_cancel;
  show_status(QStringLiteral("Connecting…"), GRAY);
  // The keyring and OBS may each take seconds: the window does not wait for them.
  run_off_gui_latest<QString>(
      this, &_test_gen,
      [host, port, typed, cancel]() -> QString {
        // Closing the form or testing again ends the keyring read and the connection attempt.
        CancelScope scope(cancel);
        const QString password = typed.isEmpty() ? _get_secret(QStringLiteral("obs_password")) : typed;
        OBSWebSocketClient client(host, port, password);
        const auto r = client.connect();
        if (!r.first) return _connection_failed_text(r.second);
        client.close();
        return QString();
      },
      [this](const QString& failure) {
        if (failure.isEmpty()) {
          show_status(QStringLiteral("Connected!"), GREEN);
        } else {
          show_status(failure, RED);
        }
      });
}

void OBSLoginDialog::_save() {
  QString host = _host_edit->text().trimmed();
  if (host.isEmpty()) host = QStringLiteral("localhost");
  QString port = _port_edit->text().trimmed();
  if (port.isEmpty()) port = QStringLiteral("4455");
  // The cached client reads the port as a whole number: a port that is none could never
  // connect, so it is not stored.
  bool ok = false;
  const int p = port.toInt(&ok);
  if (!ok || p <= 0 || p > 65535) {
    show_status(QStringLiteral("Invalid port"), RED);
    return;
  }
  const QString password = _pass_edit->text().trimmed();
  // An empty field keeps the stored password (and an earlier Forget that failed is not retried).
  if (!password.isEmpty()) _saves->store(QStringLiteral("obs_password"), password, QStringLiteral("the password"));
  else _saves->drop(QStringLiteral("obs_password"));
  // The form closes only once the keyring has the password; otherwise it stays as it is.
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this, host, port] {
    _settings->setValue(QStringLiteral("obs_host"), host);
    _settings->setValue(QStringLiteral("obs_port"), port);
    _clear_obs_client();
    accept();
  });
}

void OBSLoginDialog::_forget() {
  _saves->remove(QStringLiteral("obs_password"), QStringLiteral("the password"));
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this] {
    _settings->remove(QStringLiteral("obs_host"));
    _settings->remove(QStringLiteral("obs_port"));
    _clear_obs_client();
    accept();
  });
}

}  // namespace ostrel
