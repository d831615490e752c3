#include "integrations/homeassistant/ha_login_dialog.h"

#include "core/http_client.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/secret_keeper.h"
#include "core/secret_saves.h"
#include "core/secrets.h"
#include "integrations/homeassistant/home_assistant_client.h"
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

QLabel* field_label(const QString& text) {
  auto* l = new QLabel(text);
  l->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11pt; background: transparent;")
                       .arg(GRAY, FONT()));
  return l;
}

}  // namespace

HALoginDialog::~HALoginDialog() { _test_cancel.raise(); }

HALoginDialog::HALoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Home Assistant"), parent), _s(settings) {
  setFixedSize(440, 340);
  set_grow_to_contents(true);
  setStyleSheet(_popup_style());

  const QString stored_url = _s ? _s->value(QStringLiteral("ha_url"), QString()).toString() : QString();

  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 14, 24, 20);
  lay->setSpacing(12);

  _guide_btn = new QPushButton(QStringLiteral("View full setup guide \u2192"));
  _guide_btn->setFlat(true);
  _guide_btn->setCursor(Qt::PointingHandCursor);
  _guide_btn->setStyleSheet(
      QStringLiteral("QPushButton { color: %1; font-family: '%2'; font-size: 9pt; text-decoration: underline;"
                     " background: transparent; border: none; padding: 0; text-align: left; }"
                     "QPushButton:hover { color: #18bef1; }")
          .arg(GRAY, FONT()));
  connect(_guide_btn, &QPushButton::clicked, this, [this] {
    QUrl url(maker_base_url() + QStringLiteral("/connect"));
    url.setFragment(QStringLiteral("ha"));
    _open_address_for_user(url.toString(QUrl::FullyEncoded), this);
  });
  lay->addWidget(_guide_btn, 0, Qt::AlignLeft);

  lay->addWidget(field_label(QStringLiteral("Home Assistant URL")));
  _url_edit = new QLineEdit(stored_url);
  _url_edit->setPlaceholderText(QStringLiteral("http://192.168.1.100:8123"));
  lay->addWidget(_url_edit);

  lay->addWidget(field_label(QStringLiteral("Long-Lived Access Token")));
  _token_edit = new QLineEdit();
  _token_edit->setEchoMode(QLineEdit::Password);
  _token_edit->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  lay->addWidget(_token_edit);

  auto* row = new QHBoxLayout();
  _test_btn = new QPushButton(QStringLiteral("Test Connection"));
  _test_btn->setCursor(Qt::PointingHandCursor);
  _test_btn->setFixedHeight(36);
  _test_btn->setStyleSheet(_test_button_qss());
  connect(_test_btn, &QPushButton::clicked, this, [this] { _test_connection(); });
  row->addWidget(_test_btn);
  _status_lbl = new QLabel();
  _status_lbl->setTextFormat(Qt::PlainText);  // what the server said, never markup
  // A reason longer than the row wraps, and the dialog grows to show it whole.
  _status_lbl->setWordWrap(true);
  _status_lbl->setStyleSheet(QStringLiteral("font-family: '%1'; font-size: 11pt; background: transparent;").arg(FONT()));
  row->addWidget(_status_lbl, 1);
  lay->addLayout(row);

  lay->addStretch(1);
  _saves = new SecretSaves(this);
  _save_note = _make_save_note();
  lay->addWidget(_save_note);
  _buttons = _make_save_cancel_row([this] { _save(); }, [this] { reject(); });
  lay->addLayout(_buttons);

  // A test's answer, or its request for a URL and token, is about what the fields held: an edit
  // makes it untrue, and a test still out answers for values no longer there.
  for (QLineEdit* field : {_url_edit, _token_edit})
    connect(field, &QLineEdit::textEdited, this, [this] {
      if (_status_lbl->text().isEmpty()) return;
      _test_cancel.raise();
      _test_gen.drop_all();
      _set_status(QString(), GRAY);
    });

  // The stored token comes from the keyring, which the window does not wait for: its hint and
  // Forget appear once it has answered.
  _get_secrets_later(this, {QStringLiteral("ha_token")}, [this, stored_url](const SecretValues& values) {
    const QString stored_token = values.value(QStringLiteral("ha_token"));
    _token_edit->setPlaceholderText(stored_token.isEmpty() ? QStringLiteral("Paste your token here")
                                                           : _masked_hint(stored_token));
    if (!stored_url.isEmpty() && !stored_token.isEmpty()) _add_forget_button(_buttons, [this] { _forget(); });
  });
}

void HALoginDialog::_set_status(const QString& text, const QString& color) {
  _status_lbl->setText(text);
  // The red of a failure reads just under 4.5:1 on the glass at its lightest: moved as far as it needs.
  _status_lbl->setStyleSheet(QStringLiteral("color: %1; font-family: '%2'; font-size: 11pt; background: transparent;")
                                 .arg(_on_glass(color), FONT()));
}

void HALoginDialog::_test_connection() {
  const QString url = _url_edit->text().trimmed();
  const QString typed = _token_edit->text().trimmed();
  _test_cancel.raise();  // an earlier test's answer is no longer wanted
  _test_cancel = CancelFlag();
  const CancelFlag cancel = _test_cancel;
  _set_status(QStringLiteral("Testing…"), GRAY);
  // The keyring and the server may each take seconds: the window does not wait for them.
  struct Outcome {
    bool incomplete = false;  // no URL or no token to test with
    QString why;              // empty: connected
  };
  run_off_gui_latest<Outcome>(
      this, &_test_gen,
      [url, typed, cancel] {
        // Closing the dialog or testing again then also ends the keyring read and the request.
        CancelScope scope(cancel);
        const QString token = typed.isEmpty() ? _get_secret(QStringLiteral("ha_token")) : typed;
        if (url.isEmpty() || token.isEmpty()) return Outcome{true, QString()};
        HomeAssistantClient probe(url, token);
        return Outcome{false, probe.check_connection_error()};
      },
      [this](Outcome o) {
        if (o.incomplete) {
          _set_status(QStringLiteral("Enter URL and token first"), RED);
        } else if (o.why.isEmpty()) {
          _set_status(QStringLiteral("Connected!"), GREEN);
        } else {
          _set_status(_connection_failed_text(o.why), RED);
        }
      });
}

void HALoginDialog::_save() {
  const QString url = _url_edit->text().trimmed();
  const QString token = _token_edit->text().trimmed();
  // An empty field keeps what is stored (and an earlier Forget that failed is not retried).
  if (!token.isEmpty()) _saves->store(QStringLiteral("ha_token"), token, QStringLiteral("the token"));
  else _saves->drop(QStringLiteral("ha_token"));
  // The form closes only once the keyring has the token; if it has not, the form stays as it
  // is and says why, and nothing of this Save is stored.
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this, url] {
    if (_s) _s->setValue(QStringLiteral("ha_url"), url);
    _reset_ha_client();
    accept();
  });
}

void HALoginDialog::_forget() {
  _saves->remove(QStringLiteral("ha_token"), QStringLiteral("the token"));
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this] {
    if (_s) _s->remove(QStringLiteral("ha_url"));
    _reset_ha_client();
    accept();
  });
}

}  // namespace ostrel
