#include "integrations/discord/discord_login_dialog.h"

#include "core/capabilities.h"
#include "core/maker_api.h"
#include "core/secrets.h"
#include "integrations/discord/discord_auth_worker.h"
#include "integrations/discord/discord_rpc_client.h"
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

inline constexpr const char* DISCORD_DEV_PORTAL = "https://discord.com/developers/applications";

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

DiscordLoginDialog::DiscordLoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Discord"), parent), _s(settings) {
  setFixedSize(440, 380);
  setStyleSheet(_popup_style());

  const QString stored_id = _s ? _s->value(QStringLiteral("discord_client_id"), QString()).toString() : QString();
  const QString stored_secret = _get_secret(QStringLiteral("discord_client_secret"));
  const bool has_token = !_get_secret(QStringLiteral("discord_access_token")).isEmpty();

  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 14, 24, 20);
  lay->setSpacing(12);

  auto* need_row = new QHBoxLayout();
  need_row->addWidget(label(QStringLiteral("You need a Discord Application."), 10));
  auto* create_btn = new QPushButton(QStringLiteral("Create a Discord App"));
  create_btn->setCursor(Qt::PointingHandCursor);
  create_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 10pt; background: none; border: none;"
                     " color: #5865F2; text-decoration: underline; }"
                     "QPushButton:hover { color: #7983F5; }")
          .arg(FONT()));
  connect(create_btn, &QPushButton::clicked, this,
          [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(DISCORD_DEV_PORTAL))); });
  need_row->addWidget(create_btn);
  need_row->addStretch(1);
  lay->addLayout(need_row);

  auto* hint = label(QStringLiteral("In your app's OAuth2 settings, add redirect: http://127.0.0.1"), 9);
  hint->setWordWrap(true);
  lay->addWidget(hint);

  auto* guide = new QPushButton(QStringLiteral("View full setup guide \u2192"));
  guide->setCursor(Qt::PointingHandCursor);
  guide->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 9pt; background: none; border: none; padding: 0;"
                     " color: %2; text-decoration: underline; text-align: left; }"
                     "QPushButton:hover { color: #5865F2; }")
          .arg(FONT(), GRAY));
  connect(guide, &QPushButton::clicked, this, [] {
    QUrl url(maker_base_url() + QStringLiteral("/connect"));
    url.setFragment(QStringLiteral("discord"));
    QDesktopServices::openUrl(url);
  });
  lay->addWidget(guide, 0, Qt::AlignLeft);

  lay->addWidget(label(QStringLiteral("Client ID"), 11));
  _id_edit = new QLineEdit(stored_id);
  _id_edit->setPlaceholderText(QStringLiteral("Your application's Client ID"));
  lay->addWidget(_id_edit);

  lay->addWidget(label(QStringLiteral("Client Secret"), 11));
  _secret_edit = new QLineEdit();
  _secret_edit->setEchoMode(QLineEdit::Password);
  _secret_edit->setPlaceholderText(stored_secret.isEmpty() ? QStringLiteral("Your application's Client Secret")
                                                           : _masked_hint(stored_secret));
  lay->addWidget(_secret_edit);

  _auth_btn = new QPushButton(QStringLiteral("Authorize with Discord"));
  _auth_btn->setCursor(Qt::PointingHandCursor);
  _auth_btn->setFixedHeight(36);
  _auth_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 11pt; font-weight: bold; color: white;"
                     " background: #5865F2; border: none; border-radius: 8px; padding: 0 16px; }"
                     "QPushButton:hover { background: #4752C4; }")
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

DiscordLoginDialog::~DiscordLoginDialog() {
  // A sign-in still waiting for the Discord app ends on its own thread; it no longer reaches
  // this dialog and deletes itself once its flow is over.
  if (_worker) {
    _worker->disconnect(this);
    _worker->cancel();
  }
}

void DiscordLoginDialog::_set_status(const QString& text, const QString& color) {
  _status_lbl->setText(text);
  _status_lbl->setStyleSheet(label_css(color, 11));
}

void DiscordLoginDialog::_start_auth() {
  const QString id = _id_edit->text().trimmed();
  QString secret = _secret_edit->text().trimmed();
  if (secret.isEmpty()) secret = _get_secret(QStringLiteral("discord_client_secret"));
  if (id.isEmpty() || secret.isEmpty()) {
    _set_status(QStringLiteral("Enter Client ID and Secret first"), RED);
    return;
  }
  _auth_btn->setEnabled(false);
  _set_status(QStringLiteral("Starting\u2026"), GRAY);
  auto* w = new _DiscordAuthWorker(id, secret);
  if (_approval_timeout_s > 0) w->set_approval_timeout(_approval_timeout_s);
  connect(w, &_DiscordAuthWorker::status, this, &DiscordLoginDialog::_on_status, Qt::QueuedConnection);
  connect(w, &_DiscordAuthWorker::finished_ok, this, &DiscordLoginDialog::_on_auth_ok, Qt::QueuedConnection);
  connect(w, &_DiscordAuthWorker::finished_err, this, &DiscordLoginDialog::_on_auth_err, Qt::QueuedConnection);
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  _worker = w;
  w->start();
}

void DiscordLoginDialog::_on_status(const QString& text) { _set_status(text, GRAY); }

void DiscordLoginDialog::_on_auth_ok(const QString& token) {
  _access_token = token;
  _set_status(QStringLiteral("Connected!"), GREEN);
  _auth_btn->setEnabled(true);
}

void DiscordLoginDialog::_on_auth_err(const QString& text) {
  _set_status(text, RED);
  _auth_btn->setEnabled(HAS_HTTP);
}

void DiscordLoginDialog::_save() {
  const QString id = _id_edit->text().trimmed();
  if (_s) _s->setValue(QStringLiteral("discord_client_id"), id);
  const QString secret = _secret_edit->text().trimmed();
  if (!secret.isEmpty()) _set_secret(QStringLiteral("discord_client_secret"), secret);
  if (_access_token) _set_secret(QStringLiteral("discord_access_token"), *_access_token);
  // Without a client id the cached client must not go on driving the old connection.
  if (id.isEmpty()) _close_discord_client();
  accept();
}

void DiscordLoginDialog::_forget() {
  if (_s) _s->remove(QStringLiteral("discord_client_id"));
  _del_secret(QStringLiteral("discord_client_secret"));
  _del_secret(QStringLiteral("discord_access_token"));
  _close_discord_client();
  accept();
}

}  // namespace ostrel
