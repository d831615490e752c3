// Status lines say the present state: a line that asks for a field goes once the field is
// typed in, a test's answer goes once the values it tested change, and a line that says the
// browser shows a page gives way when nothing opened it (a desktop without a program that
// opens web pages, whose message the user is shown). One table of forms and lines.
#include "core/credential_store.h"
#include "core/maker_api.h"
#include "core/off_gui.h"
#include "core/settings.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/save_profile_dialog.h"
#include "plugins/ostrel_login_dialog.h"
#include "support/memory_credential_store.h"
#include "support/message_box_answerer.h"
#include "support/test_env.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A form, the press that puts a line up, the line, and the edit after which it is no longer true.
struct StaleCase {
  const char* name;
  std::function<QWidget*(QSettings*)> make;
  std::function<void(QWidget*)> press;
  std::function<QString(QWidget*)> line;  // what the line shows ("" when hidden)
  QString shown;                          // the line after the press
  std::function<void(QWidget*)> edit;     // the user types what was asked for, or changes what was tested
};

template <class D>
D* as(QWidget* w) {
  return static_cast<D*>(w);
}

// A typed edit, as the user makes it (textEdited and textChanged both fire).
void type_into(QLineEdit* e, const QString& text) {
  e->setFocus();
  e->selectAll();
  QTest::keyClicks(e, text);
}

QString visible_text(QLabel* l) { return l && l->isVisibleTo(l->window()) ? l->text() : QString(); }

QList<StaleCase> stale_cases() {
  return {
      {"Spotify: Client ID asked for", [](QSettings* s) -> QWidget* { return new SpotifyLoginDialog(s); },
       [](QWidget* w) { as<SpotifyLoginDialog>(w)->_start_auth(); },
       [](QWidget* w) { return as<SpotifyLoginDialog>(w)->_status_lbl->text(); },
       QStringLiteral("Enter Client ID first"),
       [](QWidget* w) { type_into(as<SpotifyLoginDialog>(w)->_id_edit, QStringLiteral("my-app")); }},
      {"Discord: Client ID and Secret asked for", [](QSettings* s) -> QWidget* { return new DiscordLoginDialog(s); },
       [](QWidget* w) { as<DiscordLoginDialog>(w)->_start_auth(); },
       [](QWidget* w) { return as<DiscordLoginDialog>(w)->_status_lbl->text(); },
       QStringLiteral("Enter Client ID and Secret first"),
       [](QWidget* w) { type_into(as<DiscordLoginDialog>(w)->_secret_edit, QStringLiteral("s3cret")); }},
      {"Home Assistant: URL and token asked for", [](QSettings* s) -> QWidget* { return new HALoginDialog(s); },
       [](QWidget* w) { as<HALoginDialog>(w)->_test_connection(); },
       [](QWidget* w) {
         QLabel* l = as<HALoginDialog>(w)->_status_lbl;
         // The test runs beside the window: its answer replaces "Testing…".
         wait_until([&] { return l->text() != QStringLiteral("Testing\u2026"); }, 15000);
         return l->text();
       },
       QStringLiteral("Enter URL and token first"),
       [](QWidget* w) { type_into(as<HALoginDialog>(w)->_url_edit, QStringLiteral("http://ha.lan:8123")); }},
      {"Home Assistant: a test's failure", [](QSettings* s) -> QWidget* { return new HALoginDialog(s); },
       [](QWidget* w) {
         auto* d = as<HALoginDialog>(w);
         d->_url_edit->setText(QStringLiteral("http://127.0.0.1:9"));  // nothing listens there
         d->_token_edit->setText(QStringLiteral("tok"));
         QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("not HTTPS")));
         d->_test_connection();
       },
       [](QWidget* w) {
         QLabel* l = as<HALoginDialog>(w)->_status_lbl;
         wait_until([&] { return l->text() != QStringLiteral("Testing\u2026"); }, 15000);
         return l->text().section(QLatin1Char(':'), 0, 0);
       },
       QStringLiteral("Connection failed"),
       [](QWidget* w) { type_into(as<HALoginDialog>(w)->_token_edit, QStringLiteral("another")); }},
      {"OBS Studio: a port that is none", [](QSettings* s) -> QWidget* { return new OBSLoginDialog(s); },
       [](QWidget* w) {
         as<OBSLoginDialog>(w)->_port_edit->setText(QStringLiteral("44x5"));
         as<OBSLoginDialog>(w)->_test_connection();
       },
       [](QWidget* w) { return as<OBSLoginDialog>(w)->_status->text(); }, QStringLiteral("Invalid port"),
       [](QWidget* w) { type_into(as<OBSLoginDialog>(w)->_port_edit, QStringLiteral("4455")); }},
      {"3D Printer: a host asked for", [](QSettings* s) -> QWidget* { return new PrinterLoginDialog(s); },
       [](QWidget* w) { as<PrinterLoginDialog>(w)->_test_connection(); },
       [](QWidget* w) { return as<PrinterLoginDialog>(w)->_status->text(); }, QStringLiteral("Enter a host"),
       [](QWidget* w) { type_into(as<PrinterLoginDialog>(w)->_host_edit, QStringLiteral("octo.lan")); }},
      {"3D Printer: email and code asked for", [](QSettings* s) -> QWidget* { return new PrinterLoginDialog(s); },
       [](QWidget* w) { as<PrinterLoginDialog>(w)->_verify_code(); },
       [](QWidget* w) { return as<PrinterLoginDialog>(w)->_status->text(); }, QStringLiteral("Enter email and code"),
       [](QWidget* w) { type_into(as<PrinterLoginDialog>(w)->_code_edit, QStringLiteral("123456")); }},
      {"Save Profile: a name asked for",
       [](QSettings*) -> QWidget* {
         auto* d = new SaveProfileDialog();
         d->setAttribute(Qt::WA_DeleteOnClose, true);
         return d;
       },
       [](QWidget* w) { as<SaveProfileDialog>(w)->_on_save(); },
       [](QWidget* w) { return visible_text(as<SaveProfileDialog>(w)->_note); },
       QStringLiteral("Enter a profile name first."),
       [](QWidget* w) { type_into(as<SaveProfileDialog>(w)->_name_edit, QStringLiteral("Gaming")); }},
      {"Macro builder: no steps to save",
       [](QSettings*) -> QWidget* { return new MacroBuilderPanel(std::nullopt, nullptr); },
       [](QWidget* w) { as<MacroBuilderPanel>(w)->_save(); },
       [](QWidget* w) { return visible_text(as<MacroBuilderPanel>(w)->_save_note); },
       QStringLiteral("This macro has no steps, so its button will do nothing. Add a step, or press Save Macro again "
                      "to save it empty."),
       [](QWidget* w) {
         auto* b = as<MacroBuilderPanel>(w);
         b->_begin_add_step(QStringLiteral("delay"));
         b->_add_pending_step();
       }},
      {"Macro builder: nothing to run",
       [](QSettings*) -> QWidget* { return new MacroBuilderPanel(std::nullopt, nullptr); },
       [](QWidget* w) { as<MacroBuilderPanel>(w)->_test_btn->click(); },
       [](QWidget* w) { return visible_text(as<MacroBuilderPanel>(w)->_save_note); },
       QStringLiteral("Nothing to run yet: add a step first."),
       [](QWidget* w) {
         auto* b = as<MacroBuilderPanel>(w);
         b->_begin_add_step(QStringLiteral("delay"));
         b->_add_pending_step();
       }},
  };
}

}  // namespace

class TestStaleStatusLines : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> s;
  QTemporaryDir bin;
  QByteArray old_path;

 private slots:
  void initTestCase() {
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    s = std::make_unique<QSettings>(QDir::home().filePath(QStringLiteral("stale.ini")), QSettings::IniFormat);
    // The desktop of the issue: nothing on PATH opens web pages.
    old_path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8());
    // Nothing of the maker's service is reached either.
    auto own = open_settings();
    own->setValue(QString::fromLatin1(MAKER_BASE_URL_KEY), QStringLiteral("http://127.0.0.1:9"));
  }
  void cleanupTestCase() { qputenv("PATH", old_path); }
  void init() { s->clear(); }

  void a_line_goes_once_it_is_no_longer_true() {
    // Every row is tried; the failures are told together.
    QStringList wrong;
    for (const StaleCase& c : stale_cases()) {
      QPointer<QWidget> w = c.make(s.get());
      w->show();
      QVERIFY2(window_exposed(w.data()), c.name);
      c.press(w);
      const QString before = c.line(w);
      if (before != c.shown) {
        wrong << QStringLiteral("%1 said: %2").arg(QLatin1String(c.name), before);
      } else {
        c.edit(w);
        if (!wait_until([&] { return c.line(w).isEmpty(); }, 5000))
          wrong << QStringLiteral("%1 still says: %2").arg(QLatin1String(c.name), c.line(w));
      }
      delete w.data();
      _stop_off_gui_work();
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
  }

  // With nothing to open the sign-in page, the Spotify form does not go on saying the browser
  // shows it: it says what happened, and that the address in the message still works. Pictures
  // in both themes (looked at by hand): the longer line is whole.
  void spotify_waits_for_no_browser_that_never_opened() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/stale_lines"));
    QDir().mkpath(dir);
    for (const char* theme : {"light", "dark"}) {
      apply_theme(QLatin1String(theme));
      MessageBoxAnswerer boxes;
      QPointer<SpotifyLoginDialog> d = new SpotifyLoginDialog(s.get());
      const quint16 port = free_tcp_port();
      d->_configure_worker = [port](_SpotifyAuthWorker* w) {
        w->set_listen_port(port);
        w->set_wait_ms(60000);
      };
      d->show();
      QVERIFY(window_exposed(d.data()));
      d->_id_edit->setText(QStringLiteral("my-app"));
      d->_start_auth();
      QVERIFY(wait_until([&] { return !boxes.seen.isEmpty(); }, 15000));
      QCOMPARE(boxes.seen.first().title, QStringLiteral("Page Not Opened"));
      QVERIFY(wait_until([&] { return !d->_status_lbl->text().startsWith(QStringLiteral("Opening")) &&
                                      !d->_status_lbl->text().startsWith(QStringLiteral("Waiting for approval in")); },
                         5000));
      QCOMPARE(d->_status_lbl->text(), QStringLiteral("No browser opened the sign-in page. Open the address from the "
                                                      "message in a browser and approve there; waiting for approval\u2026"));
      QLabel* l = d->_status_lbl;
      QVERIFY(wait_until([&] { return l->height() >= l->heightForWidth(l->width()); }, 5000));
      QVERIFY(d->grab().save(QDir(dir).filePath(QStringLiteral("spotify_no_browser_%1.png").arg(QLatin1String(theme)))));
      delete d.data();
    }
    apply_theme(QStringLiteral("dark"));
  }

  // The Save Profile dialog asking for a name, in both themes (looked at by hand).
  void pictures_of_the_profile_dialog_s_line() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/stale_lines"));
    QDir().mkpath(dir);
    for (const char* theme : {"light", "dark"}) {
      apply_theme(QLatin1String(theme));
      SaveProfileDialog d;
      d.show();
      QVERIFY(window_exposed(&d));
      d._on_save();
      QVERIFY(wait_until([&] { return d._note->height() >= d._note->heightForWidth(d._note->width()); }, 5000));
      QVERIFY(d.grab().save(QDir(dir).filePath(QStringLiteral("save_profile_name_%1.png").arg(QLatin1String(theme)))));
    }
    apply_theme(QStringLiteral("dark"));
  }

  // The maker account's browser sign-in: the button stops saying it waits for a browser.
  void account_sign_in_waits_for_no_browser_that_never_opened() {
    MessageBoxAnswerer boxes;
    QPointer<OstrelLoginDialog> d = new OstrelLoginDialog(s.get());
    d->_poll_interval_ms = 60000;
    d->show();
    QVERIFY(window_exposed(d.data()));
    d->_google_btn->click();
    QVERIFY(wait_until([&] { return !boxes.seen.isEmpty(); }, 15000));
    QVERIFY(wait_until([&] { return d->_signin_btn->text() != QStringLiteral("Waiting for browser..."); }, 5000));
    QCOMPARE(d->_signin_btn->text(), QStringLiteral("Waiting for sign-in..."));
    QVERIFY(d->_err->isVisibleTo(d));
    QCOMPARE(d->_err->text(), QStringLiteral("No browser opened the sign-in page. Open the address from the message "
                                             "in a browser to sign in."));
    delete d.data();
  }
};

OSTREL_QTEST_MAIN(TestStaleStatusLines)
#include "test_stale_status_lines.moc"
