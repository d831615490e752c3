#include "integrations/spotify/spotify_login_dialog.h"

#include "core/capabilities.h"
#include "core/secret_keeper.h"
#include "core/secret_saves.h"
#include "core/secrets.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"
#include "ui/palette.h"
#include "ui/save_note.h"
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

// How the form names what it stores, when the keyring does not take it.
const QString kIdName = QStringLiteral("the Client ID");
const QString kSecretName = QStringLiteral("the Client Secret");
const QString kTokensName = QStringLiteral("the sign-in");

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
    _ask_for_fields(QStringLiteral("Enter Client ID first"), {_id_edit});
    return;
  }
  if (!secret.isEmpty()) {
    _saves->store(kSecret, secret, kSecretName);
    _stored_secret = secret;
  }
  auto* w = new _SpotifyAuthWorker(id, secret);
  if (_configure_worker) _configure_worker(w);
  _worker = w;
  connect(w, &_SpotifyAuthWorker::browser_not_opened, this, &SpotifyLoginDialog::_on_browser_not_opened,
          Qt::QueuedConnection);
  _start_worker(this, w);
}

void SpotifyLoginDialog::_on_browser_not_opened() {
  // Only the stages that say the browser has the page; a later stage (an approval made from
  // the address by hand) is already true.
  const QString shown = _status_lbl->text();
  if (shown != QStringLiteral("Opening browser\u2026") && shown != QStringLiteral("Waiting for approval in browser\u2026"))
    return;
  _on_status(QStringLiteral("No browser opened the sign-in page. Open the address from the message in a browser "
                            "and approve there; waiting for approval\u2026"));
}

void SpotifyLoginDialog::_on_auth_ok(const QString& access, const QString& refresh) {
  _access_token = access;
  _refresh_token = refresh;
  const QString id = _id_edit->text().trimmed();
  if (!id.isEmpty()) _saves->store(kId, id, kIdName);
  _saves->store(kAccess, access, kTokensName);
  _saves->store(kRefresh, refresh, kTokensName);
  // The sign-in is held by the form either way; what the keyring did not take is told, and
  // Save tries again.
  _saves->when_answered([this](const QList<SecretFailure>& failures) {
    _set_save_note(_save_note, _secret_failure_text(failures));
  });
  _clear_spotify_client_cache();
  _set_status(QStringLiteral("Connected!"), GREEN);
  _auth_btn->setEnabled(HAS_HTTP);
  _original_secret = _secret_edit->text().trimmed();
  _secret_warn_lbl->setVisible(false);
}

void SpotifyLoginDialog::_save() {
  const QString id = _id_edit->text().trimmed();
  // An empty field keeps what is stored (and an earlier Forget that failed is not retried).
  if (!id.isEmpty()) _saves->store(kId, id, kIdName);
  else _saves->drop(kId);
  const QString secret = _secret_edit->text().trimmed();
  // Compared with the stored secret as the keyring gave it when the form opened; a keyring that
  // has not answered by now leaves the tokens as they are (the form warned that a new secret
  // needs a new authorisation).
  const bool secret_changed = !secret.isEmpty() && _stored_secret && secret != *_stored_secret;
  if (!secret.isEmpty()) _saves->store(kSecret, secret, kSecretName);
  else _saves->drop(kSecret);
  if (_access_token && _refresh_token) {
    _saves->store(kAccess, *_access_token, kTokensName);
    _saves->store(kRefresh, *_refresh_token, kTokensName);
  } else if (secret_changed) {
    // Tokens issued under the old secret would only fail from now on.
    _saves->remove(kAccess, kTokensName);
    _saves->remove(kRefresh, kTokensName);
  } else {
    _saves->drop(kAccess);
    _saves->drop(kRefresh);
  }
  // The form closes only once the keyring has what it stores; otherwise it stays as it is.
  _finish_when_kept([this] {
    _clear_spotify_client_cache();
    accept();
  });
}

void SpotifyLoginDialog::_forget() {
  _saves->remove(kId, kIdName);
  _saves->remove(kSecret, kSecretName);
  _saves->remove(kAccess, kTokensName);
  _saves->remove(kRefresh, kTokensName);
  _finish_when_kept([this] {
    _clear_spotify_client_cache();
    accept();
  });
}

}  // namespace ostrel
