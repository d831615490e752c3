/*
 * Shows one form for five printer types and keeps its fields, the settings store and the keyring
 * in step. Changing the type stores the fields being left and loads those of the new one; plain
 * values whose secret the keyring has not taken yet wait in _held, where setting() looks first.
 * Sign-in, token detection, the printer list and the connection test go through _request(), which
 * runs one job at a time off the window's thread. Save and Forget wait for the keyring before they
 * touch the settings, then reset the cached client and close the dialog.
 */
#include "ui/legible.h"
#include "integrations/printers/printer_login_dialog.h"

#include "core/json.h"
#include "core/log.h"
#include "core/secret_keeper.h"
#include "core/secret_saves.h"
#include "core/secrets.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_api.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "integrations/printers/flashforge_client.h"
#include "integrations/printers/moonraker_client.h"
#include "integrations/printers/octoprint_client.h"
#include "integrations/printers/printer_client_cache.h"
#include "ui/animated_combo_box.h"
#include "ui/palette.h"
#include "ui/save_note.h"
#include "ui/style_builders.h"
#include "ui/widget_helpers.h"
#include "ui/standard_dialogs.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ostrel {

// The order is that of the entries in _type_combo: an index into one is used as an index into the
// other, so a new type goes to the same place in both.
const QStringList PrinterLoginDialog::_TYPE_KEYS = {QStringLiteral("octoprint"), QStringLiteral("moonraker"),
                                                    QStringLiteral("bambu"), QStringLiteral("bambu_cloud"),
                                                    QStringLiteral("flashforge")};

// Gives -1 for an unknown or empty type; the constructor turns that into the first entry.
int PrinterLoginDialog::_IDX_MAP(const QString& type) { return _TYPE_KEYS.indexOf(type); }

namespace {
const QString kCloud = QStringLiteral("bambu_cloud");

// The two-value arg() fills %1 and %2, the margin then takes the lowest marker left, %3, and the
// last call fills %4 and %5. The calls must keep this order.
QString small_btn_style(int margin) {
  return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 6px; "
                        "padding: 0 %3px; font-size: 10pt; }"
                        "QPushButton:hover { color: %4; }"
                        // While the request it started is out (as the test button shows it).
                        "QPushButton:disabled { color: %5; }")
      .arg(CARD2, WHITE)
      .arg(margin)
      .arg(ACCENT_TEXT, _disabled_ink(CARD2));
}
QPushButton* small_btn(const QString& text, int margin, QWidget* parent, bool bold = false) {
  auto* b = new QPushButton(text, parent);
  b->setFixedHeight(30);
  b->setCursor(Qt::PointingHandCursor);
  // Push buttons in a dialog are auto-default unless told otherwise; Enter in a text field could
  // then click this one.
  b->setAutoDefault(false);
  b->setStyleSheet(small_btn_style(margin) + (bold ? QStringLiteral("QPushButton { font-weight: bold; }") : QString()));
  return b;
}
QLabel* field_label(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setStyleSheet(QStringLiteral("color: %1; font-size: 11pt; font-family: '%2';").arg(GRAY, FONT()));
  return l;
}
// A row container: the label above, then the given widgets side by side.
QWidget* labelled_row(const QString& label, const QList<QWidget*>& widgets, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* v = new QVBoxLayout(row);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(3);
  v->addWidget(field_label(label, row));
  auto* h = new QHBoxLayout;
  h->setSpacing(6);
  for (QWidget* w : widgets) {
    // The fields arrive without a parent and h is not yet part of the row's layout, so the row
    // takes ownership of them here.
    w->setParent(row);
    // Buttons keep their own width and the other widgets share what is left.
    h->addWidget(w, qobject_cast<QPushButton*>(w) ? 0 : 1);
  }
  v->addLayout(h);
  return row;
}
QLineEdit* secret_edit() {
  auto* e = new QLineEdit;
  e->setEchoMode(QLineEdit::Password);
  return e;
}
// How the form names each secret when the keyring does not take it.
QString secret_name(const QString& key) {
  if (key == QLatin1String("printer_octoprint_api_key")) return QStringLiteral("the OctoPrint API key");
  if (key == QLatin1String("printer_bambu_access_code")) return QStringLiteral("the Bambu Lab access code");
  // Any other key gets this name, so a further secret needs its own line above.
  return QStringLiteral("the Bambu Lab cloud token");
}
}  // namespace

// Held values win over the settings store. A host typed for one type, left while the keyring is
// still busy, is therefore shown again on the way back although the store does not have it yet.
QString PrinterLoginDialog::setting(const QString& key, const QString& def) const {
  // A value held for the keyring's answer is what the form shows for its type.
  for (const Held& h : _held)
    for (const auto& [k, v] : h.values)
      if (k == key) return v;
  return _settings->value(key, def).toString();
}

// The rows of every type are built once and kept; _apply_visibility() later shows those the chosen
// type needs. The signals are connected around the first load in a set order, and the stored
// secrets are asked for last, since their answer comes later.
PrinterLoginDialog::PrinterLoginDialog(QSettings* settings, QWidget* parent)
    : FramelessDialog(QStringLiteral("3D Printer"), parent), _bambu_port(BambuClient::MQTT_PORT), _settings(settings) {
  setFixedSize(460, 580);
  set_grow_to_contents(true);
  setStyleSheet(styleSheet() + _popup_style());
  auto* lay = new QVBoxLayout(_content);
  lay->setContentsMargins(24, 10, 24, 16);
  lay->setSpacing(6);

  auto* note = new QLabel(QStringLiteral("Connect to your 3D printer to monitor print progress and temperatures."), _content);
  note->setWordWrap(true);
  note->setStyleSheet(QStringLiteral("color: %1; font-size: 10pt; font-family: '%2';").arg(GRAY, FONT()));
  lay->addWidget(note);

  _type_combo = new AnimatedComboBox;
  _type_combo->addItems({QStringLiteral("OctoPrint"), QStringLiteral("Moonraker (Klipper)"), QStringLiteral("Bambu Lab (LAN)"),
                         QStringLiteral("Bambu Lab (Cloud)"), QStringLiteral("FlashForge")});
  lay->addWidget(labelled_row(QStringLiteral("Printer Type"), {_type_combo}, _content));

  _host_edit = new QLineEdit;
  _host_row = labelled_row(QStringLiteral("Host / IP"), {_host_edit}, _content);
  lay->addWidget(_host_row);
  _api_key_edit = secret_edit();
  _api_key_row = labelled_row(QStringLiteral("API Key"), {_api_key_edit}, _content);
  lay->addWidget(_api_key_row);
  _access_code_edit = secret_edit();
  _access_code_row = labelled_row(QStringLiteral("Access Code"), {_access_code_edit}, _content);
  lay->addWidget(_access_code_row);
  _serial_edit = new QLineEdit;
  _serial_edit->setPlaceholderText(QStringLiteral("Printer serial number"));
  _serial_row = labelled_row(QStringLiteral("Serial Number"), {_serial_edit}, _content);
  lay->addWidget(_serial_row);
  // Bambu Lab printers present a certificate from their maker's own authority, which no
  // system trust store holds: the user names that authority's file here.
  _ca_file_edit = new QLineEdit;
  _ca_file_edit->setPlaceholderText(QStringLiteral("Printer CA file (.pem)"));
  _ca_browse_btn = small_btn(QStringLiteral("Browse"), 10, nullptr);
  _ca_file_row = labelled_row(QStringLiteral("CA Certificate"), {_ca_file_edit, _ca_browse_btn}, _content);
  lay->addWidget(_ca_file_row);

  _auth_combo = new AnimatedComboBox;
  // Index 0 is the email code and 1 the token; loading, storing and _apply_visibility() compare
  // these numbers directly.
  _auth_combo->addItems({QStringLiteral("Email Verification Code"), QStringLiteral("Access Token")});
  _auth_row = labelled_row(QStringLiteral("Auth Method"), {_auth_combo}, _content);
  lay->addWidget(_auth_row);

  _token_edit = secret_edit();
  _detect_btn = small_btn(QStringLiteral("Auto-detect from Bambu Studio"), 12, nullptr);
  // Built by hand because the button goes below the field here, where labelled_row() would put it
  // beside.
  auto* token_row = new QWidget(_content);
  {
    auto* v = new QVBoxLayout(token_row);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(3);
    v->addWidget(field_label(QStringLiteral("Access Token"), token_row));
    _token_edit->setParent(token_row);
    _detect_btn->setParent(token_row);
    v->addWidget(_token_edit);
    v->addWidget(_detect_btn, 0, Qt::AlignLeft);
  }
  _token_row = token_row;
  lay->addWidget(_token_row);

  _email_edit = new QLineEdit;
  _email_edit->setPlaceholderText(QStringLiteral("e.g. you@example.com"));
  _send_code_btn = small_btn(QStringLiteral("Send Code"), 10, nullptr);
  _email_row = labelled_row(QStringLiteral("Bambu Account Email"), {_email_edit, _send_code_btn}, _content);
  lay->addWidget(_email_row);
  _code_edit = new QLineEdit;
  _code_edit->setMaxLength(6);
  _code_edit->setPlaceholderText(QStringLiteral("6-digit code from email"));
  _verify_btn = small_btn(QStringLiteral("Verify"), 14, nullptr, true);
  _code_row = labelled_row(QStringLiteral("Verification Code"), {_code_edit, _verify_btn}, _content);
  lay->addWidget(_code_row);

  _printer_combo = new QComboBox;
  // Editable, so a serial can be typed without fetching the list; _selected_cloud_serial() sorts
  // out which of the two it got.
  _printer_combo->setEditable(true);
  _printer_combo->lineEdit()->setPlaceholderText(QStringLiteral("Serial or click Fetch Printers"));
  _fetch_btn = small_btn(QStringLiteral("Fetch Printers"), 10, nullptr);
  _printer_row = labelled_row(QStringLiteral("Printer"), {_printer_combo, _fetch_btn}, _content);
  lay->addWidget(_printer_row);

  _region_combo = new AnimatedComboBox;
  // Index 0 is "global" and 1 is "china" in the settings; _selected_region() and
  // _load_type_fields() rely on this order.
  _region_combo->addItems({QStringLiteral("Global"), QStringLiteral("China")});
  _region_row = labelled_row(QStringLiteral("Region"), {_region_combo}, _content);
  lay->addWidget(_region_row);

  auto* test_row = new QHBoxLayout;
  _test_btn = new QPushButton(QStringLiteral("Test Connection"), _content);
  _test_btn->setFixedHeight(36);
  _test_btn->setCursor(Qt::PointingHandCursor);
  _test_btn->setAutoDefault(false);
  _test_btn->setStyleSheet(_test_button_qss());
  test_row->addWidget(_test_btn);
  _status = new QLabel(_content);
  _status->setTextFormat(Qt::PlainText);  // what the printer said, never markup
  _status->setWordWrap(true);
  _status->setStyleSheet(QStringLiteral("font-size: 11pt;"));
  test_row->addWidget(_status, 1);
  lay->addLayout(test_row);
  lay->addStretch();
  // Must exist before _load_type_fields() runs below, which asks it for secrets the keyring has
  // not taken.
  _saves = new SecretSaves(this);
  _save_note = _make_save_note();
  lay->addWidget(_save_note);

  // True when at least one type has a stored connection, not just the configured one. The cloud
  // type has no host, so its serial stands for it.
  bool any_stored = !setting(QStringLiteral("printer_bambu_cloud_serial")).isEmpty();
  for (const char* t : {"octoprint", "moonraker", "bambu", "flashforge"})
    any_stored = any_stored || !setting(_printer_host_key(QString::fromLatin1(t))).isEmpty();
  _buttons = _make_save_cancel_row([this] { _save(); }, [this] { reject(); }, any_stored, [this] { _forget(); });
  lay->addLayout(_buttons);

  // Turns a member function into a slot that runs inside run_contained(). `what` is kept as a bare
  // pointer until the click, so it has to be a string literal or something else that outlives the
  // dialog.
  auto guarded = [this](void (PrinterLoginDialog::*fn)(), const char* what) {
    return [this, fn, what] { run_contained([this, fn] { (this->*fn)(); }, QString::fromLatin1(what)); };
  };
  connect(_send_code_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_send_code, "printer send code"));
  connect(_verify_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_verify_code, "printer verify"));
  connect(_detect_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_auto_detect, "printer detect token"));
  connect(_ca_browse_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_browse_ca_file, "printer CA file"));
  connect(_fetch_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_fetch_printers, "printer fetch"));
  connect(_test_btn, &QPushButton::clicked, this, guarded(&PrinterLoginDialog::_test_connection, "printer test"));
  // This also fires when _load_type_fields() changes the index. That does no harm, as
  // _apply_visibility() reads only the two combo boxes and stores nothing.
  connect(_auth_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int) {
    run_contained([this] { _apply_visibility(); }, QStringLiteral("printer auth method"));
  });

  _current_type = setting(QStringLiteral("printer_type"));
  if (_current_type.isEmpty()) _current_type = QStringLiteral("octoprint");
  _loading = true;
  // An unknown stored type gives -1, which max() turns into row 0; _current_type is then set to
  // "octoprint" below so that the two agree.
  _type_combo->setCurrentIndex(std::max(0, _IDX_MAP(_current_type)));
  _loading = false;
  if (_IDX_MAP(_current_type) < 0) _current_type = _TYPE_KEYS.first();
  // Connected only after the opening selection is made, so that choosing it does not count as
  // leaving a type and store fields that were never loaded.
  connect(_type_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this](int i) {
    run_contained([this, i] { _on_type_changed(i); }, QStringLiteral("printer type change"));
  });
  _load_type_fields(_current_type);
  _apply_visibility();
  for (QLineEdit* field : _connection_fields() + QList<QLineEdit*>{_email_edit, _code_edit})
    connect(field, &QLineEdit::textEdited, this, [this, field] {
      // textEdited comes from the user's typing and not from setText(), so values filled in by the
      // code leave the status alone. A status that does not speak of this field stays as well.
      if (!_status_about.contains(field)) return;
      _drop_request();  // a test still out answers for values no longer there
      show_status(QString(), GRAY);
    });
  const QStringList secret_keys = {QStringLiteral("printer_octoprint_api_key"), QStringLiteral("printer_bambu_access_code"),
                                   QStringLiteral("printer_bambu_cloud_token")};
  // Until the answer comes _stored_secrets is empty and the hints show the loading text. The type
  // is read when the answer arrives, so a type chosen in the meantime gets its own hint.
  _get_secrets_later(this, secret_keys, [this](const SecretValues& values) {
    _stored_secrets = values;
    _apply_secret_hints(_current_type);
  });
}

// A worker still running holds a copy of this flag and no pointer to the dialog, so raising it is
// enough to let it end early.
PrinterLoginDialog::~PrinterLoginDialog() { _request_cancel.raise(); }

// A stored secret appears only as a masked placeholder, never as the field's text. An empty field
// can therefore mean "use what is stored", which the store, fetch and test code count on. Fields
// that do not belong to `type` lose their hint.
void PrinterLoginDialog::_apply_secret_hints(const QString& type) {
  auto hint = [this](const QString& key) {
    return _stored_secrets ? _masked_hint(_stored_secrets->value(key)) : QString::fromUtf8(KEYRING_LOADING);
  };
  _api_key_edit->setPlaceholderText(type == QLatin1String("octoprint") ? hint(QStringLiteral("printer_octoprint_api_key"))
                                                                      : QString());
  _access_code_edit->setPlaceholderText(type == QLatin1String("bambu") ? hint(QStringLiteral("printer_bambu_access_code"))
                                                                       : QString());
  _token_edit->setPlaceholderText(type == kCloud ? hint(QStringLiteral("printer_bambu_cloud_token")) : QString());
}

void PrinterLoginDialog::show_status(const QString& text, bool ok) { show_status(text, ok ? GREEN : RED); }

// Fields of all types are in the list, hidden ones too; those cannot be typed in, so they do no
// harm. The printer combo box takes part through its inner line edit, which is what emits
// textEdited.
QList<QLineEdit*> PrinterLoginDialog::_connection_fields() const {
  return {_host_edit, _api_key_edit, _access_code_edit, _serial_edit, _ca_file_edit, _token_edit,
          _printer_combo->lineEdit()};
}

void PrinterLoginDialog::show_status(const QString& text, const QString& color) {
  // Each new text starts out tied to no field. A caller that wants an edit to clear it sets
  // _status_about after this call, since setting it before would be undone here.
  _status_about.clear();
  _status->setText(text);
  // The red of a failure reads just under 4.5:1 on the glass at its lightest: moved as far as it needs.
  _status->setStyleSheet(QStringLiteral("font-size: 11pt; color: %1;").arg(_on_glass(color)));
}

// Fills the form for `type` and empties the fields it does not use, so nothing typed for one type
// shows up under another. Plain values come through setting() and so include held ones; secret
// fields stay empty unless a typed value is still waiting for the keyring.
void PrinterLoginDialog::_load_type_fields(const QString& type) {
  _loading = true;
  _host_edit->setText(type == kCloud ? QString() : setting(_printer_host_key(type)));
  _api_key_edit->clear();
  _access_code_edit->clear();
  _serial_edit->setText(type == QLatin1String("bambu") ? setting(QStringLiteral("printer_bambu_serial")) : QString());
  _ca_file_edit->setText(type == QLatin1String("bambu") ? setting(QStringLiteral("printer_bambu_ca_file")) : QString());
  _auth_combo->setCurrentIndex(setting(QStringLiteral("printer_bambu_cloud_auth")) == QLatin1String("token") ? 1 : 0);
  _token_edit->clear();
  // What was typed for this type and the keyring has not taken is shown again, not lost.
  if (type == QLatin1String("octoprint"))
    _api_key_edit->setText(_saves->untaken(QStringLiteral("printer_octoprint_api_key")).value_or(QString()));
  if (type == QLatin1String("bambu"))
    _access_code_edit->setText(_saves->untaken(QStringLiteral("printer_bambu_access_code")).value_or(QString()));
  if (type == kCloud) _token_edit->setText(_saves->untaken(QStringLiteral("printer_bambu_cloud_token")).value_or(QString()));
  _apply_secret_hints(type);
  _email_edit->setText(type == kCloud ? setting(QStringLiteral("printer_bambu_cloud_email")) : QString());
  _printer_combo->clear();
  // After clear() there is no current entry, so this text alone is what _selected_cloud_serial()
  // returns until a list is fetched.
  _printer_combo->setEditText(type == kCloud ? setting(QStringLiteral("printer_bambu_cloud_serial")) : QString());
  // An absent region counts as global; a stored value other than "global" selects China.
  _region_combo->setCurrentIndex(
      setting(QStringLiteral("printer_bambu_cloud_region"), QStringLiteral("global")) == QLatin1String("global") ? 0 : 1);
  _status->clear();
  _loading = false;
}

// Typing into an editable combo box does not move its current index, so the index alone is not
// enough. With the entry "Desk  (S1)" picked the result is its data, "S1"; if the text is then
// changed to "S2", it no longer equals the entry and "S2" is returned. An entry without data also
// falls through to the text.
QString PrinterLoginDialog::_selected_cloud_serial() const {
  const int i = _printer_combo->currentIndex();
  if (i >= 0) {
    const QVariant data = _printer_combo->itemData(i);
    // An entry from Fetch Printers, unless the text was edited away from it since.
    if (data.isValid() && !data.toString().isEmpty() && _printer_combo->currentText() == _printer_combo->itemText(i))
      return data.toString();
  }
  return _printer_combo->currentText().trimmed();
}

QString PrinterLoginDialog::_selected_region() const {
  return _region_combo->currentIndex() == 1 ? QStringLiteral("china") : QStringLiteral("global");
}

// Gives the settings keys and trimmed values of one type as the fields show them now. Secrets are
// left out, as they go to the keyring, and so is the printer type, which only _save() adds:
// leaving a type in the form must not change the configured one.
QList<QPair<QString, QString>> PrinterLoginDialog::_type_field_values(const QString& type) const {
  if (type == kCloud) {
    return {{QStringLiteral("printer_bambu_cloud_auth"),
             _auth_combo->currentIndex() == 1 ? QStringLiteral("token") : QStringLiteral("email")},
            {QStringLiteral("printer_bambu_cloud_email"), _email_edit->text().trimmed()},
            {QStringLiteral("printer_bambu_cloud_serial"), _selected_cloud_serial()},
            {QStringLiteral("printer_bambu_cloud_region"), _selected_region()}};
  }
  QList<QPair<QString, QString>> values{{_printer_host_key(type), _host_edit->text().trimmed()}};
  if (type == QLatin1String("bambu")) {
    values.append({QStringLiteral("printer_bambu_serial"), _serial_edit->text().trimmed()});
    values.append({QStringLiteral("printer_bambu_ca_file"), _ca_file_edit->text().trimmed()});
  }
  return values;
}

// Hands the typed secret to the keyring queue and returns the key the caller has to wait for. An
// empty result means there is nothing to wait for: the type has no secret, or its field is empty.
QString PrinterLoginDialog::_queue_type_secret(const QString& type) {
  QString value;
  if (type == kCloud) value = _token_edit->text().trimmed();
  else if (type == QLatin1String("octoprint")) value = _api_key_edit->text().trimmed();
  else if (type == QLatin1String("bambu")) value = _access_code_edit->text().trimmed();
  const QString key = _printer_secret_key(type);
  if (key.isEmpty()) return QString();
  // Called for an empty value too, because that is what drops an earlier value the keyring did not
  // take.
  _store_secret(key, value);
  return value.isEmpty() ? QString() : key;
}

void PrinterLoginDialog::_write_settings(const QList<QPair<QString, QString>>& values) {
  // Only what differs: a value read back as it was stored (an absent key reads as empty) is
  // left alone, so a form that changed nothing leaves the file as it was.
  for (const auto& [key, value] : values)
    if (_settings->value(key).toString() != value) _settings->setValue(key, value);
}

// Runs when the user leaves a type. With no secret typed the settings are written at once;
// otherwise they wait in _held for the keyring's answer.
void PrinterLoginDialog::_store_type_fields(const QString& type) {
  const QList<QPair<QString, QString>> values = _type_field_values(type);
  const QString secret = _queue_type_secret(type);
  // Whatever an earlier visit left held is older than the fields just read, so it goes on both
  // paths.
  _held.remove(type);
  if (secret.isEmpty()) {
    _write_settings(values);
    return;
  }
  // The type's settings follow its secret: written once the keyring has taken it, and until
  // then (or when it refuses) held here and shown again with the type, for Save to write with
  // the rest.
  const quint64 serial = ++_held_serial;
  // The entry goes in before the callback is registered, which looks it up. The serial tells
  // visits apart: if a type is left as 1 and again as 2 before the keyring answers, the callback
  // of 1 finds serial 2 and returns, and only that of 2 writes the settings.
  _held.insert(type, Held{serial, values, secret});
  _saves->when_answered([this, type, serial, secret](const QList<SecretFailure>& failures) {
    const auto it = _held.find(type);
    if (it == _held.end() || it->serial != serial) return;  // stored again since, or saved
    const bool refused =
        std::any_of(failures.begin(), failures.end(), [&](const SecretFailure& f) { return f.key == secret; });
    // Only a failure of this type's own secret holds it back. The entry then stays in _held, so
    // the form still shows the values and _save() tries the secret again.
    if (refused) {
      _set_save_note(_save_note, _secret_failure_text(failures));
      return;
    }
    // Copied out first, because erase() destroys the entry that `it` points to.
    const QList<QPair<QString, QString>> kept = it->values;
    _held.erase(it);
    _write_settings(kept);
  });
}

void PrinterLoginDialog::_store_secret(const QString& key, const QString& value) {
  // An empty field keeps what is stored, and drops what an earlier try could not store.
  if (value.isEmpty()) {
    _saves->drop(key);
    return;
  }
  _saves->store(key, value, secret_name(key));
  // Lets the masked hint follow the new secret without another keyring read. While the first read
  // is still out there is no map to update.
  if (_stored_secrets) _stored_secrets->insert(key, value);
}

void PrinterLoginDialog::_on_type_changed(int index) {
  // A cleared selection arrives as -1 and has no type to load.
  if (_loading || index < 0 || index >= _TYPE_KEYS.size()) return;
  // An answer about the type being left would land on the next one's fields.
  _drop_request();
  // The combo box already shows the new type here, while the fields still hold the old one's
  // values. _current_type is the only record of whose they are, so it must be stored under before
  // it is replaced and the fields are reloaded.
  _store_type_fields(_current_type);
  _current_type = _TYPE_KEYS.at(index);
  _load_type_fields(_current_type);
  _apply_visibility();
}

// Derives the visible rows from the type and the auth method alone, so it can be called again at
// any time. An index outside the list falls back to the first type.
void PrinterLoginDialog::_apply_visibility() {
  const QString type = _TYPE_KEYS.value(_type_combo->currentIndex(), _TYPE_KEYS.first());
  const bool cloud = type == kCloud;
  _host_row->setVisible(!cloud);
  _api_key_row->setVisible(type == QLatin1String("octoprint"));
  _access_code_row->setVisible(type == QLatin1String("bambu"));
  _serial_row->setVisible(type == QLatin1String("bambu"));
  _ca_file_row->setVisible(type == QLatin1String("bambu"));
  _auth_row->setVisible(cloud);
  _printer_row->setVisible(cloud);
  _region_row->setVisible(cloud);
  const bool by_token = _auth_combo->currentIndex() == 1;
  // Hiding a row does not empty its field. With the email method the token field is out of sight
  // but still carries the token from _verify_code() to the printer list, the test and Save.
  _token_row->setVisible(cloud && by_token);
  _email_row->setVisible(cloud && !by_token);
  _code_row->setVisible(cloud && !by_token);
  QString placeholder = QStringLiteral("e.g. 192.168.1.100");
  if (type == QLatin1String("moonraker")) placeholder += QStringLiteral(":7125");
  if (type == QLatin1String("flashforge")) placeholder += QStringLiteral(" (port 8899)");
  _host_edit->setPlaceholderText(placeholder);
}

// Runs `work` off the window's thread and then hands its result to `deliver`, which may use the
// widgets. `work` must bring copies of the values it needs, since the form can change or close
// while it runs. Starting a request gives up the one before it, whichever button that came from.
template <class T>
void PrinterLoginDialog::_request(QPushButton* button, const QString& busy_text, std::function<T()> work,
                                  std::function<void(T)> deliver) {
  _drop_request();
  // _drop_request() has just raised the old flag. The new request needs a fresh one, or it would
  // start out cancelled.
  _request_cancel = CancelFlag();
  // The worker gets its own copy: the member is replaced by the next request, and a worker reading
  // it then would miss its own cancellation.
  const CancelFlag cancel = _request_cancel;
  _busy_button = button;
  if (button) button->setEnabled(false);
  // A grey that reads on the glass in both themes (the theme's own grey is black in the light
  // one, where the glass stays dark).
  show_status(busy_text, _on_glass(S5_GREY));
  run_off_gui_latest<T>(
      this, &_request_gen,
      [cancel, work = std::move(work)]() -> T {
        // Giving the request up (closing, another request, another type) ends the keyring
        // read, the web request or the printer's connection early.
        CancelScope scope(cancel);
        return work();
      },
      [this, deliver = std::move(deliver)](T result) {
        // The button is released before `deliver` runs, so a request started from there would keep
        // its own busy button instead of having it cleared afterwards.
        if (_busy_button) _busy_button->setEnabled(true);
        _busy_button = nullptr;
        deliver(std::move(result));
      });
}

// Two steps are needed: the flag makes the running work end early, and drop_all() discards a
// result that is already on its way. As that result is never delivered, its button has to be
// enabled again here. With no request out this changes nothing visible.
void PrinterLoginDialog::_drop_request() {
  _request_cancel.raise();
  _request_gen.drop_all();
  if (_busy_button) _busy_button->setEnabled(true);
  _busy_button = nullptr;
}

// Both accept() and reject() come through here, so a request still out is given up however the
// dialog is closed.
void PrinterLoginDialog::done(int result) {
  _drop_request();
  FramelessDialog::done(result);
}

void PrinterLoginDialog::_send_code() {
  const QString email = _email_edit->text().trimmed();
  if (email.isEmpty()) {
    // Without this, the answer of an earlier request could replace the message shown next.
    _drop_request();
    show_status(QStringLiteral("Enter your email first"), false);
    // Set after show_status(), which empties the list; typing an email now clears the message.
    _status_about = {_email_edit};
    return;
  }
  const QString region = _selected_region();
  _request<HttpResponse>(
      _send_code_btn, QStringLiteral("Sending code\u2026"),
      [email, region] { return _bambu_cloud_send_code(email, region); },
      [this](HttpResponse r) {
        // Status 0 with an error means no HTTP reply came, so the error text itself is shown. Any
        // reply other than 200 is reported by number, for example 429 as "Failed to send code
        // (HTTP 429)".
        if (r.status == 0 && !r.error.isEmpty()) show_status(r.error, false);
        else if (r.status == 200) show_status(QStringLiteral("Code sent! Check your email"), true);
        else show_status(QStringLiteral("Failed to send code (HTTP %1)").arg(r.status), false);
      });
}

namespace {
// Carries the outcome of a sign-in from the worker to the window. The token is filled in only for
// status 200, and `error` only when no status came.
struct SignIn {
  QString error;  // the request's own failure
  int status = 0;
  QString token;
};
}  // namespace

// Trades the emailed code for an access token. The worker reduces the reply to a SignIn, and the
// delivery tells apart a failed request, a refused code and a reply without a token.
void PrinterLoginDialog::_verify_code() {
  const QString email = _email_edit->text().trimmed();
  const QString code = _code_edit->text().trimmed();
  if (email.isEmpty() || code.isEmpty()) {
    _drop_request();
    show_status(QStringLiteral("Enter email and code"), false);
    _status_about = {_email_edit, _code_edit};
    return;
  }
  const QString region = _selected_region();
  _request<SignIn>(
      _verify_btn, QStringLiteral("Logging in\u2026"),
      [email, code, region] {
        const HttpResponse r = _bambu_cloud_login(email, code, region);
        SignIn out;
        out.status = r.status;
        if (r.status == 0 && !r.error.isEmpty()) out.error = r.error;
        else if (r.status == 200) out.token = json_string(json_parse(r.body.toStdString()), "accessToken");
        return out;
      },
      [this](SignIn r) {
        if (!r.error.isEmpty()) {
          show_status(r.error, false);
          return;
        }
        if (r.status != 200) {
          show_status(QStringLiteral("Login failed — check code"), false);
          return;
        }
        if (r.token.isEmpty()) {
          show_status(QStringLiteral("No token in response"), false);
          return;
        }
        // The token goes to the keyring right away, not with Save. The serial and the other cloud
        // settings still wait for Save or a change of type.
        _store_secret(QStringLiteral("printer_bambu_cloud_token"), r.token);
        // setText() does not count as an edit, so it neither clears the status nor gives up a
        // request.
        _token_edit->setText(r.token);
        show_status(QStringLiteral("Logged in! Now fetch printers below"), true);
        // The token stays in its field either way; what the keyring did not take is told.
        _saves->when_answered([this](const QList<SecretFailure>& failures) {
          _set_save_note(_save_note, _secret_failure_text(failures));
        });
      });
}

void PrinterLoginDialog::_auto_detect() {
  // Bambu Studio's files may lie on a slow or network disk.
  _request<QString>(
      _detect_btn, QStringLiteral("Looking in Bambu Studio\u2026"), [] { return _bambu_cloud_detect_token(); },
      [this](QString token) {
        if (token.isEmpty()) {
          show_status(QStringLiteral("No token found — make sure Bambu Studio is logged in"), false);
          return;
        }
        // Only the field is filled; unlike after a sign-in, the token reaches the keyring when the
        // form is saved or the type is left.
        _token_edit->setText(token);
        show_status(QStringLiteral("Token found in Bambu Studio!"), true);
      });
}

void PrinterLoginDialog::_browse_ca_file() {
  const QString path = _choose_open_file(this, QStringLiteral("Printer CA Certificate"),
                                        QStringLiteral("Certificates (*.pem *.crt *.cer);;All files (*)"),
                                        _ca_file_edit->text().trimmed());
  // An empty path means the choice was cancelled, and the field keeps what it had.
  if (!path.isEmpty()) _ca_file_edit->setText(QDir::toNativeSeparators(path));
}

namespace {
// An account without a token and one without printers both give an empty list; the flag keeps them
// apart for the message.
struct Fetched {
  bool no_token = false;
  QList<QPair<QString, QString>> devices;  // (serial, name)
};
}  // namespace

void PrinterLoginDialog::_fetch_printers() {
  // The widgets are read here, on the window's thread. The stored token is read in the worker
  // instead, because the keyring may keep it waiting.
  const QString typed = _token_edit->text().trimmed();
  const QString region = _selected_region();
  _request<Fetched>(
      _fetch_btn, QStringLiteral("Fetching printers\u2026"),
      [typed, region] {
        // An empty field means the stored token.
        const QString token = typed.isEmpty() ? _get_secret(QStringLiteral("printer_bambu_cloud_token")) : typed;
        Fetched out;
        if (token.isEmpty()) out.no_token = true;
        else out.devices = _bambu_cloud_fetch_devices(token, region);
        return out;
      },
      [this](Fetched f) {
        if (f.no_token) {
          show_status(QStringLiteral("Login with email code or paste a token first"), false);
          return;
        }
        if (f.devices.isEmpty()) {
          show_status(QStringLiteral("No printers found — check token/account"), false);
          return;
        }
        // Taken before clear(), which empties the edit text as well; adding the first entry would
        // then overwrite it.
        const QString remembered = _printer_combo->currentText();
        _printer_combo->clear();
        for (const auto& d : f.devices)
          _printer_combo->addItem(QStringLiteral("%1  (%2)").arg(d.second, d.first), d.first);
        // Chooses the entry the user had before. If the text was "S2" and the list is "Desk
        // (S1)", "Lab  (S2)", the second entry matches by its data and index 1 is picked. A whole
        // label from an earlier fetch matches by its text. An empty text is contained in any
        // label, so it picks the first entry, as does a text that matches none.
        int pick = 0;
        for (int i = 0; i < _printer_combo->count(); ++i) {
          if (_printer_combo->itemData(i).toString() == remembered || _printer_combo->itemText(i).contains(remembered)) {
            pick = i;
            break;
          }
        }
        _printer_combo->setCurrentIndex(pick);
        show_status(QStringLiteral("Found %1 printer(s)").arg(f.devices.size()), true);
      });
}

namespace {
// Carries the outcome of a connection test to the window. A failure with an empty text is shown as
// "Connection failed".
struct Tested {
  bool no_token = false;  // the cloud without a token
  bool ok = false;
  QString text;  // why not
};
}  // namespace

// Tests what the form shows now, saved or not. The fields are copied here, and the worker builds a
// client for the type, checks it and stops it again; settings and keyring are not written.
void PrinterLoginDialog::_test_connection() {
  const QString type = _TYPE_KEYS.value(_type_combo->currentIndex(), _TYPE_KEYS.first());
  // Stays empty for Moonraker and FlashForge, whose clients below take only a host.
  QString typed;
  if (type == kCloud) typed = _token_edit->text().trimmed();
  else if (type == QLatin1String("octoprint")) typed = _api_key_edit->text().trimmed();
  else if (type == QLatin1String("bambu")) typed = _access_code_edit->text().trimmed();
  const QString secret_key = _printer_secret_key(type);
  const QString host = _host_edit->text().trimmed();
  const QString serial = type == kCloud ? _selected_cloud_serial() : _serial_edit->text().trimmed();
  const QString region = _selected_region();
  const QString ca_file = _ca_file_edit->text().trimmed();
  // A local copy, so that the worker's [=] captures the number and not the dialog.
  const int bambu_port = _bambu_port;
  // The cloud type is addressed by serial and the others by host. Checking this first avoids a
  // keyring read for a test that could not run.
  if (type == kCloud ? serial.isEmpty() : host.isEmpty()) {
    _drop_request();
    show_status(type == kCloud ? QStringLiteral("Login or paste a token first, then select a printer")
                               : QStringLiteral("Enter a host"),
                false);
    _status_about = _connection_fields() + QList<QLineEdit*>{_email_edit, _code_edit};
    return;
  }
  _request<Tested>(
      _test_btn, QStringLiteral("Testing\u2026"),
      [=] {
        // What the field leaves empty is the stored secret. A client of its own: the cached
        // one is not touched.
        const QString secret = typed.isEmpty() && !secret_key.isEmpty() ? _get_secret(secret_key) : typed;
        Tested out;
        std::unique_ptr<PrinterClient> client;
        if (type == kCloud) {
          if (secret.isEmpty()) {
            out.no_token = true;
            return out;
          }
          client = std::make_unique<BambuCloudClient>(serial, region, secret);
        } else if (type == QLatin1String("octoprint")) {
          client = std::make_unique<OctoPrintClient>(host, secret);
        } else if (type == QLatin1String("moonraker")) {
          client = std::make_unique<MoonrakerClient>(host);
        } else if (type == QLatin1String("flashforge")) {
          client = std::make_unique<FlashForgeClient>(host);
        } else {
          // The type comes from _TYPE_KEYS, so only "bambu" is left here. A type added to that
          // list without its own branch would be tested as a Bambu Lab printer on the LAN.
          auto bambu = std::make_unique<BambuClient>(host, secret, serial);
          bambu->ca_file = ca_file;
          bambu->port = bambu_port;
          client = std::move(bambu);
        }
        // An exception becomes the failure text, so that stop() below runs in that case too.
        try {
          const auto r = client->check_connection();
          out.ok = r.first;
          out.text = r.second;
        } catch (const std::exception& e) {
          out.text = QString::fromUtf8(e.what());
        }
        client->stop();
        return out;
      },
      [this](Tested t) {
        if (t.no_token) show_status(QStringLiteral("Login or paste a token first, then select a printer"), false);
        else if (t.ok) show_status(QStringLiteral("Connected!"), true);
        else show_status(t.text.isEmpty() ? QStringLiteral("Connection failed") : t.text, false);
        // Set again because show_status() emptied it. With the result on show, an edit to the
        // email or code clears it too.
        _status_about = _connection_fields() + QList<QLineEdit*>{_email_edit, _code_edit};
      });
  // While it runs, an edit gives it up too.
  _status_about = _connection_fields();
}

// Queues the secrets first and writes the settings in the callback. Say an API key was typed for
// OctoPrint and refused, and Bambu Lab was then chosen: Save queues both secrets, and once both
// are kept it writes OctoPrint's held host, then "bambu" as the printer type with its own fields.
void PrinterLoginDialog::_save() {
  const QString type = _TYPE_KEYS.value(_type_combo->currentIndex(), _TYPE_KEYS.first());
  // Taken at the click and captured by value: an edit made while the keyring is busy does not
  // change what gets written.
  QList<QPair<QString, QString>> values = _type_field_values(type);
  values.prepend({QStringLiteral("printer_type"), type});
  _queue_type_secret(type);
  // The values just read replace the held ones. With the entry gone, a callback still waiting from
  // _store_type_fields() finds nothing and does not write ahead of this Save.
  _held.remove(type);
  // The types left earlier whose secret the keyring did not take: tried again with this Save,
  // and their settings written with it.
  for (const Held& h : std::as_const(_held))
    if (const std::optional<QString> untaken = _saves->untaken(h.secret))
      _saves->store(h.secret, *untaken, secret_name(h.secret));
  // Secrets first: the settings (the printer type among them) are written only once the
  // keyring has every secret typed here, for any type. Until then nothing is written, and a
  // printer that works stays as it is whatever the form does next.
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this, values] {
    for (const Held& h : std::as_const(_held)) _write_settings(h.values);
    _held.clear();
    _write_settings(values);
    // Comes after the writes. Were the reset raised earlier, a client built in between from the
    // old settings would count as newer than the reset and stay cached until the next call with
    // settings.
    _reset_printer_client_later();
    accept();
  });
}

// Forgets only the type shown in the form; what is stored for the others stays. A type without a
// secret queues no removal, and only its settings go.
void PrinterLoginDialog::_forget() {
  const QString type = _TYPE_KEYS.value(_type_combo->currentIndex(), _TYPE_KEYS.first());
  const QString secret = _printer_secret_key(type);
  if (!secret.isEmpty()) _saves->remove(secret, secret_name(secret));
  // The settings go once the keyring has let the secret go: a refusal leaves the type whole.
  _save_when_kept(_saves, _save_note, _save_button_of(_buttons), [this, type] {
    // Otherwise a callback still waiting for the keyring could write the held values back after
    // they were removed.
    _held.remove(type);
    QStringList keys;
    if (type == kCloud) {
      keys << QStringLiteral("printer_bambu_cloud_auth") << QStringLiteral("printer_bambu_cloud_email")
           << QStringLiteral("printer_bambu_cloud_serial") << QStringLiteral("printer_bambu_cloud_region");
    } else {
      keys << _printer_host_key(type);
      if (type == QLatin1String("bambu"))
        keys << QStringLiteral("printer_bambu_serial") << QStringLiteral("printer_bambu_ca_file");
    }
    for (const QString& k : keys) _settings->remove(k);
    // The configured type is cleared only when it is the one being forgotten. Forgetting Moonraker
    // while OctoPrint is configured leaves OctoPrint in use; forgetting OctoPrint leaves no type,
    // and the accessor then returns no client.
    if (_settings->value(QStringLiteral("printer_type")).toString() == type)
      _settings->remove(QStringLiteral("printer_type"));
    // Raised even when another type is configured; that one's client is then simply built anew on
    // the next call with settings.
    _reset_printer_client_later();
    accept();
  });
}

}  // namespace ostrel
