/*
 * Signs the user in with email and password, plus a second-factor code when the service asks for
 * one, or through a browser page whose outcome a timer polls for. Requests run on worker threads
 * that answer by signal. Both roads meet in on_token, which hands the token to the credential
 * store and accepts the dialog only once the store has taken it. Late answers are dropped by
 * comparison: password attempts carry a number checked against _login_serial, browser attempts
 * carry their code checked against _poll_code, and clearing that code ends the wait.
 */
#include "plugins/ostrel_login_dialog.h"

#include "core/json.h"
#include "core/maker_api.h"
#include "core/secret_keeper.h"
#include "macros/program_launcher.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "ui/open_for_user.h"

#include <openssl/rand.h>

#include <QDebug>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrel {

namespace {

const char* UNREACHABLE = "Could not reach Ostrel servers. Check your connection.";

// The dialog's body is dark glass in both themes (and so is the settings page that lifts
// it), so its text and fields keep the dark theme's colours: the light theme's WHITE and
// GRAY are black there. The grey is shown through _on_glass: on the settings' panel where the
// background shines brightest it falls short of 4.5:1.
const QString kWhite = QStringLiteral("#ffffff");
const QString kGray = QStringLiteral("#98989e");
const QString kCard2 = QStringLiteral("#3a3a3c");

// data.jwt_token and data.username (else data.user_email) of a reply.
std::pair<QString, QString> token_and_user(const Json& reply) {
  const Json* d = json_member(reply, "data");
  // A reply whose `data` is missing or not an object is read as an empty object, so the token
  // comes back empty and on_token reports it.
  const Json data = d && d->is_object() ? *d : Json::object();
  QString user = json_text(data, "username");
  if (user.isEmpty()) user = json_text(data, "user_email");
  return {json_text(data, "jwt_token"), user};
}

QString message_or(const Json& reply, const QString& def) {
  const QString m = json_text(reply, "message");
  // An empty message counts as none, so the error line does not open blank.
  return m.isEmpty() ? def : m;
}

// Both sign-in roads end the same way once the service has decided.
template <class Worker>
void finish_from_reply(Worker* w, const Json& reply) {
  // A reply without `success` counts as refused. Success alone does not promise a token: an empty
  // one still goes out through finished(), and on_token turns it down.
  if (json_bool(reply, "success", false)) {
    const auto [token, user] = token_and_user(reply);
    emit w->finished(token, user);
    return;
  }
  emit w->error(message_or(reply, QStringLiteral("Login failed.")));
}

// Made hidden, so it takes no room in the layout until _show_error fills and shows it.
QLabel* error_line(QWidget* parent) {
  auto* l = new QLabel(parent);
  // The service's own words are shown as they are: read as markup, an image they name would
  // be opened and decoded on the window's thread.
  l->setTextFormat(Qt::PlainText);
  l->setWordWrap(true);
  QFont f(FONT());
  f.setPointSize(10);
  l->setFont(f);
  // The red on the glass where it is lightest (the settings' panel over the background's
  // brightest patch) is under 4.5:1: moved just far enough.
  l->setStyleSheet(QStringLiteral("QLabel { color:%1; background: transparent; }").arg(FramelessDialog::_on_glass(RED)));
  l->hide();
  return l;
}

// The kit's text button, with the dark body's hover colour.
QPushButton* ghost(const QString& text, const QString& colour) {
  QPushButton* b = _ghost_btn(text, colour);
  // This replaces the whole sheet set by _ghost_btn, so the resting look has to be repeated along
  // with the hover colour.
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: %1; }\n"
                                  "QPushButton:hover { color: %2; }")
                       .arg(colour, kWhite));
  return b;
}

// The application's sheet sizes inputs itself, so the size is part of the field's own rule.
QString input_css(int pad, int pt) {
  // The two strings fill %1 and %2 in one step, then each later arg() takes the lowest marker
  // left: input_css(16, 18) ends as "padding:0 16px; font-size:18pt".
  return QStringLiteral(
             "QLineEdit { background:%1; color:%2; border:none; border-radius:10px; padding:0 %3px; font-size:%4pt; }")
      .arg(kCard2, kWhite)
      .arg(pad)
      .arg(pt);
}

}  // namespace

// ---- workers ----

_OstrelLoginWorker::_OstrelLoginWorker(QString email, QString password, QString code)
    : _email(std::move(email)), _password(std::move(password)), _code(std::move(code)) {}

// The call belongs in this destructor: _email, _password and _code, which run() reads, are already
// destroyed by the time a base class destructor runs.
_OstrelLoginWorker::~_OstrelLoginWorker() { _end_before_destroy(); }

// Emits one signal per run, or none once cancelled. The order of the tests matters: a reply asking
// for single sign-on or a second factor may lack `success`, and finish_from_reply would report it
// as a failed login.
void _OstrelLoginWorker::run() {
  Json body = Json::object();
  body["email"] = to_std(_email);
  body["password"] = to_std(_password);
  // The first attempt leaves the member out altogether; only the attempt made from the second page
  // sends it.
  if (!_code.isEmpty()) body["totp_code"] = to_std(_code);
  const auto r = _ostrel_api_request(QStringLiteral("auth/app-login.php"), QStringLiteral("POST"), body, QString(),
                                     cancel_flag());
  if (cancelled()) return;
  if (!r || !r->is_object()) {
    emit error(QString::fromLatin1(UNREACHABLE));
    return;
  }
  if (json_bool(*r, "sso_required", false)) {
    const QString provider = json_text(*r, "sso_provider");
    // The dialog builds a sentence around this name, so an empty one is replaced by a word that
    // still reads.
    emit sso_required(provider.isEmpty() ? QStringLiteral("SSO") : provider);
    return;
  }
  if (json_bool(*r, "requires_2fa", false)) {
    emit requires_2fa();
    return;
  }
  finish_from_reply(this, *r);
}

_OstrelPollWorker::_OstrelPollWorker(QString code) : _code(std::move(code)) {}

_OstrelPollWorker::~_OstrelPollWorker() { _end_before_destroy(); }

void _OstrelPollWorker::run() {
  const QString path = QStringLiteral("auth/app-poll.php?code=") + QString::fromLatin1(QUrl::toPercentEncoding(_code));
  const auto r = _ostrel_api_request(path, QStringLiteral("GET"), std::nullopt, QString(), cancel_flag());
  if (cancelled()) return;
  // A lost or unreadable reply counts as "not yet", unlike in the login worker: one dropped
  // request must not end a wait that the next timer tick can carry on.
  if (!r || !r->is_object() || json_bool(*r, "pending", false)) {
    emit pending();
    return;
  }
  finish_from_reply(this, *r);
}

QString _new_browser_code() {
  // 32 random bytes become 43 characters: ten groups of three bytes give 40, the last two bytes
  // give 3, and the "=" padding is left off. The URL-safe alphabet lets _browser_sign_in append
  // the code to an address unescaped.
  unsigned char bytes[32];
  // RAND_bytes returns 1 only on success. The empty string tells the caller to give up instead of
  // using predictable bytes as a code.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return QString();
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes)
                                 .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// ---- dialog ----

OstrelLoginDialog::OstrelLoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("Sign in to Ostrel"), parent), _settings(settings) {
  setFixedWidth(420);
  auto* body = new QVBoxLayout(_content);
  body->setContentsMargins(0, 0, 0, 0);
  // The order of the two _stack->addWidget calls fixes the page numbers. The `page` arguments and
  // the currentIndex() tests below rely on 0 for sign-in and 1 for the second factor.
  _stack = new QStackedWidget(_content);
  _stack->setAttribute(Qt::WA_TranslucentBackground);
  body->addWidget(_stack);

  // Page 0: sign in.
  auto* p0 = new QWidget;
  p0->setAttribute(Qt::WA_TranslucentBackground);
  auto* v = new QVBoxLayout(p0);
  v->setContentsMargins(24, 12, 24, 20);
  v->setSpacing(12);
  auto* intro = new QLabel(QStringLiteral("Sign in with your Ostrel account to\nbrowse and install plugins."), p0);
  intro->setWordWrap(true);
  QFont f12(FONT());
  f12.setPointSize(12);
  intro->setFont(f12);
  intro->setStyleSheet(QStringLiteral("QLabel { color:%1; background: transparent; }").arg(_on_glass(kGray)));
  v->addWidget(intro);

  QFont f12m = f12;
  f12m.setWeight(QFont::Medium);
  _google_btn = new QPushButton(QStringLiteral("  Sign in with Google"), p0);
  _google_btn->setFixedHeight(42);
  _google_btn->setFont(f12m);
  _google_btn->setCursor(Qt::PointingHandCursor);
  // Push buttons in a QDialog are auto-default at first, so Enter in a text field could press this
  // one and open the browser.
  _google_btn->setAutoDefault(false);
  _google_btn->setStyleSheet(QStringLiteral(
      "QPushButton { background:#fff; color:#3c4043; border:none; border-radius:10px; }"
      "QPushButton:hover { background:#f7f7f7; } QPushButton:pressed { background:#eee; }"));
  v->addWidget(_google_btn);
  _apple_btn = new QPushButton(QStringLiteral("  Sign in with Apple"), p0);
  _apple_btn->setFixedHeight(42);
  _apple_btn->setFont(f12m);
  _apple_btn->setCursor(Qt::PointingHandCursor);
  _apple_btn->setAutoDefault(false);
  _apple_btn->setStyleSheet(QStringLiteral(
      "QPushButton { background:#000; color:#fff; border:1.5px solid #333; border-radius:10px; }"
      "QPushButton:hover { background:#1a1a1a; } QPushButton:pressed { background:#333; }"));
  v->addWidget(_apple_btn);

  auto* divider = new QHBoxLayout;
  divider->setSpacing(10);
  auto line = [p0] {
    auto* l = new QWidget(p0);
    l->setFixedHeight(1);
    l->setAttribute(Qt::WA_StyledBackground);
    l->setStyleSheet(QStringLiteral("background:%1;").arg(SEP));
    return l;
  };
  auto* orl = new QLabel(QStringLiteral("or"), p0);
  QFont f10(FONT());
  f10.setPointSize(10);
  orl->setFont(f10);
  orl->setStyleSheet(QStringLiteral("QLabel { color:%1; background: transparent; }").arg(_on_glass(kGray)));
  // Both lines have stretch 1 and the word has none, so they share the spare width equally and
  // "or" stays centred.
  divider->addWidget(line(), 1);
  divider->addWidget(orl);
  divider->addWidget(line(), 1);
  v->addLayout(divider);

  _email = new QLineEdit(p0);
  _email->setPlaceholderText(QStringLiteral("Email"));
  _password = new QLineEdit(p0);
  _password->setPlaceholderText(QStringLiteral("Password"));
  _password->setEchoMode(QLineEdit::Password);
  for (QLineEdit* e : {_email, _password}) {
    e->setFixedHeight(40);
    e->setFont(f12);
    e->setStyleSheet(input_css(12, 12));
    v->addWidget(e);
  }
  _err = error_line(p0);
  v->addWidget(_err);
  _signin_btn = new PrimaryBtn(QStringLiteral("Sign In"), ACCENT, p0);
  _signin_btn->setFixedHeight(42);
  v->addWidget(_signin_btn);
  auto* links = new QHBoxLayout;
  _forgot_btn = ghost(QStringLiteral("Forgot password?"), ACCENT);
  _create_btn = ghost(QStringLiteral("Create account"), ACCENT);
  links->addWidget(_forgot_btn);
  links->addStretch(1);
  links->addWidget(_create_btn);
  v->addLayout(links);
  _stack->addWidget(p0);

  // Page 1: the second factor.
  auto* p1 = new QWidget;
  p1->setAttribute(Qt::WA_TranslucentBackground);
  auto* w = new QVBoxLayout(p1);
  w->setContentsMargins(24, 16, 24, 24);
  w->setSpacing(14);
  auto* title = new QLabel(QStringLiteral("Two-Factor Authentication"), p1);
  QFont f14(FONT());
  f14.setPointSize(14);
  f14.setBold(true);
  title->setFont(f14);
  title->setStyleSheet(QStringLiteral("QLabel { color:%1; background: transparent; }").arg(kWhite));
  w->addWidget(title);
  auto* hint = new QLabel(QStringLiteral("Enter the 6-digit code from your\nauthenticator app or a backup code."), p1);
  hint->setFont(f12);
  hint->setStyleSheet(QStringLiteral("QLabel { color:%1; background: transparent; }").arg(_on_glass(kGray)));
  w->addWidget(hint);
  _code = new QLineEdit(p1);
  _code->setPlaceholderText(QStringLiteral("000000"));
  QFont f18(FONT());
  f18.setPointSize(18);
  f18.setLetterSpacing(QFont::AbsoluteSpacing, 6);
  _code->setFont(f18);
  _code->setFixedHeight(48);
  // Longer than the six digits of an authenticator code, because backup codes are typed into the
  // same field.
  _code->setMaxLength(10);
  _code->setAlignment(Qt::AlignCenter);
  _code->setStyleSheet(input_css(16, 18));
  _code->setFont(f18);  // the sheet's size, with the letter spacing kept
  w->addWidget(_code);
  _err2 = error_line(p1);
  w->addWidget(_err2);
  _verify_btn = new PrimaryBtn(QStringLiteral("Verify"), ACCENT, p1);
  _verify_btn->setFixedHeight(42);
  w->addWidget(_verify_btn);
  _back_btn = ghost(QStringLiteral("← Back to sign in"), _on_glass(kGray));
  w->addWidget(_back_btn, 0, Qt::AlignHCenter);
  w->addStretch(1);
  _stack->addWidget(p1);

  _poll_timer = new QTimer(this);
  connect(_poll_timer, &QTimer::timeout, this, [this] { poll_tick(); });

  connect(_signin_btn, &QPushButton::clicked, this, [this] { _sign_in(); });
  // Enter reaches _sign_in even while the button is disabled. The newer attempt then takes over
  // through _login_serial.
  connect(_password, &QLineEdit::returnPressed, this, [this] { _sign_in(); });
  connect(_verify_btn, &QPushButton::clicked, this, [this] { _verify(); });
  connect(_code, &QLineEdit::returnPressed, this, [this] { _verify(); });
  connect(_back_btn, &QPushButton::clicked, this, [this] { _back(); });
  // Both provider buttons take the same road: no provider is passed on, and the page opened is the
  // same.
  connect(_google_btn, &QPushButton::clicked, this, [this] { _browser_sign_in(); });
  connect(_apple_btn, &QPushButton::clicked, this, [this] { _browser_sign_in(); });
  connect(_forgot_btn, &QPushButton::clicked, this,
          [this] { open_site(QStringLiteral("/dashboard/auth/forgot-password")); });
  connect(_create_btn, &QPushButton::clicked, this, [this] { open_site(QStringLiteral("/dashboard/auth/register")); });
  // Called after both pages are in place: a stacked widget's size hint covers its largest page, so
  // the dialog need not grow when the second page appears.
  adjustSize();
}

OstrelLoginDialog::~OstrelLoginDialog() { _poll_timer->stop(); }

// Touches only the sign-in button, which both roads use as their status line. `text` matters only
// when busy, and the Verify button has to be restored separately.
void OstrelLoginDialog::_set_busy(bool busy, const QString& text) {
  _signin_btn->setEnabled(!busy);
  _signin_btn->setText(busy ? text : QStringLiteral("Sign In"));
}

// Does not turn the page, so `page` must be the one on view or the message stays unseen.
void OstrelLoginDialog::_show_error(const QString& text, int page) {
  QLabel* l = page == 1 ? _err2 : _err;
  l->setText(text);
  l->show();
}

bool OstrelLoginDialog::open_site(const QString& path_and_query) {
  try {
    // Nothing here to open it with: the user is told, with the address to open elsewhere.
    _open_address_for_user(maker_base_url() + path_and_query, this);
    // True means only that nothing was thrown, not that a page was opened.
    return true;
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Could not open the web browser:") << QString::fromUtf8(e.what());
    return false;
  }
}

void OstrelLoginDialog::_sign_in() {
  const QString email = _email->text().trimmed();
  // Unlike the email, the password is not trimmed, since spaces may be part of it.
  const QString password = _password->text();
  if (email.isEmpty() || password.isEmpty()) {
    _show_error(QStringLiteral("Please enter email and password."), 0);
    return;
  }
  _set_busy(true, QStringLiteral("Signing in..."));
  _err->hide();
  start_login(QString());
}

void OstrelLoginDialog::_verify() {
  const QString code = _code->text().trimmed();
  if (code.isEmpty()) {
    _show_error(QStringLiteral("Please enter a code."), 1);
    return;
  }
  _verify_btn->setEnabled(false);
  _verify_btn->setText(QStringLiteral("Verifying..."));
  _err2->hide();
  // The email and password go out again with the code; start_login reads them from the first page,
  // whose fields still hold them.
  start_login(code);
}

// Only the page changes. A verification under way keeps its number, so its answer still counts and
// shows on whichever page is then on view.
void OstrelLoginDialog::_back() { _stack->setCurrentIndex(0); }

void OstrelLoginDialog::start_login(const QString& code) {
  // Each attempt keeps its own number. If attempt 1 is still running when attempt 2 starts,
  // _login_serial is 2, so every answer from 1 fails the comparison and changes nothing.
  const quint64 serial = ++_login_serial;
  const bool verifying = !code.isEmpty();
  auto* w = new _OstrelLoginWorker(_email->text().trimmed(), _password->text(), code);
  auto current = [this, serial] { return serial == _login_serial; };
  auto refused = [this, current](const QString& message) {
    if (!current()) return;
    _set_busy(false);
    // The page is read when the answer arrives, not when the request was sent, because the user
    // may have gone back meanwhile.
    if (_stack->currentIndex() == 1) {
      _show_error(message, 1);
      _verify_btn->setEnabled(true);
      _verify_btn->setText(QStringLiteral("Verify"));
    } else {
      _show_error(message, 0);
    }
  };
  connect(w, &_OstrelLoginWorker::error, this, refused);
  connect(w, &_OstrelLoginWorker::finished, this, [this, current](const QString& token, const QString& user) {
    if (current()) on_token(token, user, _stack->currentIndex());
  });
  // The same signal has two meanings, told apart by whether this attempt carried a code: without
  // one it opens the second page, with one it is a refusal.
  connect(w, &_OstrelLoginWorker::requires_2fa, this, [this, current, verifying, refused] {
    if (!current()) return;
    if (verifying) {
      // The service asked for a code again: the one given was not taken.
      refused(QStringLiteral("Login failed."));
      return;
    }
    _set_busy(false);
    _stack->setCurrentIndex(1);
    _code->clear();
    _err2->hide();
    // Verify may still be disabled from an earlier attempt that the user left with the back
    // button.
    _verify_btn->setEnabled(true);
    _verify_btn->setText(QStringLiteral("Verify"));
    _code->setFocus();
  });
  connect(w, &_OstrelLoginWorker::sso_required, this, [current, refused](const QString& provider) {
    if (!current()) return;
    // arg() fills both %1 markers, so "Google" gives "This account uses Google sign-in." and names
    // the "Sign in with Google" button.
    refused(QStringLiteral("This account uses %1 sign-in.\nUse the \"Sign in with %1\" button above instead.")
                .arg(provider));
  });
  // QThread::finished is spelled out because the worker has a finished signal of its own, carrying
  // token and user. This one comes when the thread's work is over, so the worker is not deleted
  // while run() is active; it is connected before start() so a quick run cannot be missed.
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  w->start();
}

void OstrelLoginDialog::_browser_sign_in() {
  _err->hide();
  const QString code = _new_browser_code();
  // This return comes before the timer is touched, so an earlier browser wait goes on undisturbed.
  if (code.isEmpty()) {
    _show_error(QStringLiteral("Could not create a sign-in code."), 0);
    return;
  }
  // A sign-in that was already waiting is replaced: only the new code is polled.
  _poll_timer->stop();
  _poll_code.clear();
  // Nothing here may open the page (no browser on this desktop): the user is told, with the
  // address, and the button stops saying it waits for a browser. The code is still polled, so a
  // sign-in made from that address elsewhere goes through.
  _open_address_for_user(maker_base_url() + QStringLiteral("/dashboard/auth/app-auth.php?code=") + code, this, this,
                         [this, code] {
                           // Ignores the notice once this wait has ended or another code has
                           // replaced it.
                           if (code != _poll_code) return;
                           _set_busy(true, QStringLiteral("Waiting for sign-in..."));
                           _show_error(QStringLiteral("No browser opened the sign-in page. Open the address from the "
                                                      "message in a browser to sign in."),
                                       0);
                         });
  _set_busy(true, QStringLiteral("Waiting for browser..."));
  // The count starts over so that a repeated attempt gets the full number of polls.
  _poll_count = 0;
  _poll_code = code;
  // The timer repeats until stopped, and the first poll comes one interval from now, not at once.
  _poll_timer->start(_poll_interval_ms);
}

void OstrelLoginDialog::poll_tick() {
  ++_poll_count;
  // The count is raised before the test, so with a limit of 3 ticks 1 to 3 would each send a
  // request and tick 4 would end the wait.
  if (_poll_count > POLL_LIMIT) {
    _poll_timer->stop();
    _poll_code.clear();
    _set_busy(false);
    _show_error(QStringLiteral("Sign in timed out. Please try again."), 0);
    return;
  }
  // Copied for the handlers below. A tick does not wait for the previous request, so several
  // workers may run at once; the first decisive answer clears _poll_code and the others no longer
  // match.
  const QString code = _poll_code;
  auto* w = new _OstrelPollWorker(code);
  connect(w, &_OstrelPollWorker::finished, this, [this, code](const QString& token, const QString& user) {
    if (code != _poll_code) return;
    _poll_timer->stop();
    _poll_code.clear();
    on_token(token, user, 0);
  });
  // Only a reply that is neither pending nor successful gets here, so the wait ends at once
  // instead of running to the limit.
  connect(w, &_OstrelPollWorker::error, this, [this, code](const QString& message) {
    if (code != _poll_code) return;
    _poll_timer->stop();
    _poll_code.clear();
    _set_busy(false);
    _show_error(message, 0);
  });
  connect(w, &QThread::finished, w, &QObject::deleteLater);
  w->start();
}

void OstrelLoginDialog::on_token(const QString& token, const QString& user_name, int page) {
  // A password sign-in may succeed while a browser wait is still running. Ending the wait here
  // keeps a later poll from delivering a second token.
  _poll_timer->stop();
  _poll_code.clear();
  // Success is a token in the credential store: a reply without one, or a store that refuses
  // it, leaves the user signed out, so the dialog says so and stays open.
  if (token.isEmpty()) {
    _sign_in_failed(QStringLiteral("Sign-in failed: the server sent no account token."), page);
    return;
  }
  // The keyring's answer is not waited for on the window's thread: the dialog stays busy until
  // it comes.
  _set_secret_later(QStringLiteral("ostrel_jwt"), token, this, [this, user_name, page](const SecretWriteAnswer& a) {
    if (!a.ok) {
      _sign_in_failed(QStringLiteral("Could not save the sign-in: %1.").arg(a.why), page);
      return;
    }
    // Written only after the token is stored, so a failed save does not record a new name.
    // _settings may be null, and sign-in then succeeds without remembering the name.
    if (_settings) _settings->setValue(QStringLiteral("ostrel_username"), user_name);
    accept();
  });
}

void OstrelLoginDialog::_sign_in_failed(const QString& failure, int page) {
  _set_busy(false);
  _show_error(failure, page);
  // _set_busy restores only the sign-in button, so a failure on the second page must also free
  // Verify for another try.
  if (page == 1) {
    _verify_btn->setEnabled(true);
    _verify_btn->setText(QStringLiteral("Verify"));
  }
}

}  // namespace ostrel
