#pragma once
// The form both "bring your own app" sign-ins share (Discord, Spotify): a link to create the
// app, the redirect hint, the setup guide, the client id and secret fields, the Authorize
// button, the status line and the Save/Cancel/Forget footer, all inside `_content` so a
// settings page can lift it. The service supplies its texts, links and brand colours; the
// subclass fills the fields, runs its own sign-in worker and stores what it got.
#include "ui/frameless_dialog.h"

#include <QSettings>
#include <QThread>

#include <QList>

#include <functional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ostrel {

class SecretSaves;

struct AppSignInLook {
  QString need;          // the line before the "create an app" link
  QString create;        // that link's text
  QString create_url;    // where it leads
  QString hint;          // the redirect to register, under it
  QString guide_fragment;  // the maker's setup guide: "/connect#<fragment>"
  QString authorize;     // the Authorize button's text
  QString brand;         // links' colour and the button's background
  QString link_hover;    // the create link's colour under the pointer
  QString button_hover;  // the button's background under the pointer
  QString button_ink = QStringLiteral("white");  // the button's text: it reads at 4.5:1 on both fills
};

class AppSignInDialog : public FramelessDialog {
  Q_OBJECT
 public:
  virtual void _start_auth() = 0;
  virtual void _save() = 0;
  virtual void _forget() = 0;
  void _on_status(const QString& text);
  void _on_auth_err(const QString& text);

  QSettings* _s;
  QLineEdit* _id_edit = nullptr;
  QLineEdit* _secret_edit = nullptr;
  QPushButton* _auth_btn = nullptr;
  QLabel* _status_lbl = nullptr;
  // What the keyring did not take (Save, Forget, a sign-in's tokens), above the footer.
  QLabel* _save_note = nullptr;

 protected:
  AppSignInDialog(const QString& title, QSettings* settings, QWidget* parent);

  // Builds the form. `below_secret` (may be null) goes between the secret field and the
  // Authorize button; Forget is offered only with `has_token`, or once _offer_forget is called
  // (the stored token is read from the keyring after the form is built).
  void _build_form(const AppSignInLook& look, bool has_token, QWidget* below_secret = nullptr);
  void _offer_forget();
  void _set_status(const QString& text, const QString& color);
  // A status that asks for fields ("Enter Client ID first"): it goes once one of `fields`
  // changes, since by then it may no longer be true.
  void _ask_for_fields(const QString& text, const QList<QLineEdit*>& fields);
  // Runs one sign-in: Authorize waits and the status says "Starting…" until the worker
  // reports through the dialog's handlers (queued, on this thread); the worker deletes itself
  // when its thread ends.
  template <class Worker, class Dialog>
  void _start_worker(Dialog* self, Worker* w) {
    _sign_in_started();
    connect(w, &Worker::status, self, &Dialog::_on_status, Qt::QueuedConnection);
    connect(w, &Worker::finished_ok, self, &Dialog::_on_auth_ok, Qt::QueuedConnection);
    connect(w, &Worker::finished_err, self, &Dialog::_on_auth_err, Qt::QueuedConnection);
    connect(w, &QThread::finished, w, &QObject::deleteLater);
    w->start();
  }
  void _sign_in_started();
  QHBoxLayout* _buttons = nullptr;
  QList<QLineEdit*> _status_asks_for;
  // The form's writes to the keyring: Save and Forget close the form only once it has them.
  SecretSaves* _saves = nullptr;
  // Closes the form (`then`) once the keyring has taken every value queued on `_saves`; else
  // the form stays as it is and the note says what was not taken and why.
  void _finish_when_kept(std::function<void()> then);
  // The style of the form's plain labels, in `color` at `pt` points.
  static QString _label_css(const QString& color, int pt);
};

}  // namespace ostrel
