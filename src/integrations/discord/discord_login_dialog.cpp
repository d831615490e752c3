#include "integrations/discord/discord_login_dialog.h"

#include "core/off_gui.h"
#include "core/secret_keeper.h"
#include "core/secret_saves.h"
#include "core/secrets.h"
#include "integrations/discord/discord_auth_worker.h"
#include "integrations/discord/discord_rpc_client.h"
#include "ui/palette.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ostrel {

namespace {
inline constexpr const char* DISCORD_DEV_PORTAL = "https://discord.com/developers/applications";
const QString kSecret = QStringLiteral("discord_client_secret");
const QString kToken = QStringLiteral("discord_access_token");

// A thread building the cached client holds its lock while Discord keeps it waiting: the
// close waits for that off the window's thread. Nothing can be built from the settings left
// behind (no client id or no token), so whatever is cached by then is the old connection.
void close_discord_client_later() {
  _start_off_gui([] { _close_discord_client(); });
}
}  // namespace

DiscordLoginDialog::DiscordLoginDialog(QSettings* settings, QWidget* parent)
    : AppSignInDialog(QStringLiteral("Discord"), settings, parent) {
  setFixedSize(440, 380);
  set_grow_to_contents(true);

  const QString stored_id = _s ? _s->value(QStringLiteral("discord_client_id"), QString()).toString() : QString();

  AppSignInLook look;
  look.need = QStringLiteral("You need a Discord Application.");
  look.create = QStringLiteral("Create a Discord App");
  look.create_url = QString::fromLatin1(DISCORD_DEV_PORTAL);
  look.hint = QStringLiteral("In your app's OAuth2 settings, add redirect: http://127.0.0.1");
  look.guide_fragment = QStringLiteral("discord");
  look.authorize = QStringLiteral("Authorize with Discord");
  look.brand = QStringLiteral("#5865F2");
  look.link_hover = QStringLiteral("#7983F5");
  look.button_hover = QStringLiteral("#4752C4");
  _build_form(look, false);

  // The id is no secret: it is shown as stored.
  _id_edit->setText(stored_id);
  _id_edit->setPlaceholderText(QStringLiteral("Your application's Client ID"));
  // The secret's hint and Forget come once the keyring has answered; the window does not wait.
  _secret_edit->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  _get_secrets_later(this, {kSecret, kToken}, [this](const SecretValues& values) {
    const QString stored_secret = values.value(kSecret);
    _secret_edit->setPlaceholderText(stored_secret.isEmpty() ? QStringLiteral("Your application's Client Secret")
                                                             : _masked_hint(stored_secret));
    if (!values.value(kToken).isEmpty()) _offer_forget();
  });
}

DiscordLoginDialog::~DiscordLoginDialog() {
  // A sign-in still waiting for the Discord app ends on its own thread; it no longer reaches
  // this dialog and deletes itself once its flow is over.
  if (_worker) {
    _worker->disconnect(this);
    _worker->cancel();
  }
}

void DiscordLoginDialog::_start_auth() {
  const QString id = _id_edit->text().trimmed();
  const QString typed = _secret_edit->text().trimmed();
  if (!typed.isEmpty() || id.isEmpty()) {
    _begin_auth(id, typed);
    return;
  }
  // The stored secret, once the keyring has given it.
  _get_secrets_later(this, {kSecret}, [this, id](const SecretValues& values) { _begin_auth(id, values.value(kSecret)); });
}

void DiscordLoginDialog::_begin_auth(const QString& id, const QString& secret) {
  if (id.isEmpty() || secret.isEmpty()) {
    _ask_for_fields(QStringLiteral("Enter Client ID and Secret first"), {_id_edit, _secret_edit});
    return;
  }
  auto* w = new _DiscordAuthWorker(id, secret);
  if (_approval_timeout_s > 0) w->set_approval_timeout(_approval_timeout_s);
  _worker = w;
  _start_worker(this, w);
}

void DiscordLoginDialog::_on_auth_ok(const QString& token) {
  _access_token = token;
  _set_status(QStringLiteral("Connected!"), GREEN);
  _auth_btn->setEnabled(true);
}

void DiscordLoginDialog::_save() {
  const QString id = _id_edit->text().trimmed();
  const QString secret = _secret_edit->text().trimmed();
  // An empty field keeps what is stored (and an earlier Forget that failed is not retried).
  if (!secret.isEmpty()) _saves->store(kSecret, secret, QStringLiteral("the Client Secret"));
  else _saves->drop(kSecret);
  if (_access_token) _saves->store(kToken, *_access_token, QStringLiteral("the sign-in"));
  else _saves->drop(kToken);
  // The form closes only once the keyring has what it stores; otherwise it stays as it is.
  _finish_when_kept([this, id] {
    if (_s) _s->setValue(QStringLiteral("discord_client_id"), id);
    // Without a client id the cached client must not go on driving the old connection.
    if (id.isEmpty()) close_discord_client_later();
    accept();
  });
}

void DiscordLoginDialog::_forget() {
  _saves->remove(kSecret, QStringLiteral("the Client Secret"));
  _saves->remove(kToken, QStringLiteral("the sign-in"));
  _finish_when_kept([this] {
    if (_s) _s->remove(QStringLiteral("discord_client_id"));
    close_discord_client_later();
    accept();
  });
}

}  // namespace ostrel
