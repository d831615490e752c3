// The whole program's window with the fake deck on a pseudo-terminal: the toolbar's Profiles
// entry opens the App profiles page, whose switch starts the foreground watcher that then
// switches profiles (the deck hears the new active index); the settings view's update rows
// ask a loopback maker service; a firmware image chosen in the file dialog reaches the deck.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "audio/foreground_watcher.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/settings.h"
#include "mixer/detail_host.h"
#include "mixer/mixer_page.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "settings/settings_dialog.h"
#include "support/fake_deck.h"
#include "support/file_dialog_answerer.h"
#include "support/http_fake_server.h"
#include "support/local_favicons.h"
#include "support/message_box_answerer.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/s5_toggle.h"
#include "window_on_deck.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestProfilesUpdatesE2E : public QObject {
  Q_OBJECT

  FakeDeck _deck;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<MainWindow> _w;
  AppPeers* _peers = nullptr;
  std::unique_ptr<HttpFakeServer> _maker;
  QList<QUrl> _opened;

  MixerPage* page() const { return _peers->page(); }
  SettingsDialog* view() const { return dynamic_cast<SettingsDialog*>(page()->settings_host()._settings_src); }
  bool settled() const {
    MixerPage* p = page();
    return wait_until([p] { return !p->detail().sliding() && !p->settings_host().sliding() &&
                                   !p->settings_host().gliding(); },
                      3000);
  }
  template <class T>
  T* in_view(const char* name) const {
    return view()->_content->findChild<T*>(QString::fromLatin1(name));
  }
  bool deck_got(const QString& line, int before, int timeout_ms) const {
    return wait_until([&] { return _deck.count(line) > before; }, timeout_ms);
  }

 public slots:
  void open_url(const QUrl& url) { _opened << url; }

 private slots:
  void initTestCase() {
    QVERIFY(_deck.start());
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open_url");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open_url");
    _maker = std::make_unique<HttpFakeServer>([](httplib::Server& s) {
      s.Get("/dashboard/api/check-update.php", [](const httplib::Request& r, httplib::Response& res) {
        if (r.get_param_value("action") == "check_software") {
          res.set_content(R"({"success":true,"update_available":true,"latest_version":"5.2.0",)"
                          R"("download_url":"https://elsewhere.example/app.exe"})",
                          "application/json");
        } else {
          res.set_content(R"({"update_available":false})", "application/json");
        }
      });
    });
    {
      auto shared = open_settings();  // where the maker address is read
      shared->setValue(QString::fromLatin1(MAKER_BASE_URL_KEY), _maker->base());
      shared->sync();
    }
    QDir().mkpath(CONFIG_DIR());
    QFile f(QDir(CONFIG_DIR()).filePath(QStringLiteral("profiles.json")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(R"([{"name":"Default"},{"name":"Gaming","linked_apps":["Game.exe"]}])");
    f.close();

    _settings = test::window_settings_for_port(_deck.path());
    _w = test::show_window_on_port(_settings.get(), _deck.path(), &_peers);
    QVERIFY(QTest::qWaitForWindowExposed(_w.get()));
    QVERIFY2(deck_got(QStringLiteral("READY"), 0, 15000), qPrintable(_deck.line_texts().join(QLatin1Char(' '))));
  }

  void cleanupTestCase() {
    _w.reset();
    _settings.reset();
    _maker.reset();
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
  }

  void app_profiles_page_switches_on_the_foreground_application() {
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Default"));
    page()->toolbar()->buttons()[0]->click();  // PROFILES
    QVERIFY(settled());
    QWidget* shown = page()->settings_host()._profiles_full;
    QVERIFY2(shown, "the settings view's own App profiles page");
    auto* auto_switch = shown->findChild<S5Toggle*>(QStringLiteral("s5AutoSwitch"));
    QVERIFY(auto_switch && auto_switch->isVisible());
    QVERIFY(!page()->foreground_watcher()->is_running());

    QString front;
    page()->foreground_watcher()->set_name_source([&] { return front; });
    auto_switch->setChecked(true);
    QVERIFY(page()->foreground_watcher()->is_running());
    QCOMPARE(_settings->value(QStringLiteral("auto_switch_profiles")).toString(), QStringLiteral("true"));

    const int actives = _deck.count(QStringLiteral("PC_PROFILE_ACTIVE,1"));
    front = QStringLiteral("game.exe");
    page()->foreground_watcher()->_poll();
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Gaming"));
    QVERIFY(deck_got(QStringLiteral("PC_PROFILE_ACTIVE,1"), actives, 5000));

    // A delay set on the page: leaving and coming back within it switches nothing.
    auto* plus = shown->findChild<QWidget*>(QStringLiteral("s5AutoSwitchDelay"))->findChild<QPushButton*>(
        QStringLiteral("s5StepPlus"));
    for (int i = 0; i < 20; ++i) plus->click();
    QCOMPARE(_settings->value(QStringLiteral("auto_switch_delay")).toInt(), 2000);
    front = QStringLiteral("notepad.exe");
    page()->foreground_watcher()->_poll();
    QVERIFY(page()->switch_delay_timer().isActive());
    front = QStringLiteral("GAME.exe");
    page()->foreground_watcher()->_poll();
    QVERIFY(!page()->switch_delay_timer().isActive());
    QCOMPARE(page()->active_profile_name(), QStringLiteral("Gaming"));

    auto_switch->setChecked(false);
    QVERIFY(!page()->foreground_watcher()->is_running());
    page()->_close_detail();
    QVERIFY(settled());
  }

  // The App profiles page as the toolbar's Profiles entry shows it, in both themes.
  void screenshots() {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    for (const QString theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
      page()->_show_settings_detail();
      QVERIFY(settled());
      view()->_switch_page(0);
      in_view<S5Toggle>("s5DarkMode")->setChecked(theme == QLatin1String("dark"));
      page()->_close_detail();
      QVERIFY(settled());
      page()->toolbar()->buttons()[0]->click();
      QVERIFY(settled());
      QTest::qWait(400);
      QVERIFY(_w->grab().toImage().save(QDir(dir).filePath(QStringLiteral("app_profiles_%1.png").arg(theme))));
      page()->_close_detail();
      QVERIFY(settled());
    }
  }

  void update_rows_ask_the_maker_service() {
    page()->_show_settings_detail();
    QVERIFY(settled());
    view()->_tab_buttons[0]->click();
    _opened.clear();
    in_view<QPushButton>("s5AppUpdate")->click();
    QTRY_COMPARE(in_view<QLabel>("s5UpdateStatus")->text(), QStringLiteral("update available \u2014 v5.2.0"));
    QCOMPARE(_settings->value(QStringLiteral("app_update_version")).toString(), QStringLiteral("5.2.0"));
    QCOMPARE(_opened.value(0).toString(), _maker->url(QStringLiteral("/download")));  // not the other host

    view()->_tab_buttons[1]->click();
    in_view<QPushButton>("s5FwCheck")->click();
    QTRY_COMPARE(in_view<QLabel>("s5FwCheckStatus")->text(), QStringLiteral("up to date \u00B7 v1.4.0"));
  }

  void firmware_from_a_file_reaches_the_deck() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.bin"));
    QByteArray image(256 * 1024, Qt::Uninitialized);
    for (int i = 0; i < image.size(); ++i) image[i] = char((i * 7 + 3) & 0xff);
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(image);
    }
    MessageBoxAnswerer boxes;
    bool saw_progress = false;
    FileDialogAnswerer pick(path, [&] {
      if (auto* p = _w->findChild<QProgressDialog*>()) saw_progress = saw_progress || p->isVisible();
    });
    in_view<QPushButton>("s5FwBrowse")->click();
    QVERIFY(saw_progress);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Update complete. The device is rebooting."));
    const auto payloads = _deck.payloads();
    QVERIFY(!payloads.isEmpty());
    QCOMPARE(payloads.last().header, QStringLiteral("FW_UPDATE,262144"));
    QVERIFY(payloads.last().data == image);
  }
};

OSTREL_QTEST_MAIN(TestProfilesUpdatesE2E)
#include "test_profiles_updates_e2e.moc"
