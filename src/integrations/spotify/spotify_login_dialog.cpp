#include "integrations/spotify/spotify_login_dialog.h"

#include "core/capabilities.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"
#include "ui/palette.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace ostrel {

namespace {

inline constexpr const char* SPOTIFY_DASHBOARD = "https://developer.spotify.com/dashboard";

const QString kId = QStringLiteral("spotify_client_id");
const QString kSecret = QStringLiteral("spotify_client_secret");
const QString kAccess = QStringLiteral("spotify_access_token");
const QString kRefresh = QStringLiteral("spotify_refresh_token");

}  // namespace

SpotifyLoginDialog::SpotifyLoginDialog(QSettings* settings, QWidget* parent)
    : AppSignInDialog(QStringLiteral("Spotify"), settings, parent) {
  setFixedSize(440, 420);
  set_grow_to_contents(true);

  _secret_warn_lbl = new QLabel(QStringLiteral(
      "Changing the secret invalidates existing tokens \u2014 click Authorize with Spotify after editing this "
      "field, or save/unsave will keep failing."));
  _secret_warn_lbl->setWordWrap(true);
  _secret_warn_lbl->setStyleSheet(_label_css(QStringLiteral("#FF8C00"), 9));
  _secret_warn_lbl->setVisible(false);

  AppSignInLook look;
  look.need = QStringLiteral("You need a Spotify App.");
  look.create = QStringLiteral("Create a Spotify App");
  look.create_url = QString::fromLatin1(SPOTIFY_DASHBOARD);
  look.hint = QStringLiteral("Add redirect URI: ") + _SpotifyAuthWorker::redirect_uri();
  look.guide_fragment = QStringLiteral("spotify");
  look.authorize = QStringLiteral("Authorize with Spotify");
  look.brand = QStringLiteral("#1DB954");
  look.link_hover = QStringLiteral("#1ed760");
  look.button_hover = QStringLiteral("#1ed760");
  look.button_ink = ON_GREEN;  // white reads only 2.1:1 on the brand green
  _build_form(look, false, _secret_warn_lbl);

  // Not even the id is shown back: only a hint of what is stored, once the keyring has
  // answered (the window does not wait for it); Forget comes with a stored token.
  _id_edit->setEchoMode(QLineEdit::Password);
  _id_edit->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  _secret_edit->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  connect(_secret_edit, &QLineEdit::textChanged, this, [this] { _update_secret_warn(); });
  _get_secrets_later(this, {kId, kSecret, kAccess}, [this](const SecretValues& values) {
    const QString stored_id = values.value(kId);
    _id_edit->setPlaceholderText(stored_id.isEmpty() ? QStringLiteral("Your Spotify App's Client ID")
                                                     : _masked_hint(stored_id));
    if (!_stored_secret) _stored_secret = values.value(kSecret);
    // A sign-in that already succeeded here set what the warning compares with.
    if (!_access_token) _original_secret = *_stored_secret;
    _secret_edit->setPlaceholderText(_stored_secret->isEmpty() ? QStringLiteral("Required for save/unsave to work reliably")
                                                               : _masked_hint(*_stored_secret));
    if (!values.value(kAccess).isEmpty()) _offer_forget();
    _update_secret_warn();
  });
}

SpotifyLoginDialog::~SpotifyLoginDialog() {
  // A sign-in still waiting for the browser must not reach this dialog any more; it stops
  // its listener (port 8721 is free again at once) and deletes itself when its thread ends.
  if (_worker) {
    _worker->disconnect(this);
    _worker->request_stop();
  }
}

void SpotifyLoginDialog::_update_secret_warn() {
  const QString secret = _secret_edit->text().trimmed();
  const bool signed_in = _access_token && _refresh_token;
  _secret_warn_lbl->setVisible(!secret.isEmpty() && secret != _original_secret && !signed_in);
}

void SpotifyLoginDialog::_start_auth() {
  const QString id = _id_edit->text().trimmed();
  const QString secret = _secret_edit->text().trimmed();
  if (!id.isEmpty() && !secret.isEmpty()) {
    _begin_auth(id, secret);
    return;
  }
  // What the fields leave empty is taken from the keyring, once it has answered.
  _get_secrets_later(this, {kId, kSecret}, [this, id, secret](const SecretValues& values) {
    _begin_auth(id.isEmpty() ? values.value(kId) : id, secret.isEmpty() ? values.value(kSecret) : secret);
  });
}

void SpotifyLoginDialog::_begin_auth(const QString& id, const QString& secret) {
  if (id.isEmpty()) {
    _set_status(QStringLiteral("Enter Client ID first"), RED);
    return;
  }
  if (!secret.isEmpty()) {
    _set_secret_later(kSecret, secret);
    _stored_secret = secret;
  }
  auto* w = new _SpotifyAuthWorker(id, secret);
  if (_configure_worker) _configure_worker(w);
  _worker = w;
  _start_worker(this, w);
}

void SpotifyLoginDialog::_on_auth_ok(const QString& access, const QString& refresh) {
  _access_token = access;
  _refresh_token = refresh;
  const QString id = _id_edit->text().trimmed();
  if (!id.isEmpty()) _set_secret_later(kId, id);
  _set_secret_later(kAccess, access);
  _set_secret_later(kRefresh, refresh);
  _clear_spotify_client_cache();
  _set_status(QStringLiteral("Connected!"), GREEN);
  _auth_btn->setEnabled(HAS_HTTP);
  _original_secret = _secret_edit->text().trimmed();
  _secret_warn_lbl->setVisible(false);
}

void SpotifyLoginDialog::_save() {
  const QString id = _id_edit->text().trimmed();
  if (!id.isEmpty()) _set_secret_later(kId, id);
  const QString secret = _secret_edit->text().trimmed();
  // Compared with the stored secret as the keyring gave it when the form opened; a keyring that
  // has not answered by now leaves the tokens as they are (the form warned that a new secret
  // needs a new authorisation).
  const bool secret_changed = !secret.isEmpty() && _stored_secret && secret != *_stored_secret;
  if (!secret.isEmpty()) _set_secret_later(kSecret, secret);
  if (_access_token && _refresh_token) {
    _set_secret_later(kAccess, *_access_token);
    _set_secret_later(kRefresh, *_refresh_token);
  } else if (secret_changed) {
    // Tokens issued under the old secret would only fail from now on.
    _del_secret_later(kAccess);
    _del_secret_later(kRefresh);
  }
  _clear_spotify_client_cache();
  accept();
}

void SpotifyLoginDialog::_forget() {
  _del_secret_later(kId);
  _del_secret_later(kSecret);
  _del_secret_later(kAccess);
  _del_secret_later(kRefresh);
  _clear_spotify_client_cache();
  accept();
}

}  // namespace ostrel
