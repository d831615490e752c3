/*
 * Builds the form for an app's client ID and secret and shows how a sign-in is going. _build_form
 * has to run before the other methods, since they work on the widgets it creates. The authorize
 * button leads to _start_auth; _sign_in_started then disables it, _on_status shows progress, and
 * _on_auth_err shows a failure and allows another try. Status texts pass through _set_status,
 * which also forgets which fields an earlier message was about.
 */
#include "integrations/common/app_sign_in_dialog.h"

#include "core/capabilities.h"
#include "core/maker_api.h"
#include "core/secret_saves.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/save_note.h"
#include "ui/style_builders.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"
#include "ui/open_for_user.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace ostrel {

// Only the popup's style is set here; the fields, the buttons and the status label come with
// _build_form.
AppSignInDialog::AppSignInDialog(const QString& title, QSettings* settings, QWidget* parent)
    : FramelessDialog(title, parent), _s(settings), _saves(new SecretSaves(this)) {
  setStyleSheet(_popup_style());
}

// Progress on the glass: the theme's grey where it is a grey, the glass's own grey where the
// light theme has made it black.
static QString _progress_color() { return _is_light_mode() ? S5_GREY : GRAY; }

QString AppSignInDialog::_label_css(const QString& color, int pt) {
  return QStringLiteral("color: %1; font-family: '%2'; font-size: %3pt; background: transparent;")
      .arg(color, FONT())
      .arg(pt);
}

// below_secret may be null; otherwise the layout places it under the secret field and the dialog's
// content widget becomes its parent.
void AppSignInDialog::_build_form(const AppSignInLook& look, bool has_token, QWidget* below_secret) {
  auto label = [](const QString& text, int pt) {
    auto* l = new QLabel(text);
    l->setStyleSheet(_label_css(GRAY, pt));
    return l;
  };

  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 14, 24, 20);
  lay->setSpacing(12);

  auto* need_row = new QHBoxLayout();
  need_row->addWidget(label(look.need, 10));
  auto* create_btn = new QPushButton(look.create);
  create_btn->setObjectName(QStringLiteral("createLink"));
  create_btn->setCursor(Qt::PointingHandCursor);
  create_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 10pt; background: none; border: none;"
                     " color: %2; text-decoration: underline; }"
                     "QPushButton:hover { color: %3; }")
          .arg(FONT(), _on_glass(look.brand), _on_glass(look.link_hover)));
  // Copied into the handler by value, because look is only a reference and may be gone by the time
  // of a click. The guide's fragment is copied below for the same reason.
  const QUrl create_url(look.create_url);
  connect(create_btn, &QPushButton::clicked, this,
          [this, create_url] { _open_address_for_user(create_url.toString(QUrl::FullyEncoded), this); });
  need_row->addWidget(create_btn);
  need_row->addStretch(1);
  lay->addLayout(need_row);

  auto* hint = label(look.hint, 9);
  hint->setWordWrap(true);
  lay->addWidget(hint);

  // Links on the glass in tones that read on it in both themes (the theme's own grey is black
  // in the light theme, where the glass stays dark).
  auto* guide = new QPushButton(QStringLiteral("View full setup guide \u2192"));
  guide->setObjectName(QStringLiteral("guideLink"));
  guide->setCursor(Qt::PointingHandCursor);
  guide->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 9pt; background: none; border: none; padding: 0;"
                     " color: %2; text-decoration: underline; text-align: left; }"
                     "QPushButton:hover { color: %3; }")
          .arg(FONT(), _on_glass(S5_GREY), _on_glass(look.brand)));
  const QString fragment = look.guide_fragment;
  connect(guide, &QPushButton::clicked, this, [this, fragment] {
    // The address is put together at the click, so it uses the base address valid at that moment.
    QUrl url(maker_base_url() + QStringLiteral("/connect"));
    url.setFragment(fragment);
    _open_address_for_user(url.toString(QUrl::FullyEncoded), this);
  });
  lay->addWidget(guide, 0, Qt::AlignLeft);

  lay->addWidget(label(QStringLiteral("Client ID"), 11));
  _id_edit = new QLineEdit();
  lay->addWidget(_id_edit);

  lay->addWidget(label(QStringLiteral("Client Secret"), 11));
  _secret_edit = new QLineEdit();
  _secret_edit->setEchoMode(QLineEdit::Password);
  lay->addWidget(_secret_edit);
  if (below_secret) lay->addWidget(below_secret);
  // Typing clears the status only if that message asked for this very field. A failure reported by
  // the service stays readable while the user corrects the entries.
  for (QLineEdit* field : {_id_edit, _secret_edit})
    connect(field, &QLineEdit::textChanged, this, [this, field] {
      if (_status_asks_for.contains(field)) _set_status(QString(), GRAY);
    });

  _auth_btn = new QPushButton(look.authorize);
  _auth_btn->setCursor(Qt::PointingHandCursor);
  _auth_btn->setFixedHeight(36);
  // While a sign-in is out the button rests: its brand faded on the glass, its words dimmed.
  QColor faded(look.brand);
  faded.setAlphaF(0.35);
  // The ink is chosen against the faded brand as it appears over the glass, not against the full
  // brand colour. The 0.35 here and the one in the disabled rule below have to stay equal, or the
  // ink is worked out for another background.
  const QString resting_ink = _disabled_ink(_laid_over(faded, _glass_ground()).name());
  // The first arg() fills %1 to %4 together; each later call fills the lowest marker left, so red,
  // green, blue and ink must follow in that order for %5 to %8.
  _auth_btn->setStyleSheet(
      QStringLiteral("QPushButton { font-family: '%1'; font-size: 11pt; font-weight: bold; color: %4;"
                     " background: %2; border: none; border-radius: 8px; padding: 0 16px; }"
                     "QPushButton:hover { background: %3; }"
                     "QPushButton:disabled { background: rgba(%5, %6, %7, 0.35); color: %8; }")
          .arg(FONT(), look.brand, look.button_hover, look.button_ink)
          .arg(faded.red())
          .arg(faded.green())
          .arg(faded.blue())
          .arg(resting_ink));
  // Without HTTP support the button stays off for good: _on_auth_err restores it to HAS_HTTP
  // rather than to true.
  if (!HAS_HTTP) {
    _auth_btn->setEnabled(false);
    _auth_btn->setText(QStringLiteral("Install the HTTP library (libcurl) to authorize"));
  }
  connect(_auth_btn, &QPushButton::clicked, this, [this] { _start_auth(); });
  lay->addWidget(_auth_btn);

  _status_lbl = new QLabel();
  _status_lbl->setTextFormat(Qt::PlainText);  // what the service said, never markup
  _status_lbl->setWordWrap(true);
  _status_lbl->setStyleSheet(_label_css(GRAY, 11));
  lay->addWidget(_status_lbl);
  lay->addStretch(1);

  _save_note = _make_save_note();
  lay->addWidget(_save_note);
  // The row is kept in _buttons because _finish_when_kept later looks up its Save button and
  // _offer_forget adds to it.
  _buttons = _make_save_cancel_row([this] { _save(); }, [this] { reject(); }, has_token, [this] { _forget(); });
  lay->addLayout(_buttons);
}

// Needs the note and the button row from _build_form. The follow-up is moved into the helper, so
// the caller's work after saving belongs in then, not after this call.
void AppSignInDialog::_finish_when_kept(std::function<void()> then) {
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), std::move(then));
}

// Uses the same _forget() that _build_form hands to the row, for a button that joins the row
// later.
void AppSignInDialog::_offer_forget() { _add_forget_button(_buttons, [this] { _forget(); }); }

void AppSignInDialog::_ask_for_fields(const QString& text, const QList<QLineEdit*>& fields) {
  _set_status(text, RED);
  // Has to come after _set_status, which empties this list; in the other order the message would
  // no longer clear when the user types.
  _status_asks_for = fields;
}

void AppSignInDialog::_set_status(const QString& text, const QString& color) {
  // A new message replaces the old one's claim on its fields, so typing there does not wipe out an
  // unrelated status.
  _status_asks_for.clear();
  _status_lbl->setText(text);
  // The body stays dark glass in both themes, where the light theme's GRAY is black and the red
  // of a failure reads just under 4.5:1: colours moved as far as the glass needs.
  _status_lbl->setStyleSheet(_label_css(_on_glass(color), 11));
  _fit_dialog_of(_status_lbl);  // a long answer wraps into more lines
}

void AppSignInDialog::_sign_in_started() {
  // Prevents a second click from starting another sign-in while one is out. Of the methods here
  // only _on_auth_err enables the button again.
  _auth_btn->setEnabled(false);
  _set_status(QStringLiteral("Starting\u2026"), _progress_color());
}

void AppSignInDialog::_on_status(const QString& text) { _set_status(text, _progress_color()); }

void AppSignInDialog::_on_auth_err(const QString& text) {
  _set_status(text, RED);
  _auth_btn->setEnabled(HAS_HTTP);
}

}  // namespace ostrel
