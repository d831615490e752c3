#include "integrations/spotify/spotify_login_dialog.h"

#include "core/capabilities.h"
#include "core/maker_api.h"
#include "core/secrets.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_client.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrel {

namespace {

inline constexpr const char* SPOTIFY_DASHBOARD = "https://developer.spotify.com/dashboard";

const QString kId = QStringLiteral("spotify_client_id");
const QString kSecret = QStringLiteral("spotify_client_secret");
const QString kAccess = QStringLiteral("spotify_access_token");
const QString kRefresh = QStringLiteral("spotify_refresh_token");

QString label_css(const QString& color, int pt) {
  return QStringLiteral("color: %1; font-family: '%2'; font-size: %3pt; background: transparent;")
      .arg(color, FONT())
      .arg(pt);
}

QLabel* label(const QString& text, int pt) {
  auto* l = new QLabel(text);
  l->setStyleSheet(label_css(GRAY, pt));
  return l;
}

}  // namespace

SpotifyLoginDialog::SpotifyLoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Spotify"), parent), _s(settings) {
  setFixedSize(440, 420);
  setStyleSheet(_popup_style());

  const QString stored_id = _get_secret(kId);
  _original_secret = _get_secret(kSecret);
  const bool has_token = !_get_secret(kAccess).isEmpty();

  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 14, 24, 20);
  lay->setSpacing(12);

  auto* need_row = new QHBoxLayout();
  need_row->addWidget(label(QStringLiteral("You need a Spotify App."), 10));
  auto* create_btn = new QPushButton(QStringLiteral("Create a Spotify App"));
  create_btn->setCursor(Qt::PointingHandCursor);
  create_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 10pt; background: none; border: none;"
                     " color: #1DB954; text-decoration: underline; }"
                     "QPushButton:hover { color: #1ed760; }")
          .arg(FONT()));
  connect(create_btn, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(SPOTIFY_DASHBOARD))); });
  need_row->addWidget(create_btn);
  need_row->addStretch(1);
  lay->addLayout(need_row);

  auto* hint = label(QStringLiteral("Add redirect URI: ") + _SpotifyAuthWorker::redirect_uri(), 9);
  hint->setWordWrap(true);
  lay->addWidget(hint);

  auto* guide = new QPushButton(QStringLiteral("View full setup guide \u2192"));
  guide->setCursor(Qt::PointingHandCursor);
  guide->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 9pt; background: none; border: none; padding: 0;"
                     " color: %2; text-decoration: underline; text-align: left; }"
                     "QPushButton:hover { color: #1DB954; }")
          .arg(FONT(), GRAY));
  connect(guide, &QPushButton::clicked, this, [] {
    QUrl url(maker_base_url() + QStringLiteral("/connect"));
    url.setFragment(QStringLiteral("spotify"));
    QDesktopServices::openUrl(url);
  });
  lay->addWidget(guide, 0, Qt::AlignLeft);

  lay->addWidget(label(QStringLiteral("Client ID"), 11));
  _id_edit = new QLineEdit();
  _id_edit->setEchoMode(QLineEdit::Password);
  _id_edit->setPlaceholderText(stored_id.isEmpty() ? QStringLiteral("Your Spotify App's Client ID")
                                                   : _masked_hint(stored_id));
  lay->addWidget(_id_edit);

  lay->addWidget(label(QStringLiteral("Client Secret"), 11));
  _secret_edit = new QLineEdit();
  _secret_edit->setEchoMode(QLineEdit::Password);
  _secret_edit->setPlaceholderText(_original_secret.isEmpty() ? QStringLiteral("Required for save/unsave to work reliably")
                                                              : _masked_hint(_original_secret));
  connect(_secret_edit, &QLineEdit::textChanged, this, [this] { _update_secret_warn(); });
  lay->addWidget(_secret_edit);

  _secret_warn_lbl = new QLabel(QStringLiteral(
      "Changing the secret invalidates existing tokens \u2014 click Authorize with Spotify after editing this "
      "field, or save/unsave will keep failing."));
  _secret_warn_lbl->setWordWrap(true);
  _secret_warn_lbl->setStyleSheet(label_css(QStringLiteral("#FF8C00"), 9));
  _secret_warn_lbl->setVisible(false);
  lay->addWidget(_secret_warn_lbl);

  _auth_btn = new QPushButton(QStringLiteral("Authorize with Spotify"));
  _auth_btn->setCursor(Qt::PointingHandCursor);
  _auth_btn->setFixedHeight(36);
  _auth_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 11pt; font-weight: bold; color: white;"
                     " background: #1DB954; border: none; border-radius: 8px; padding: 0 16px; }"
                     "QPushButton:hover { background: #1ed760; }")
          .arg(FONT()));
  if (!HAS_HTTP) {
    _auth_btn->setEnabled(false);
    _auth_btn->setText(QStringLiteral("Install the HTTP library (libcurl) to authorize"));
  }
  connect(_auth_btn, &QPushButton::clicked, this, [this] { _start_auth(); });
  lay->addWidget(_auth_btn);

  _status_lbl = new QLabel();
  _status_lbl->setWordWrap(true);
  _status_lbl->setStyleSheet(label_css(GRAY, 11));
  lay->addWidget(_status_lbl);
  lay->addStretch(1);

  lay->addLayout(_make_save_cancel_row([this] { _save(); }, [this] { reject(); }, has_token, [this] { _forget(); }));
}

SpotifyLoginDialog::~SpotifyLoginDialog() {
  // A sign-in still waiting for the browser must not reach this dialog any more; it stops
  // its listener (port 8721 is free again at once) and deletes itself when its thread ends.
  if (_worker) {
    _worker->disconnect(this);
    _worker->request_stop();
  }
}

void SpotifyLoginDialog::_set_status(const QString& text, const QString& color) {
  _status_lbl->setText(text);
  _status_lbl->setStyleSheet(label_css(color, 11));
}

void SpotifyLoginDialog::_update_secret_warn() {
  const QString secret = _secret_edit->text().trimmed();
  const bool signed_in = _access_token && _refresh_token;
  _secret_warn_lbl->setVisible(!secret.isEmpty() && secret != _original_secret && !signed_in);
}

void SpotifyLoginDialog::_start_auth() {
  QString id = _id_edit->text().trimmed();
  if (id.isEmpty()) id = _get_secret(kId);
  QString secret = _secret_edit->text().trimmed();
  if (secret.isEmpty()) secret = _get_secret(kSecret);
  if (id.isEmpty()) {
    _set_status(QStringLiteral("Enter Client ID first"), RED);
    return;
  }
  if (!secret.isEmpty()) _set_secret(kSecret, secret);
  _auth_btn->setEnabled(false);
  _set_status(QStringLiteral("Starting\u2026"), GRAY);
  auto* w = new _SpotifyAuthWorker(id, secret);
  if (_configure_worker) _configure_worker(w);
  connect(w, &_SpotifyAuthWorker::status, this, &SpotifyLoginDialog::_on_status, Qt::QueuedConnection);
  connect(w, &_SpotifyAuthWorker::finished_ok, this, &SpotifyLoginDialog::_on_auth_ok, Qt::QueuedConnection);
  connect(w, &_SpotifyAuthWorker::finished_err, this, &SpotifyLoginDialog::_on_auth_err, Qt::QueuedConnection);
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  _worker = w;
  w->start();
}

void SpotifyLoginDialog::_on_status(const QString& text) { _set_status(text, GRAY); }

void SpotifyLoginDialog::_on_auth_ok(const QString& access, const QString& refresh) {
  _access_token = access;
  _refresh_token = refresh;
  const QString id = _id_edit->text().trimmed();
  if (!id.isEmpty()) _set_secret(kId, id);
  _set_secret(kAccess, access);
  _set_secret(kRefresh, refresh);
  _clear_spotify_client_cache();
  _set_status(QStringLiteral("Connected!"), GREEN);
  _auth_btn->setEnabled(HAS_HTTP);
  _original_secret = _secret_edit->text().trimmed();
  _secret_warn_lbl->setVisible(false);
}

void SpotifyLoginDialog::_on_auth_err(const QString& text) {
  _set_status(text, RED);
  _auth_btn->setEnabled(HAS_HTTP);
}

void SpotifyLoginDialog::_save() {
  const QString id = _id_edit->text().trimmed();
  if (!id.isEmpty()) _set_secret(kId, id);
  const QString secret = _secret_edit->text().trimmed();
  const bool secret_changed = !secret.isEmpty() && secret != _get_secret(kSecret);
  if (!secret.isEmpty()) _set_secret(kSecret, secret);
  if (_access_token && _refresh_token) {
    _set_secret(kAccess, *_access_token);
    _set_secret(kRefresh, *_refresh_token);
  } else if (secret_changed) {
    // Tokens issued under the old secret would only fail from now on.
    _del_secret(kAccess);
    _del_secret(kRefresh);
  }
  _clear_spotify_client_cache();
  accept();
}

void SpotifyLoginDialog::_forget() {
  _del_secret(kId);
  _del_secret(kSecret);
  _del_secret(kAccess);
  _del_secret(kRefresh);
  _clear_spotify_client_cache();
  accept();
}

}  // namespace ostrel
