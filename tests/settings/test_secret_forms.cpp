// Every form that stores a secret, over a keyring that does not take it (none on the desktop, or
// one that says no), answering off the window's thread as the system's does: Save leaves the
// form open with every field as typed and a line that names what was not kept and why; once
// the keyring takes the values, the same Save stores them and closes the form. The same holds
// in the settings view, where the form is lifted into the Connections page, and after a Spotify
// sign-in, whose tokens are stored at once.
#include "core/credential_store.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "support/keyring_calls.h"
#include "support/local_favicons.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "ui/animated_combo_box.h"
#include "ui/s5_service_card.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

const QString kNoKeyring = QStringLiteral("there is no keyring on this desktop");

QLabel* save_note(QWidget* root) { return root->findChild<QLabel*>(QStringLiteral("saveNote")); }

// The note once it says something other than that it is saving.
QString settled_note(QWidget* root) {
  QLabel* note = save_note(root);
  if (!note) return QStringLiteral("<no note>");
  wait_until([&] { return !note->isHidden() && !note->text().startsWith(QStringLiteral("Saving")); }, 15000);
  return note->isHidden() ? QString() : note->text();
}

struct FormCase {
  const char* name;
  std::function<FramelessDialog*(QSettings*)> make;
  // Types into the form; gives each field it typed in and the text it typed.
  std::function<QList<QPair<QLineEdit*, QString>>(FramelessDialog*)> fill;
  QString note;              // what Save says while the keyring takes nothing
  QStringList kept;          // keyring entries the second Save stores, as typed
  QStringList settings_after;  // settings keys written only once the keyring has the values
};

QList<FormCase> form_cases() {
  auto type = [](QLineEdit* e, const QString& text) {
    e->setText(text);
    return qMakePair(e, text);
  };
  return {
      {"Home Assistant", [](QSettings* s) -> FramelessDialog* { return new HALoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<HALoginDialog*>(d);
         return QList<QPair<QLineEdit*, QString>>{type(f->_url_edit, QStringLiteral("http://ha.lan:8123")),
                                                  type(f->_token_edit, QStringLiteral("ha-token-1"))};
       },
       QStringLiteral("Could not save the token: %1. The form keeps it; Save tries again.").arg(kNoKeyring),
       {QStringLiteral("ha_token=ha-token-1")}, {QStringLiteral("ha_url")}},
      {"OBS Studio", [](QSettings* s) -> FramelessDialog* { return new OBSLoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<OBSLoginDialog*>(d);
         return QList<QPair<QLineEdit*, QString>>{type(f->_host_edit, QStringLiteral("studio.lan")),
                                                  type(f->_pass_edit, QStringLiteral("obs-pass-2"))};
       },
       QStringLiteral("Could not save the password: %1. The form keeps it; Save tries again.").arg(kNoKeyring),
       {QStringLiteral("obs_password=obs-pass-2")}, {QStringLiteral("obs_host")}},
      {"Discord", [](QSettings* s) -> FramelessDialog* { return new DiscordLoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<DiscordLoginDialog*>(d);
         return QList<QPair<QLineEdit*, QString>>{type(f->_id_edit, QStringLiteral("1234567")),
                                                  type(f->_secret_edit, QStringLiteral("discord-secret-3"))};
       },
       QStringLiteral("Could not save the Client Secret: %1. The form keeps it; Save tries again.").arg(kNoKeyring),
       {QStringLiteral("discord_client_secret=discord-secret-3")}, {QStringLiteral("discord_client_id")}},
      {"Spotify", [](QSettings* s) -> FramelessDialog* { return new SpotifyLoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<SpotifyLoginDialog*>(d);
         return QList<QPair<QLineEdit*, QString>>{type(f->_id_edit, QStringLiteral("spotify-id-4")),
                                                  type(f->_secret_edit, QStringLiteral("spotify-secret-4"))};
       },
       QStringLiteral("Could not save the Client ID and the Client Secret: %1. The form keeps them; Save tries again.")
           .arg(kNoKeyring),
       {QStringLiteral("spotify_client_id=spotify-id-4"), QStringLiteral("spotify_client_secret=spotify-secret-4")},
       {}},
      {"3D Printer (OctoPrint)", [](QSettings* s) -> FramelessDialog* { return new PrinterLoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<PrinterLoginDialog*>(d);
         f->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("octoprint")));
         return QList<QPair<QLineEdit*, QString>>{type(f->_host_edit, QStringLiteral("octo.lan")),
                                                  type(f->_api_key_edit, QStringLiteral("octo-key-5"))};
       },
       QStringLiteral("Could not save the OctoPrint API key: %1. The form keeps it; Save tries again.").arg(kNoKeyring),
       {QStringLiteral("printer_octoprint_api_key=octo-key-5")}, {QStringLiteral("printer_octoprint_host")}},
      {"3D Printer (Bambu Lab cloud)", [](QSettings* s) -> FramelessDialog* { return new PrinterLoginDialog(s); },
       [type](FramelessDialog* d) {
         auto* f = static_cast<PrinterLoginDialog*>(d);
         f->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu_cloud")));
         f->_auth_combo->setCurrentIndex(1);
         return QList<QPair<QLineEdit*, QString>>{type(f->_token_edit, QStringLiteral("cloud-token-6"))};
       },
       QStringLiteral("Could not save the Bambu Lab cloud token: %1. The form keeps it; Save tries again.")
           .arg(kNoKeyring),
       {QStringLiteral("printer_bambu_cloud_token=cloud-token-6")}, {QStringLiteral("printer_bambu_cloud_auth")}},
  };
}

}  // namespace

class TestSecretForms : public QObject {
  Q_OBJECT
  std::shared_ptr<MemoryCredentialStore> store;
  std::unique_ptr<QSettings> s;

  // A form whose Save the keyring refused: open, every field as typed, and the note.
  void check_refused(FramelessDialog* d, QSignalSpy& finished, const QList<QPair<QLineEdit*, QString>>& typed,
                     const QString& note, const char* name) {
    same_text(settled_note(d), note, name);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(finished.isEmpty(), name);
    QVERIFY2(d->isVisible(), name);
    for (const auto& [field, text] : typed) QVERIFY2(field->text() == text, name);
  }
  static void same_text(const QString& actual, const QString& expected, const char* name) {
    if (actual != expected)
      QFAIL(qPrintable(QStringLiteral("%1:\n  got      %2\n  expected %3").arg(QLatin1String(name), actual, expected)));
  }

  // What the configuration file holds on disk, once everything set has been written.
  QByteArray config_bytes() {
    s->sync();
    QFile f(s->fileName());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  // A configuration that works: a printer of another type than the forms offer first.
  void seed_working_printer() {
    s->clear();
    s->setValue(QStringLiteral("printer_type"), QStringLiteral("moonraker"));
    s->setValue(QStringLiteral("printer_moonraker_host"), QStringLiteral("klipper.lan"));
    s->setValue(QStringLiteral("theme_mode"), QStringLiteral("dark"));
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
  }
  void init() {
    // The system's store as far as the forms can tell: its writes are answered off the window's
    // thread, later.
    store = std::make_shared<MemoryCredentialStore>();
    store->slow = true;
    store->unreachable = true;
    set_credential_store(store);
    s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("forms.ini")), QSettings::IniFormat);
    s->clear();
  }
  void cleanup() {
    _stop_off_gui_work();
    set_credential_store(std::make_shared<MemoryCredentialStore>());
  }

  void every_form_keeps_what_the_keyring_did_not_take() {
    for (const FormCase& c : form_cases()) {
      store->unreachable = true;
      seed_working_printer();
      const QByteArray before = config_bytes();
      QPointer<FramelessDialog> d = c.make(s.get());
      QSignalSpy finished(d.data(), &QDialog::finished);
      d->show();
      QVERIFY(window_exposed(d.data()));
      const auto typed = c.fill(d);
      find_button(d, QStringLiteral("Save"))->click();
      check_refused(d, finished, typed, c.note, c.name);
      if (QTest::currentTestFailed()) return;
      // Nothing of the form was written: its settings wait for the keyring's yes.
      QVERIFY2(config_bytes() == before, c.name);
      // The line can be read: it lies inside the form, which grew to show all its lines.
      QLabel* note = save_note(d);
      QVERIFY2(wait_until([&] { return note->height() >= note->heightForWidth(note->width()); }, 5000), c.name);
      QVERIFY2(note->isVisible() && d->rect().contains(QRect(note->mapTo(d, QPoint()), note->size())), c.name);

      // A second Save, now that the keyring takes values, stores what the form kept and closes.
      store->unreachable = false;
      find_button(d, QStringLiteral("Save"))->click();
      QVERIFY2(wait_until([&] { return !finished.isEmpty(); }, 15000), c.name);
      QCOMPARE(finished.first().first().toInt(), int(QDialog::Accepted));
      for (const QString& entry : c.kept) {
        const QString key = entry.section(QLatin1Char('='), 0, 0);
        QCOMPARE(stored_secret(key), entry.section(QLatin1Char('='), 1));
      }
      for (const QString& key : c.settings_after) QVERIFY2(s->contains(key), c.name);
      delete d.data();
    }
  }

  // A form that saves several secrets at once, whose keyring takes some and refuses one: the
  // form stays open with every field as typed and says what was not kept, and the keyring and
  // the configuration are exactly as they were before that Save (or sign-in, or Forget).
  void a_form_refused_in_part_leaves_keyring_and_file_as_they_were() {
    struct Case {
      const char* name;
      QMap<QString, QString> keyring;  // what it holds before
      std::function<FramelessDialog*(QSettings*)> make;
      // Types, waits for what the form needs to have heard, and acts.
      std::function<void(FramelessDialog*)> act;
      QString refused, refused_removal;
      QString note;
    };
    const QString kRefused = QStringLiteral("the keyring answered: store refused the entry");
    const QString kRefusedRemoval = QStringLiteral("the keyring answered: store refused the removal");
    // The stored values' hints, once the keyring has given them.
    auto heard = [](QLineEdit* e) {
      return wait_until([e] { return e->placeholderText() != QString::fromUtf8(KEYRING_LOADING); }, 15000);
    };
    const QList<Case> cases = {
        {"Spotify Save",
         {{"spotify_client_id", "old-id"}, {"spotify_client_secret", "old-secret"}},
         [](QSettings* s) -> FramelessDialog* { return new SpotifyLoginDialog(s); },
         [heard](FramelessDialog* d) {
           auto* f = static_cast<SpotifyLoginDialog*>(d);
           QVERIFY(heard(f->_secret_edit));
           f->_id_edit->setText(QStringLiteral("id-7"));
           f->_secret_edit->setText(QStringLiteral("secret-7"));
           find_button(d, QStringLiteral("Save"))->click();
         },
         "spotify_client_secret", "",
         QStringLiteral("Could not save the Client ID and the Client Secret: %1. Could not remove the sign-in from the "
                        "keyring: %1. The form keeps them; Save tries again.")
             .arg(kRefused)},
        {"Spotify sign-in",
         {{"spotify_client_id", "old-id"}, {"spotify_access_token", "old-access"}, {"spotify_refresh_token", "old-refresh"}},
         [](QSettings* s) -> FramelessDialog* { return new SpotifyLoginDialog(s); },
         [](FramelessDialog* d) {
           auto* f = static_cast<SpotifyLoginDialog*>(d);
           f->_id_edit->setText(QStringLiteral("id-8"));
           f->_on_auth_ok(QStringLiteral("access-8"), QStringLiteral("refresh-8"));
         },
         "spotify_refresh_token", "",
         QStringLiteral("Could not save the Client ID and the sign-in: %1. The form keeps them; Save tries again.")
             .arg(kRefused)},
        {"Spotify Forget",
         {{"spotify_client_id", "old-id"}, {"spotify_client_secret", "old-secret"},
          {"spotify_access_token", "old-access"}, {"spotify_refresh_token", "old-refresh"}},
         [](QSettings* s) -> FramelessDialog* { return new SpotifyLoginDialog(s); },
         [](FramelessDialog* d) {
           QVERIFY(wait_until([d] { return find_button(d, QStringLiteral("Forget")) != nullptr; }, 15000));
           find_button(d, QStringLiteral("Forget"))->click();
         },
         "", "spotify_refresh_token",
         QStringLiteral("Could not remove the Client ID, the Client Secret and the sign-in from the keyring: %1.")
             .arg(kRefusedRemoval)},
        {"Discord Save after a sign-in",
         {{"discord_client_secret", "old-secret"}, {"discord_access_token", "old-token"}},
         [](QSettings* s) -> FramelessDialog* { return new DiscordLoginDialog(s); },
         [](FramelessDialog* d) {
           auto* f = static_cast<DiscordLoginDialog*>(d);
           f->_id_edit->setText(QStringLiteral("new-id"));
           f->_secret_edit->setText(QStringLiteral("new-secret"));
           f->_on_auth_ok(QStringLiteral("new-token"));
           find_button(d, QStringLiteral("Save"))->click();
         },
         "discord_access_token", "",
         QStringLiteral("Could not save the Client Secret and the sign-in: %1. The form keeps them; Save tries again.")
             .arg(kRefused)},
        {"Discord Forget",
         {{"discord_client_secret", "old-secret"}, {"discord_access_token", "old-token"}},
         [](QSettings* s) -> FramelessDialog* { return new DiscordLoginDialog(s); },
         [](FramelessDialog* d) {
           QVERIFY(wait_until([d] { return find_button(d, QStringLiteral("Forget")) != nullptr; }, 15000));
           find_button(d, QStringLiteral("Forget"))->click();
         },
         "", "discord_access_token",
         QStringLiteral("Could not remove the Client Secret and the sign-in from the keyring: %1.").arg(kRefusedRemoval)},
        // The OctoPrint key, refused when the user moved on to Bambu Lab, is tried again with
        // Bambu Lab's code on Save.
        {"3D Printer Save of two types",
         {{"printer_octoprint_api_key", "old-key"}, {"printer_bambu_access_code", "old-code"}},
         [](QSettings* s) -> FramelessDialog* { return new PrinterLoginDialog(s); },
         [](FramelessDialog* d) {
           auto* f = static_cast<PrinterLoginDialog*>(d);
           f->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("octoprint")));
           f->_host_edit->setText(QStringLiteral("octo.lan"));
           f->_api_key_edit->setText(QStringLiteral("octo-key-11"));
           f->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu")));
           QVERIFY(!settled_note(d).isEmpty());
           f->_host_edit->setText(QStringLiteral("10.0.0.11"));
           f->_access_code_edit->setText(QStringLiteral("code-11"));
           find_button(d, QStringLiteral("Save"))->click();
         },
         "printer_octoprint_api_key", "",
         QStringLiteral("Could not save the OctoPrint API key and the Bambu Lab access code: %1. The form keeps them; "
                        "Save tries again.")
             .arg(kRefused)},
    };
    for (const Case& c : cases) {
      store = std::make_shared<MemoryCredentialStore>();
      store->slow = true;
      set_credential_store(store);
      for (auto it = c.keyring.begin(); it != c.keyring.end(); ++it)
        store->write(QString::fromLatin1(_KEYRING_SERVICE), it.key(), it.value());
      if (!c.refused.isEmpty()) store->refused_keys = {c.refused};
      if (!c.refused_removal.isEmpty()) store->refused_removals = {c.refused_removal};
      seed_working_printer();
      s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("old-id"));
      const QByteArray file_before = config_bytes();
      const QMap<QString, QString> keyring_before = store->entries();
      QPointer<FramelessDialog> d = c.make(s.get());
      QSignalSpy finished(d.data(), &QDialog::finished);
      d->show();
      QVERIFY(window_exposed(d.data()));
      c.act(d);
      if (QTest::currentTestFailed()) return;
      same_text(settled_note(d), c.note, c.name);
      if (QTest::currentTestFailed()) return;
      QTRY_COMPARE(_secret_writes_pending(), 0);
      QVERIFY2(finished.isEmpty() && d->isVisible(), c.name);
      QVERIFY2(store->entries() == keyring_before, c.name);
      QVERIFY2(config_bytes() == file_before, c.name);
      // The longer line is whole inside the form (the pictures are looked at by hand).
      QLabel* note = save_note(d);
      QVERIFY2(wait_until([&] { return note->height() >= note->heightForWidth(note->width()); }, 5000), c.name);
      QVERIFY2(d->rect().contains(QRect(note->mapTo(d, QPoint()), note->size())), c.name);
      QString file = QString::fromLatin1(c.name).toLower();
      file.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("_"));
      const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/secret_forms"));
      QDir().mkpath(dir);
      QVERIFY(d->grab().save(QDir(dir).filePath(QStringLiteral("partly_refused_%1.png").arg(file))));
      delete d.data();
    }
  }

  // A Spotify sign-in stores its tokens at once: what the keyring did not take is told beside
  // "Connected!", and Save tries again.
  void a_sign_in_whose_tokens_were_not_kept_says_so() {
    QPointer<SpotifyLoginDialog> d = new SpotifyLoginDialog(s.get());
    QSignalSpy finished(d.data(), &QDialog::finished);
    d->show();
    d->_id_edit->setText(QStringLiteral("id-8"));
    d->_on_auth_ok(QStringLiteral("access-8"), QStringLiteral("refresh-8"));
    QCOMPARE(settled_note(d), QStringLiteral("Could not save the Client ID and the sign-in: %1. The form keeps them; "
                                             "Save tries again.")
                                  .arg(kNoKeyring));
    QCOMPARE(d->_status_lbl->text(), QStringLiteral("Connected!"));
    store->unreachable = false;
    find_button(d, QStringLiteral("Save"))->click();
    QVERIFY(wait_until([&] { return !finished.isEmpty(); }, 15000));
    QCOMPARE(stored_secret(QStringLiteral("spotify_access_token")), QStringLiteral("access-8"));
    QCOMPARE(stored_secret(QStringLiteral("spotify_refresh_token")), QStringLiteral("refresh-8"));
    delete d.data();
  }

  // The printer form stores a type's secret when the user moves to another type: a value the
  // keyring did not take comes back into its field, and Save names it whatever type is shown.
  void a_printer_secret_not_taken_comes_back_with_its_type() {
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(s.get());
    QSignalSpy finished(d.data(), &QDialog::finished);
    d->show();
    d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("octoprint")));
    d->_api_key_edit->setText(QStringLiteral("octo-key-9"));
    d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu")));
    d->_access_code_edit->setText(QStringLiteral("code-9"));
    find_button(d, QStringLiteral("Save"))->click();
    QCOMPARE(settled_note(d), QStringLiteral("Could not save the OctoPrint API key and the Bambu Lab access code: %1. "
                                             "The form keeps them; Save tries again.")
                                  .arg(kNoKeyring));
    QVERIFY(finished.isEmpty());
    d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("octoprint")));
    QCOMPARE(d->_api_key_edit->text(), QStringLiteral("octo-key-9"));
    d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu")));
    QCOMPARE(d->_access_code_edit->text(), QStringLiteral("code-9"));
    delete d.data();
  }

  // A printer that works is not replaced by a form the keyring refused and the user then
  // cancelled: neither the type nor the host of the new printer is written, and the type
  // left in the list (its settings follow its secret) waits with the rest.
  void a_refused_printer_form_leaves_the_working_printer() {
    // A Bambu Lab printer left in the list for an OctoPrint one.
    auto fill_two_printers = [](PrinterLoginDialog* d) {
      d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu")));
      d->_host_edit->setText(QStringLiteral("10.0.0.9"));
      d->_access_code_edit->setText(QStringLiteral("code-10"));
      d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("octoprint")));
      d->_host_edit->setText(QStringLiteral("octo.lan"));
      d->_api_key_edit->setText(QStringLiteral("octo-key-10"));
    };
    seed_working_printer();
    const QByteArray before = config_bytes();
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(s.get());
    QSignalSpy finished(d.data(), &QDialog::finished);
    d->show();
    QCOMPARE(d->_type_combo->currentIndex(), PrinterLoginDialog::_IDX_MAP(QStringLiteral("moonraker")));
    fill_two_printers(d);
    find_button(d, QStringLiteral("Save"))->click();
    QCOMPARE(settled_note(d), QStringLiteral("Could not save the Bambu Lab access code and the OctoPrint API key: %1. "
                                             "The form keeps them; Save tries again.")
                                  .arg(kNoKeyring));
    QCOMPARE(config_bytes(), before);
    // The type left in the list shows what it held, not what the file holds.
    d->_type_combo->setCurrentIndex(PrinterLoginDialog::_IDX_MAP(QStringLiteral("bambu")));
    QCOMPARE(d->_host_edit->text(), QStringLiteral("10.0.0.9"));
    QCOMPARE(d->_access_code_edit->text(), QStringLiteral("code-10"));
    find_button(d, QStringLiteral("Cancel"))->click();
    QVERIFY(wait_until([&] { return !finished.isEmpty(); }, 15000));
    QCOMPARE(config_bytes(), before);
    QCOMPARE(s->value(QStringLiteral("printer_type")).toString(), QStringLiteral("moonraker"));
    delete d.data();

    // Once the keyring takes them, Save writes every type's settings with the type chosen.
    store->unreachable = false;
    d = new PrinterLoginDialog(s.get());
    QSignalSpy saved(d.data(), &QDialog::finished);
    d->show();
    fill_two_printers(d);
    find_button(d, QStringLiteral("Save"))->click();
    QVERIFY(wait_until([&] { return !saved.isEmpty(); }, 15000));
    QCOMPARE(saved.first().first().toInt(), int(QDialog::Accepted));
    QCOMPARE(s->value(QStringLiteral("printer_type")).toString(), QStringLiteral("octoprint"));
    QCOMPARE(s->value(QStringLiteral("printer_octoprint_host")).toString(), QStringLiteral("octo.lan"));
    QCOMPARE(s->value(QStringLiteral("printer_bambu_host")).toString(), QStringLiteral("10.0.0.9"));
    QCOMPARE(stored_secret(QStringLiteral("printer_bambu_access_code")), QStringLiteral("code-10"));
    QCOMPARE(stored_secret(QStringLiteral("printer_octoprint_api_key")), QStringLiteral("octo-key-10"));
    delete d.data();
  }

  // Forget lets go of the settings only once the keyring has let go of the secret.
  void a_refused_printer_forget_leaves_the_printer() {
    s->clear();
    s->setValue(QStringLiteral("printer_type"), QStringLiteral("octoprint"));
    s->setValue(QStringLiteral("printer_octoprint_host"), QStringLiteral("octo.lan"));
    store->unreachable = false;
    store->refused_removals = {QStringLiteral("printer_octoprint_api_key")};
    const QByteArray before = config_bytes();
    QPointer<PrinterLoginDialog> d = new PrinterLoginDialog(s.get());
    QSignalSpy finished(d.data(), &QDialog::finished);
    d->show();
    find_button(d, QStringLiteral("Forget"))->click();
    QVERIFY(settled_note(d).startsWith(QStringLiteral("Could not remove the OctoPrint API key from the keyring: ")));
    QVERIFY(finished.isEmpty());
    QCOMPARE(config_bytes(), before);
    store->refused_removals.clear();
    find_button(d, QStringLiteral("Forget"))->click();
    QVERIFY(wait_until([&] { return !finished.isEmpty(); }, 15000));
    QVERIFY(!s->contains(QStringLiteral("printer_octoprint_host")));
    QVERIFY(!s->contains(QStringLiteral("printer_type")));
    delete d.data();
  }

  // Lifted into the settings view, the form stays in the page with its line.
  void the_settings_page_keeps_its_inline_form() {
    SettingsDialog view(s.get(), nullptr);
    view._content->resize(820, 700);
    view._switch_page(2);
    ConnectionsPage* conn = view.connections();
    QVERIFY(conn && conn->built());
    conn->_conn_cards.at(QStringLiteral("Smart Home"))->_connect_btn->click();
    QVERIFY(conn->editing());
    auto* form = qobject_cast<HALoginDialog*>(conn->active_dialog());
    QVERIFY(form);
    form->_url_edit->setText(QStringLiteral("http://ha.lan:8123"));
    form->_token_edit->setText(QStringLiteral("inline-token"));
    find_button(conn->editor_host(), QStringLiteral("Save"))->click();
    QCOMPARE(settled_note(conn->editor_host()),
             QStringLiteral("Could not save the token: %1. The form keeps it; Save tries again.").arg(kNoKeyring));
    QVERIFY(conn->editing());
    QVERIFY(save_note(conn->editor_host())->isVisibleTo(conn->editor_host()));
    QCOMPARE(form->_token_edit->text(), QStringLiteral("inline-token"));
    QVERIFY(!s->contains(QStringLiteral("ha_url")));
  }

  // What the line looks like, in both themes (the pictures are looked at by hand).
  void pictures_of_the_refused_forms() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/secret_forms"));
    QDir().mkpath(dir);
    for (const char* theme : {"light", "dark"}) {
      apply_theme(QLatin1String(theme));
      for (const FormCase& c : form_cases()) {
        s->clear();
        QPointer<FramelessDialog> d = c.make(s.get());
        d->show();
        QVERIFY(window_exposed(d.data()));
        c.fill(d);
        find_button(d, QStringLiteral("Save"))->click();
        QCOMPARE(settled_note(d), c.note);
        QLabel* note = save_note(d);
        QVERIFY(wait_until([&] { return note->height() >= note->heightForWidth(note->width()); }, 5000));
        QString file = QString::fromLatin1(c.name).toLower();
        file.replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")), QStringLiteral("_"));
        QVERIFY(d->grab().save(QDir(dir).filePath(QStringLiteral("%1_%2.png").arg(file, QLatin1String(theme)))));
        delete d.data();
      }
    }
    apply_theme(QStringLiteral("dark"));
  }
};

OSTREL_QTEST_MAIN(TestSecretForms)
#include "test_secret_forms.moc"
