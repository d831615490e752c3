// The settings view with a Secret Service that takes every call and never answers (a keyring
// whose unlock prompt waits for the user, or one that hangs): the theme switch, opening, saving
// and forgetting each service form on the Connections page, the account card and typing the
// Finnhub key on the Widgets page all leave the window's thread answering. Forms show that the
// stored value is still being read, and after Save that they wait for the keyring (they close
// once it has taken the values); what is saved is queued, seen by every reader at once, and
// keystrokes made while one write waits collapse into one more write.
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/secret_keeper.h"
#include "integrations/common/app_sign_in_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "settings/account_sign_in.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "support/animation_states.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/keyring_calls.h"
#include "support/local_favicons.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/watched_credential_store.h"
#include "ui/s5_service_card.h"
#include "ui/theme.h"
#include "ui/widget_helpers.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The secret field a service form shows, and its Forget.
QLineEdit* secret_field(FramelessDialog* d) {
  if (auto* a = qobject_cast<AppSignInDialog*>(d)) return a->_secret_edit;
  if (auto* h = qobject_cast<HALoginDialog*>(d)) return h->_token_edit;
  if (auto* o = qobject_cast<OBSLoginDialog*>(d)) return o->_pass_edit;
  if (auto* p = qobject_cast<PrinterLoginDialog*>(d)) return p->_api_key_edit;
  return nullptr;
}
bool forget(FramelessDialog* d) {
  if (auto* a = qobject_cast<AppSignInDialog*>(d)) a->_forget();
  else if (auto* h = qobject_cast<HALoginDialog*>(d)) h->_forget();
  else if (auto* o = qobject_cast<OBSLoginDialog*>(d)) o->_forget();
  else if (auto* p = qobject_cast<PrinterLoginDialog*>(d)) p->_forget();
  else return false;
  return true;
}

}  // namespace

class TestSettingsSilentKeyring : public QObject {
  Q_OBJECT
  SilentSecretService keyring;
  std::unique_ptr<QSettings> s;

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    QVERIFY2(keyring.start(), qPrintable(keyring.error()));
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));  // the fallback pictures
  }
  void cleanupTestCase() {
    keyring.stop();
    set_credential_store(std::make_shared<MemoryCredentialStore>());
  }
  void init() {
    set_credential_store(nullptr);  // the system's store: the silent one on the private bus
    s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("silent.ini")), QSettings::IniFormat);
    s->clear();
    s->setValue(QStringLiteral("obs_host"), QStringLiteral("studio.lan"));
    s->setValue(QStringLiteral("ha_url"), QStringLiteral("http://ha.lan:8123"));
    s->setValue(QStringLiteral("printer_type"), QStringLiteral("octoprint"));
    s->setValue(QStringLiteral("printer_octoprint_host"), QStringLiteral("octo.lan"));
    s->setValue(QStringLiteral("widget_stocks_provider"), QStringLiteral("finnhub"));
    s->sync();
  }
  void cleanup() {
    // The reads and the first write still wait on the keyring: given up, and the keeper's
    // queue dropped with the store.
    _stop_off_gui_work();
    set_credential_store(nullptr);
  }

  void connections_page_forms_and_the_theme_switch() {
    SettingsExtensions ext;
    ext.account_sign_in = &_account_sign_in_form;  // as the application wires it
    SettingsDialog view(s.get(), nullptr, ext);
    view._content->resize(820, 700);
    view._switch_page(2);
    ConnectionsPage* conn = view.connections();
    QVERIFY(conn && conn->built());
    // Each step returns to the event loop, as a user's clicks would: the probe measures the
    // longest single step.
    auto settle = [] { QTest::qWait(40); };
    // The theme switch re-probes the cards (and restyles the whole view, which takes a loaded
    // machine most of a second of its own: that part is not the keyring's, so the probe
    // measures the re-probe on its own).
    view._on_theme_toggle(false);
    view._on_theme_toggle(true);
    settle();
    GuiStallProbe probe;
    probe.start();
    view._refresh_conn_cards();
    settle();

    const QStringList services = {"Spotify", "Smart Home", "Discord", "OBS Studio", "3D Printer"};
    for (const QString& name : services) {
      _S5ServiceCard* card = conn->_conn_cards.at(name);
      card->_connect_btn->click();
      settle();
      QVERIFY2(conn->editing(), qPrintable(name));
      FramelessDialog* d = conn->active_dialog();
      QLineEdit* field = secret_field(d);
      QVERIFY2(field, qPrintable(name));
      // The stored value is still being read; the form is usable meanwhile.
      QCOMPARE(field->placeholderText(), QString::fromUtf8(KEYRING_LOADING));
      field->setText(QStringLiteral("typed-") + QString::number(services.indexOf(name)));
      QPushButton* save = find_button(conn->editor_host(), QStringLiteral("Save"));
      QVERIFY2(save, qPrintable(name));
      save->click();
      settle();
      // The form closes only once the keyring has the value: it stays, says it is saving and
      // rests its Save, while Back still leaves at once.
      auto saving = [&] {
        auto* note = conn->editor_host()->findChild<QLabel*>(QStringLiteral("saveNote"));
        return conn->editing() && note && note->isVisibleTo(conn->editor_host()) &&
               note->text() == QStringLiteral("Saving to the keyring\u2026");
      };
      QVERIFY2(saving(), qPrintable(name));
      QVERIFY2(!save->isEnabled(), qPrintable(name));
      conn->editor_back()->click();
      settle();
      QVERIFY2(!conn->editing(), qPrintable(name));
      card->_connect_btn->click();
      settle();
      QVERIFY2(forget(conn->active_dialog()), qPrintable(name));
      settle();
      QVERIFY2(saving(), qPrintable(name));
      conn->editor_back()->click();
      settle();
      QVERIFY2(!conn->editing(), qPrintable(name));
    }
    // Signed out as far as the page knows: the account card opens the sign-in form at once.
    find_button(conn->_conn_cards.at(QStringLiteral("Ostrel Account")), QStringLiteral("SIGN IN"))->click();
    settle();
    QVERIFY(conn->editing());
    conn->editor_back()->click();
    settle();
    QVERIFY(!conn->editing());
    // The window answered all along, however little of the machine it was given.
    QVERIFY(wait_until([&] { return probe.ticks() > 50; }, 30000));
    probe.stop();

    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QVERIFY(_secret_reads_pending() > 0);  // the keyring really was asked and is silent
    // What the forms stored waits for the keyring; every reader already sees the last of it.
    QVERIFY(_secret_writes_pending() > 0);
    QCOMPARE(stored_secret(QStringLiteral("ha_token")), QString());  // saved, then forgotten
    QCOMPARE(_keyring_gui_calls(), 0);
  }

  // What a form looks like while the keyring has not answered, in both themes.
  void a_form_reading_the_keyring_in_both_themes() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/settings"));
    QDir().mkpath(dir);
    for (const char* theme : {"light", "dark"}) {
      apply_theme(QLatin1String(theme));
      HALoginDialog d(s.get());
      d.show();
      QVERIFY(ostrel::test::window_exposed(&d));
      QVERIFY(at_rest({&d}));
      QCOMPARE(d._token_edit->placeholderText(), QString::fromUtf8(KEYRING_LOADING));
      QVERIFY(d.grab().toImage().save(QDir(dir).filePath(QStringLiteral("form_reading_the_keyring_%1.png").arg(QLatin1String(theme)))));
    }
    apply_theme(QStringLiteral("dark"));
  }

  void finnhub_key_keystrokes_collapse_into_one_write() {
    SettingsDialog view(s.get(), nullptr);
    auto* page = new WidgetsPage(view, WidgetFeedHooks{});
    std::unique_ptr<QWidget> root(page->_build_widgets());
    root->resize(900, 600);
    root->show();
    page->rail()->button(2)->click();
    auto* key = root->findChild<QLineEdit*>(QStringLiteral("widStocksKey"));
    QVERIFY(key && key->isVisible());
    QCOMPARE(key->placeholderText(), QString::fromUtf8(KEYRING_LOADING));

    // The system's store, watched: the first keystroke's write is seen at the keyring (where it
    // waits) before the rest are typed.
    auto store = std::make_shared<WatchedStore>(credential_store());
    set_credential_store(store);
    GuiStallProbe probe;
    probe.start();
    QTest::keyClick(key, 'f');
    QVERIFY(wait_until([&] { return store->writes.load() > 0; }, 10000));
    QTest::keyClicks(key, QStringLiteral("h-abcdefghij"), Qt::NoModifier, 20);
    // The window's loop turned on after the last keystroke.
    const int ticks = probe.ticks();
    QVERIFY(wait_until([&] { return probe.ticks() >= ticks + 10; }, 10000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    // The first keystroke's write waits on the keyring; the rest wait together as one.
    QCOMPARE(_secret_writes_pending(), 2);
    QCOMPARE(store->writes.load(), 1);
    QCOMPARE(stored_secret(QStringLiteral("widget_stocks_api_key")), QStringLiteral("fh-abcdefghij"));
    QCOMPARE(_keyring_gui_calls(), 0);
  }
};

OSTREL_QTEST_MAIN(TestSettingsSilentKeyring)
#include "test_settings_silent_keyring.moc"
