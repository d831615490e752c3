// The application update check and the firmware rows against a loopback maker service, and a
// firmware image flashed from a file to the fake deck behind the modal progress dialog.
#include "core/app_info.h"
#include "core/maker_api.h"
#include "core/settings.h"
#include "device/firmware/firmware_fixture.h"
#include "device/firmware_update_worker.h"
#include "fake_settings_host.h"
#include "settings/settings_dialog.h"
#include "settings/software_updates.h"
#include "support/animation_states.h"
#include "support/file_dialog_answerer.h"
#include "support/http_fake_server.h"
#include "support/local_favicons.h"
#include "support/message_box_answerer.h"
#include "support/fake_tcp_server.h"
#include "support/gui_stall_probe.h"
#include "support/slow_file.h"
#include "support/test_env.h"
#include "support/text_fit.h"
#include "ui/theme.h"

#include <condition_variable>
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrlQuery>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <memory>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

// Stands in for the system browser: a fake xdg-open first on PATH records every address the
// program opens (the opener runs detached, so what it recorded is read a moment later).
class BrowserRecorder {
 public:
  BrowserRecorder() : _path(qgetenv("PATH")) {
    QFile script(_bin.filePath(QStringLiteral("xdg-open")));
    script.open(QIODevice::WriteOnly);
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(file()).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", (_bin.path() + QLatin1Char(':')).toUtf8() + _path);
  }
  ~BrowserRecorder() { qputenv("PATH", _path); }
  // The addresses opened, once at least `at_least` were (at most `ms` of waiting).
  QList<QUrl> opened(int at_least = 1, int ms = 5000) const {
    QList<QUrl> out;
    test::wait_until([&] {
      out.clear();
      QFile f(file());
      if (f.open(QIODevice::ReadOnly))
        for (const QString& l : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) out << QUrl(l);
      return out.size() >= at_least;
    }, ms);
    return out;
  }

 private:
  QString file() const { return _bin.filePath(QStringLiteral("opened.txt")); }
  QTemporaryDir _bin;
  QByteArray _path;
};

// The maker service's update-check endpoint: answers with `reply` (or `status`) and keeps
// the last request's query and user agent.
struct MakerFake {
  std::mutex m;
  std::string reply = "{}";
  int status = 200;
  QUrlQuery query;
  QString agent;
  int requests = 0;
  bool held = false;  // answers wait until let go (or 20 s)
  std::condition_variable let_go;
  HttpFakeServer srv{[this](httplib::Server& s) {
    s.Get("/dashboard/api/check-update.php", [this](const httplib::Request& r, httplib::Response& res) {
      std::unique_lock<std::mutex> l(m);
      ++requests;
      let_go.wait_for(l, std::chrono::seconds(20), [this] { return !held; });
      QUrlQuery q;
      for (const auto& [k, v] : r.params) q.addQueryItem(QString::fromStdString(k), QString::fromStdString(v));
      query = q;
      agent = QString::fromStdString(r.get_header_value("User-Agent"));
      res.status = status;
      res.set_content(reply, "application/json");
    });
  }};
  void answer(const std::string& body, int code = 200) {
    std::lock_guard<std::mutex> l(m);
    reply = body;
    status = code;
  }
  void hold(bool on) {
    std::lock_guard<std::mutex> l(m);
    held = on;
    let_go.notify_all();
  }
  int asked() {
    std::lock_guard<std::mutex> l(m);
    return requests;
  }
};

class TestSoftwareUpdates : public QObject {
  Q_OBJECT

  std::unique_ptr<QSettings> _s;

  void point_at(const QString& base) {
    _s->setValue(QString::fromLatin1(MAKER_BASE_URL_KEY), base);
    _s->sync();
  }

 private slots:
  void init() {
    _s = open_settings();
    _s->clear();
    keep_favicons_local();
  }
  void cleanup() {
    _s->clear();
    _s.reset();
  }

  void download_address_rule_data() {
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("opened");
    const QString page = QStringLiteral("https://ostrel.io/download");
    QTest::newRow("none") << "" << page;
    QTest::newRow("the domain") << "https://ostrel.io/files/app-5.2.0.deb" << "https://ostrel.io/files/app-5.2.0.deb";
    QTest::newRow("a subdomain, any case") << "https://Downloads.OSTREL.io/x" << "https://Downloads.OSTREL.io/x";
    QTest::newRow("http") << "http://ostrel.io/x" << page;
    QTest::newRow("name merely ends in the domain") << "https://evilostrel.io/x" << page;
    QTest::newRow("domain as a prefix") << "https://ostrel.io.evil.example/x" << page;
    QTest::newRow("another host") << "https://evil.example/ostrel.io" << page;
    QTest::newRow("credentials before the host") << "https://ostrel.io@evil.example/x" << page;
    QTest::newRow("not an address") << "ostrel.io/x" << page;
    QTest::newRow("javascript") << "javascript:alert(1)" << page;
  }
  void download_address_rule() {
    QFETCH(QString, given);
    QFETCH(QString, opened);
    QCOMPARE(_download_address(given, QStringLiteral("https://ostrel.io")), opened);
  }

  // The check's outcomes: the status text, the recorded version and the browser.
  void app_update_check_data() {
    QTest::addColumn<QString>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("stored");  // "-" absent, "=" left as it was
    QTest::addColumn<QString>("opened");  // "" nothing; a path on the fake; or a whole address
    QTest::newRow("update") << R"({"success":true,"update_available":true,"latest_version":"5.2.0"})" << 200
                            << "update available \u2014 v5.2.0" << "5.2.0" << "/download";
    QTest::newRow("update, no version") << R"({"success":true,"update_available":true})" << 200
                                        << "update available \u2014 v?" << "?" << "/download";
    QTest::newRow("download on the maker host")
        << R"({"success":true,"update_available":true,"latest_version":"5.2.0","download_url":"https://127.0.0.1/get/5.2.0"})"
        << 200 << "update available \u2014 v5.2.0" << "5.2.0" << "https://127.0.0.1/get/5.2.0";
    QTest::newRow("download on another host")
        << R"({"success":true,"update_available":true,"latest_version":"5.2.0","download_url":"https://evil.example/a.exe"})"
        << 200 << "update available \u2014 v5.2.0" << "5.2.0" << "/download";
    QTest::newRow("no update") << R"({"success":true,"update_available":false})" << 200 << "up to date \u2014 v5.1.0"
                               << "-" << "";
    QTest::newRow("service says no") << R"({"success":false,"message":"maintenance"})" << 200
                                     << "check failed: maintenance" << "=" << "";
    // The service's words shortened to one line never end in half of a character.
    QTest::newRow("service says no at length")
        << QString::fromUtf8("{\"success\":false,\"message\":\"Scheduled maintenance until six, thanks for your patience!\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd back soon\"}")
        << 200 << "check failed: Scheduled maintenance until six, thanks for your patience!\u2026" << "=" << "";
    QTest::newRow("service says no, no message") << R"({"success":false})" << 200
                                                 << "check failed: the update service reported an error" << "=" << "";
    QTest::newRow("server error") << R"({"success":true,"update_available":true})" << 500
                                  << "check failed: HTTP 500 (internal server error)" << "=" << "";
    QTest::newRow("unauthorized") << R"({"success":true,"update_available":true})" << 401
                                  << "check failed: HTTP 401 (unauthorized)" << "=" << "";
    QTest::newRow("not JSON") << "<html>" << 200 << "check failed: the answer is not JSON" << "=" << "";
  }
  void app_update_check() {
    QFETCH(QString, reply);
    QFETCH(int, status);
    QFETCH(QString, shown);
    QFETCH(QString, stored);
    QFETCH(QString, opened);
    MakerFake maker;
    maker.answer(reply.toStdString(), status);
    point_at(maker.srv.base());
    _s->setValue(QStringLiteral("app_update_version"), QStringLiteral("5.1.5"));
    BrowserRecorder browser;
    SettingsDialog view(_s.get(), nullptr);
    QWidget column_host;
    auto* column = new QVBoxLayout(&column_host);
    auto* row = new SoftwareUpdateRow(view, column);
    QVERIFY(row->status_label()->isHidden());
    row->_on_s5_app_update();
    QCOMPARE(row->status_label()->text(), QStringLiteral("checking\u2026"));
    QTRY_COMPARE(row->status_label()->text(), shown);
    QVERIFY(!row->status_label()->isHidden());
    {
      std::lock_guard<std::mutex> l(maker.m);
      QCOMPARE(maker.query.queryItemValue("action"), QStringLiteral("check_software"));
      // The running system, so a Linux user is not sent the Windows build.
      QCOMPARE(maker.query.queryItemValue("platform"), QStringLiteral("Linux"));
      QCOMPARE(maker.query.queryItemValue("current_version"), QStringLiteral("5.1.0"));
      QCOMPARE(maker.agent, QStringLiteral("OstrelDuo/5.1.0"));
    }
    if (stored == "-") {
      QVERIFY(!_s->contains(QStringLiteral("app_update_version")));
    } else {
      QCOMPARE(_s->value(QStringLiteral("app_update_version")).toString(),
               stored == "=" ? QStringLiteral("5.1.5") : stored);
    }
    if (opened.isEmpty()) {
      QVERIFY(browser.opened(1, 500).isEmpty());
    } else {
      QCOMPARE(browser.opened().size(), 1);
      QCOMPARE(browser.opened()[0].toString(), opened.startsWith('/') ? maker.srv.url(opened) : opened);
    }
  }

  // A check that gets no answer says why: nothing listening, a server that never answers,
  // one that does not speak TLS where https is asked for.
  void app_update_check_failures_name_the_cause_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("within_ms");
    QTest::newRow("refused") << "refused" << "check failed: connection refused" << 5000;
    QTest::newRow("hangs") << "hangs" << "check failed: timed out" << 15000;
    QTest::newRow("bad TLS") << "bad tls" << "check failed: TLS handshake failed" << 5000;
  }
  void app_update_check_failures_name_the_cause() {
    QFETCH(QString, service);
    QFETCH(QString, shown);
    QFETCH(int, within_ms);
    MakerFake maker;
    // A listener that reads and never answers, for the hang.
    test::FakeTcpServer silent([](const QString&) { return test::FakeTcpServer::Reply{QByteArray(), false}; });
    if (service == QLatin1String("refused")) {
      point_at(maker.srv.base());
      maker.srv.stop();
    } else if (service == QLatin1String("hangs")) {
      point_at(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    } else {
      point_at(QStringLiteral("https://127.0.0.1:%1").arg(maker.srv.port));  // plain HTTP there
    }
    SettingsDialog view(_s.get(), nullptr);
    QWidget column_host;
    auto* row = new SoftwareUpdateRow(view, new QVBoxLayout(&column_host));
    row->_on_s5_app_update();
    QTRY_COMPARE_WITH_TIMEOUT(row->status_label()->text(), shown, within_ms);
  }

  // The row as the General page shows it, with and without a recorded update.
  void software_updates_row_marks() {
    _s->setValue(QStringLiteral("app_update_version"), QStringLiteral("5.2.0"));
    BrowserRecorder browser;
    SettingsDialog view(_s.get(), nullptr);
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    new SoftwareUpdateRow(view, column);
    QVERIFY(find_button(&host, QStringLiteral("UPDATE AVAILABLE")));
    QVERIFY(!find_button(&host, QStringLiteral("CHECK")));
    const auto subs = host.findChildren<QLabel*>(QStringLiteral("s5RowSub"));
    QCOMPARE(subs.value(0)->text(), QStringLiteral("v5.2.0 ready to install"));
    host.findChild<QPushButton*>(QStringLiteral("swReadMore"))->click();
    QCOMPARE(browser.opened().value(0).toString(), QStringLiteral("https://ostrel.io/changelog?v=5.2.0"));

    _s->remove(QStringLiteral("app_update_version"));
    QWidget plain;
    new SoftwareUpdateRow(view, new QVBoxLayout(&plain));
    QVERIFY(find_button(&plain, QStringLiteral("CHECK")));
    QVERIFY(!plain.findChild<QPushButton*>(QStringLiteral("swReadMore")));
    QCOMPARE(plain.findChild<QLabel*>(QStringLiteral("s5RowSub"))->text(),
             QStringLiteral("check for the latest desktop app"));
  }

  // "Check" asks the maker service what the deck's own check asks; without a known version
  // it never claims "up to date", and only the service's own answer is "up to date": an error
  // page with a JSON body, a reply that says it failed or one that does not answer is "check
  // failed".
  void firmware_check_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("firmware");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("asked");
    QTest::newRow("no device") << false << "1.4.0" << 200 << "" << "no device connected" << false;
    QTest::newRow("version unknown") << true << "" << 200 << R"({"update_available":false})"
                                     << "check failed: no firmware version from the device" << false;
    QTest::newRow("update") << true << "1.4.0" << 200 << R"({"update_available":true,"latest_version":"1.5.0"})"
                            << "update available \u2014 v1.5.0" << true;
    QTest::newRow("up to date") << true << "1.4.0" << 200 << R"({"update_available":false})"
                                << "up to date \u00B7 v1.4.0" << true;
    QTest::newRow("failure") << true << "1.4.0" << 200 << "oops" << "check failed: the answer is not JSON" << true;
    QTest::newRow("404 with a JSON body") << true << "1.4.0" << 404 << R"({"error":"not found"})"
                                          << "check failed: HTTP 404 (not found)" << true;
    QTest::newRow("500 with a JSON body") << true << "1.4.0" << 500 << R"({"update_available":false,"message":"db down"})"
                                          << "check failed: HTTP 500 (internal server error)" << true;
    QTest::newRow("success false") << true << "1.4.0" << 200
                                   << R"({"success":false,"update_available":false,"message":"no such device"})"
                                   << "check failed: no such device" << true;
    QTest::newRow("no answer") << true << "1.4.0" << 200 << R"({"success":true})"
                               << "check failed: the answer does not say whether an update exists" << true;
    QTest::newRow("null answer") << true << "1.4.0" << 200 << R"({"success":true,"update_available":null})"
                                 << "check failed: the answer does not say whether an update exists" << true;
    QTest::newRow("success, up to date") << true << "1.4.0" << 200 << R"({"success":true,"update_available":false})"
                                         << "up to date \u00B7 v1.4.0" << true;
    QTest::newRow("success, newer") << true << "1.4.0" << 200
                                    << R"({"success":true,"update_available":true,"latest_version":"1.6.0"})"
                                    << "update available \u2014 v1.6.0" << true;
  }
  void firmware_check() {
    QFETCH(bool, connected);
    QFETCH(QString, firmware);
    QFETCH(int, status);
    QFETCH(QString, reply);
    QFETCH(QString, shown);
    QFETCH(bool, asked);
    MakerFake maker;
    maker.answer(reply.toStdString(), status);
    point_at(maker.srv.base());
    FakeSettingsHost host;
    host.device.connected = connected;
    host.device.firmware = firmware;
    host.device.type = QStringLiteral("R5K");
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [] { return nullptr; });
    rows->_on_s5_fw_check();
    QTRY_COMPARE(rows->status_label()->text(), shown);
    std::lock_guard<std::mutex> l(maker.m);
    QCOMPARE(maker.requests, asked ? 1 : 0);
    if (asked) {
      QCOMPARE(maker.query.queryItemValue("action"), QStringLiteral("check_update"));
      QCOMPARE(maker.query.queryItemValue("device_type"), QStringLiteral("R5K"));
      QCOMPARE(maker.query.queryItemValue("current_version"), QStringLiteral("1.4.0"));
    }
  }

  // What a firmware check said is about the deck of the moment: once the deck goes, comes or is
  // another, the line goes, and an answer still out for the deck before is not shown.
  void a_firmware_check_line_goes_with_its_deck_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("in_flight");
    QTest::addColumn<QString>("shown");
    QTest::newRow("no device, then the deck comes") << false << false << "no device connected";
    QTest::newRow("up to date, then the deck goes") << true << false << "up to date \u00B7 v1.4.0";
    QTest::newRow("checking, and the deck goes") << true << true << "checking\u2026";
  }
  void a_firmware_check_line_goes_with_its_deck() {
    QFETCH(bool, connected);
    QFETCH(bool, in_flight);
    QFETCH(QString, shown);
    MakerFake maker;
    maker.answer(R"({"update_available":false})");
    maker.hold(in_flight);
    point_at(maker.srv.base());
    FakeSettingsHost host;
    host.device.connected = connected;
    host.device.firmware = QStringLiteral("1.4.0");
    host.device.type = QStringLiteral("R5K");
    SettingsDialog view(_s.get(), &host);
    view._refresh_device_facts();
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [] { return nullptr; });
    QSignalSpy answers(rows, &FirmwareRows::_fw_check_done);
    rows->_on_s5_fw_check();
    QTRY_COMPARE(rows->status_label()->text(), shown);
    if (in_flight) QTRY_COMPARE(maker.asked(), 1);
    host.device.connected = !connected;
    view._refresh_device_facts();
    QVERIFY2(rows->status_label()->text().isEmpty(), qPrintable(rows->status_label()->text()));
    if (in_flight) {
      maker.hold(false);
      // The answer for the deck that went comes and is dropped: nothing ends up shown.
      QTRY_COMPARE_WITH_TIMEOUT(answers.count(), 1, 15000);
      QCoreApplication::processEvents();
      QVERIFY2(rows->status_label()->text().isEmpty(), qPrintable(rows->status_label()->text()));
    }
  }

  // The firmware check that gets no answer says why, as the application's does: nothing
  // listening, a server that never answers.
  void firmware_check_failures_name_the_cause_data() {
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("within_ms");
    QTest::newRow("refused") << "refused" << "check failed: connection refused" << 5000;
    QTest::newRow("hangs") << "hangs" << "check failed: timed out" << 15000;
  }
  void firmware_check_failures_name_the_cause() {
    QFETCH(QString, service);
    QFETCH(QString, shown);
    QFETCH(int, within_ms);
    MakerFake maker;
    test::FakeTcpServer silent([](const QString&) { return test::FakeTcpServer::Reply{QByteArray(), false}; });
    if (service == QLatin1String("refused")) {
      point_at(maker.srv.base());
      maker.srv.stop();
    } else {
      point_at(QStringLiteral("http://127.0.0.1:%1").arg(silent.port()));
    }
    FakeSettingsHost host;
    host.device.connected = true;
    host.device.firmware = QStringLiteral("1.4.0");
    host.device.type = QStringLiteral("R5K");
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [] { return nullptr; });
    rows->_on_s5_fw_check();
    QTRY_COMPARE_WITH_TIMEOUT(rows->status_label()->text(), shown, within_ms);
    // The cause shows whole beside the button in a column of the page's narrowest width, as
    // tall as its wrapped rows need there (as the page's scroll area lets it be: a bare window
    // takes the height of its preferred width instead).
    column_host.setFixedWidth(320);
    column_host.show();
    QVERIFY(ostrel::test::window_exposed(&column_host));
    column_host.setFixedHeight(column_host.heightForWidth(320));
    QVERIFY(test::at_rest({&column_host, &view}));
    const QStringList cut = test::cut_texts(&column_host);
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
  }

  // The Device page with a firmware check that found nothing listening, as the view shows it
  // at its narrowest two-column width, in both themes: the cause whole beside its button.
  void device_page_with_a_failed_check_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void device_page_with_a_failed_check() {
    QFETCH(QString, theme);
    apply_theme(theme);
    MakerFake maker;
    point_at(maker.srv.base());
    maker.srv.stop();
    FakeSettingsHost host;
    host.device.connected = true;
    host.reader = true;
    host.device.firmware = QStringLiteral("1.4.0");
    host.device.type = QStringLiteral("R5K");
    SettingsExtensions ext;
    ext.firmware_rows = [](SettingsDialog& v, QVBoxLayout* column) {
      new FirmwareRows(v, column, [] { return std::shared_ptr<CDCReader>(); });
    };
    SettingsDialog view(_s.get(), &host, ext);
    QWidget holder;
    auto* lay = new QVBoxLayout(&holder);
    lay->setContentsMargins(0, 0, 0, 0);
    view._content->setParent(&holder);
    lay->addWidget(view._content);
    BodyGivenBack give_back{view._content, &view, true};
    holder.resize(660, 620);
    holder.show();
    QVERIFY(ostrel::test::window_exposed(&holder));
    view._switch_page(1);
    auto* check = view._content->findChild<QPushButton*>(QStringLiteral("s5FwCheck"));
    QVERIFY(check);
    check->click();
    auto* status = view._content->findChild<QLabel*>(QStringLiteral("s5FwCheckStatus"));
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), QStringLiteral("check failed: connection refused"), 5000);
    QVERIFY(test::at_rest({&holder, &view}));
    const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots"));
    QDir().mkpath(dir);
    QVERIFY(holder.grab().save(QDir(dir).filePath(QStringLiteral("settings_device_fw_failed_%1.png").arg(theme))));
    const QStringList cut = test::cut_texts(status->parentWidget());
    QVERIFY2(cut.isEmpty(), qPrintable(cut.join("; ")));
  }

  // --- Firmware from a file ------------------------------------------------------------------

  // A 2 MiB image chosen in the file dialog reaches the fake deck whole, with the progress
  // dialog counting in MB; neither Escape nor a close request ends it meanwhile.
  void flash_from_file_to_the_fake_deck() {
    FirmwareDeck fw;
    QVERIFY(fw.open(5.0));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.bin"));
    const QByteArray image = firmware_image(2 * 1024 * 1024);
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(image);
    }
    FakeSettingsHost host;
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [&] { return fw.reader; });
    MessageBoxAnswerer boxes;
    QStringList labels;
    QList<int> values;
    bool survived_escape = false, title_ok = false, running = false, watching_values = false;
    FileDialogAnswerer pick(path, [&] {
      QProgressDialog* p = rows->progress_dialog();
      if (!p) return;
      running = running || rows->ota_running();  // what keeps the settings view from closing
      if (!labels.contains(p->labelText())) labels << p->labelText();
      // Every value the bar takes, not only those a poll happens to see: the last step to
      // 100 and the dialog's close can fall between two polls.
      if (!watching_values) {
        watching_values = true;
        values << p->value();
        QObject::connect(p->findChild<QProgressBar*>(), &QProgressBar::valueChanged, p, [&](int v) {
          if (values.last() != v) values << v;
        });
      }
      if (!survived_escape && p->value() > 10) {
        title_ok = p->windowTitle() == QStringLiteral("Updating Firmware") && p->windowModality() == Qt::WindowModal;
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(p, &esc);
        p->close();
        p->reject();
        survived_escape = p->isVisible();
      }
    });
    QVERIFY(!rows->ota_running());
    rows->_on_s5_fw_browse();
    // The file is read beside the window; the upload follows once it has been.
    QTRY_VERIFY_WITH_TIMEOUT(boxes.seen.size() == 1, 30000);
    QVERIFY(!rows->ota_running());
    QVERIFY(survived_escape);
    QVERIFY(title_ok);
    QVERIFY(running);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, QStringLiteral("Firmware Update"));
    QCOMPARE(boxes.seen[0].text, QStringLiteral("Update complete. The device is rebooting."));
    const auto payloads = fw.deck.payloads();
    QCOMPARE(payloads.size(), 1);
    QCOMPARE(payloads[0].header, QStringLiteral("FW_UPDATE,2097152"));
    QVERIFY(payloads[0].data == image);
    QVERIFY(labels.contains(QStringLiteral("Updating\u2026 1.0 / 2.0 MB")));
    QVERIFY(values.contains(50));
    QCOMPARE(values.last(), 100);
  }

  // What the file rule lets through: one byte over 4 MiB is refused before anything starts,
  // exactly 4 MiB is sent, an empty file goes to the worker and comes back refused.
  void firmware_file_limits_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("header");  // the transfer header the deck saw, "" none
    constexpr int kMost = int(FirmwareUpdateWorker::kMaxFirmwareBytes);
    QTest::newRow("over") << kMost + 1 << "Error" << "File too large (max 4MB)" << "";
    QTest::newRow("exactly 4 MiB") << kMost << "Firmware Update" << "Update failed:\nDevice rejected: FW_UPDATE_ERR,BUSY"
                                   << QString("FW_UPDATE,%1").arg(kMost);
    QTest::newRow("empty") << 0 << "Firmware Update" << "Update failed:\nInvalid firmware size: 0 bytes" << "";
  }
  void firmware_file_limits() {
    QFETCH(int, size);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, header);
    FirmwareDeck fw;
    QVERIFY(fw.open(5.0));
    // The deck refuses at the header: enough to see what was offered without a long transfer.
    FakeDeck::Script refuse;
    refuse.answer = FakeDeck::Answer::ErrOnHeader;
    refuse.reason = QStringLiteral("BUSY");
    fw.deck.set_transfer_script(QStringLiteral("FW_UPDATE"), refuse);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.bin"));
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write(QByteArray(size, '\x5a'));
    }
    FakeSettingsHost host;
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [&] { return fw.reader; });
    MessageBoxAnswerer boxes;
    FileDialogAnswerer pick(path);
    rows->_on_s5_fw_browse();
    QTRY_COMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, title);
    QCOMPARE(boxes.seen[0].text, text);
    QStringList headers;
    for (const auto& l : fw.deck.lines()) {
      if (l.text.startsWith(QLatin1String("FW_UPDATE"))) headers << l.text;
    }
    QCOMPARE(headers, header.isEmpty() ? QStringList() : QStringList{header});
  }

  // A firmware file on a disk that keeps its reader waiting (2.5 s here): the window goes on
  // while it is read, and the flow then goes on with it (here to the missing link's message).
  void a_slow_file_is_read_beside_the_window() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("deck.bin"));
    SlowFile file(path, QByteArray(16, '\x5a'), 2500);
    QVERIFY(file.made);
    FakeSettingsHost host;
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [] { return nullptr; });
    MessageBoxAnswerer boxes;
    FileDialogAnswerer pick(path);
    GuiStallProbe probe;
    probe.start();
    rows->_on_s5_fw_browse();
    const bool told_before_read = !boxes.seen.isEmpty();
    QTRY_COMPARE_WITH_TIMEOUT(boxes.seen.size(), 1, 15000);
    QVERIFY(!told_before_read);
    QVERIFY(file.written);
    QCOMPARE(boxes.seen[0].text, QStringLiteral("No USB device connected. Connect via USB and try again."));
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
  }

  void flashing_needs_an_open_port() {
    FakeSettingsHost host;
    SettingsDialog view(_s.get(), &host);
    QWidget column_host;
    auto* rows = new FirmwareRows(view, new QVBoxLayout(&column_host), [] { return nullptr; });
    MessageBoxAnswerer boxes;
    rows->_run_ota_lean(QByteArray(16, 'x'));
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].text, QStringLiteral("No USB device connected. Connect via USB and try again."));
    QVERIFY(!rows->progress_dialog());
  }
};

OSTREL_QTEST_MAIN(TestSoftwareUpdates)
#include "test_software_updates.moc"
