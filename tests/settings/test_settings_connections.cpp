// The Connections page against a real Secret Service (gnome-keyring on a private D-Bus): the
// cards' "connected" rules and grouping, the account card's sign-out, and service forms lifted
// inline: Save moves a card, Back saves nothing, and a form never outlives its dialog.
#include "core/account_token.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "integrations/common/service_status.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "support/secret_service_fixture.h"
#include "support/local_favicons.h"
#include "support/http_fake_server.h"
#include "support/keyring_calls.h"
#include "support/test_env.h"
#include "ui/favicon_cache.h"
#include "ui/s5_service_card.h"

#include <QBuffer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTcpServer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace ostrel;
using namespace ostrel::test;

namespace {

std::unique_ptr<QSettings> fresh_settings() {
  auto s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("conn.ini")), QSettings::IniFormat);
  s->clear();
  s->sync();
  return s;
}

QString b64url(const QByteArray& data) {
  return QString::fromLatin1(data.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString account_token(qint64 exp) {
  const QByteArray payload = QStringLiteral("{\"email\":\"a@b.c\",\"exp\":%1}").arg(exp).toUtf8();
  return b64url("{\"alg\":\"HS256\"}") + "." + b64url(payload) + "." + b64url("sig");
}

QStringList names_in(QWidget* group) {
  QStringList out;
  auto* lay = qobject_cast<QVBoxLayout*>(group->layout());
  for (int i = 0; i < lay->count(); ++i) {
    if (QWidget* w = lay->itemAt(i)->widget()) out << w->property("service").toString();
  }
  return out;
}

bool port_free(quint16 port) {
  QTcpServer probe;
  return probe.listen(QHostAddress(QStringLiteral("127.0.0.1")), port);
}

}  // namespace

class TestSettingsConnections : public QObject {
  Q_OBJECT
  SecretServiceFixture service;

  struct Page {
    std::unique_ptr<SettingsDialog> view;
    ConnectionsPage* conn = nullptr;
  };
  Page open(QSettings* s) {
    Page p;
    p.view = std::make_unique<SettingsDialog>(s, nullptr);
    p.view->_content->resize(820, 700);
    p.view->_switch_page(2);
    p.conn = p.view->connections();
    return p;
  }
  bool probed(const Page& p) { return wait_until([&] { return p.conn->probe_applied(); }, 10000); }

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    OSTREL_REQUIRE_TOOL("gnome-keyring-daemon");
    QVERIFY2(service.start(), qPrintable(service.error()));
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));  // the fallback pictures
  }
  void cleanupTestCase() {
    set_credential_store(nullptr);
    service.stop();
  }
  void init() {
    for (const char* k : {"ha_token", "discord_access_token", "spotify_access_token", "obs_password", "ostrel_jwt"})
      forget_secret(QString::fromLatin1(k));
  }

  void nothing_configured() {
    auto s = fresh_settings();
    Page p = open(s.get());
    QVERIFY(probed(p));
    QCOMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("0 / 6 CONNECTED"));
    QVERIFY(p.conn->other_header()->isVisibleTo(p.conn->list_host()));
    QVERIFY(p.conn->other_group()->isVisibleTo(p.conn->list_host()));
    QCOMPARE(p.conn->other_caret()->text(), QStringLiteral("\u25BE"));
    QCOMPARE(names_in(p.conn->other_group()), _service_names());
    QVERIFY(names_in(p.conn->top_group()).isEmpty());
  }

  // The rules read the real credential store: a token counts, a setting alone may not.
  // Every card starts with its own picture; a favicon fetched off the GUI thread replaces it,
  // a failed one leaves it.
  void favicons_replace_fallbacks() {
    QImage red(64, 64, QImage::Format_ARGB32);
    red.fill(QColor(255, 0, 0));
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    red.save(&buf, "PNG");
    HttpFakeServer http([&png](httplib::Server& srv) {
      srv.Get("/s2/favicons", [&png](const httplib::Request& r, httplib::Response& res) {
        if (r.get_param_value("domain") == "discord.com") {
          res.set_content(png.toStdString(), "image/png");
        } else {
          res.status = 404;
        }
      });
    });
    keep_favicons_local(http.base());
    auto s = fresh_settings();
    Page p = open(s.get());
    auto center = [&](const char* name) {
      const QPixmap pm = p.conn->_conn_cards.at(QString::fromLatin1(name))->_icon->pixmap(Qt::ReturnByValue);
      return !pm.isNull() ? pm.toImage().pixelColor(pm.width() / 2, pm.height() / 2) : QColor();
    };
    for (const QString& name : _service_names())
      QTRY_VERIFY2_WITH_TIMEOUT(center(name.toLatin1().constData()).isValid(), qPrintable(name), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(center("Discord"), QColor(255, 0, 0), 5000);
    QVERIFY(center("Spotify") != QColor(255, 0, 0));
    QFile::remove(_favicon_path(QStringLiteral("discord.com")));
    keep_favicons_local();
  }

  void configured_cards_move_up() {
    auto s = fresh_settings();
    s->setValue(QStringLiteral("obs_host"), QStringLiteral("studio.lan"));
    s->setValue(QStringLiteral("ha_url"), QStringLiteral("http://ha.lan:8123"));
    s->setValue(QStringLiteral("printer_type"), QStringLiteral("bambu_cloud"));
    s->setValue(QStringLiteral("printer_bambu_cloud_serial"), QStringLiteral("01S00"));
    s->sync();
    QVERIFY(store_secret(QStringLiteral("ha_token"), QStringLiteral("t0ken")));
    QVERIFY(store_secret(QStringLiteral("discord_access_token"), QStringLiteral("d1sc")));
    QVERIFY(store_secret(QStringLiteral("ostrel_jwt"), account_token(QDateTime::currentSecsSinceEpoch() - 60)));  // expired
    Page p = open(s.get());
    QVERIFY(probed(p));
    QCOMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("4 / 6 CONNECTED"));
    QCOMPARE(names_in(p.conn->top_group()),
             (QStringList{"Smart Home", "Discord", "OBS Studio", "3D Printer"}));
    QCOMPARE(names_in(p.conn->other_group()), (QStringList{"Spotify", "Ostrel Account"}));
    QVERIFY(stored_secret(QStringLiteral("ostrel_jwt")).isEmpty());  // the expired token is gone
    QCOMPARE(p.conn->other_caret()->text(), QStringLiteral("\u25B8"));
    QVERIFY(!p.conn->other_group()->isVisibleTo(p.conn->list_host()));

    // The user's expansion outlives later regroupings.
    QTest::mouseClick(p.conn->other_header(), Qt::LeftButton);
    QVERIFY(p.conn->other_group()->isVisibleTo(p.conn->list_host()));
    forget_secret(QStringLiteral("ha_token"));
    p.view->_refresh_conn_cards();  // the keyring answers later; the cards wait for it
    QTRY_COMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("3 / 6 CONNECTED"));
    QVERIFY(p.conn->other_group()->isVisibleTo(p.conn->list_host()));
    QCOMPARE(names_in(p.conn->other_group()), (QStringList{"Spotify", "Smart Home", "Ostrel Account"}));
  }

  void everything_configured_then_sign_out() {
    auto s = fresh_settings();
    s->setValue(QStringLiteral("obs_host"), QStringLiteral("localhost"));
    s->setValue(QStringLiteral("ha_url"), QStringLiteral("http://ha"));
    s->setValue(QStringLiteral("printer_type"), QStringLiteral("octoprint"));
    s->setValue(QStringLiteral("printer_octoprint_host"), QStringLiteral("octo.lan"));
    s->setValue(QStringLiteral("ostrel_username"), QStringLiteral("a@b.c"));
    s->sync();
    for (const char* k : {"ha_token", "discord_access_token", "spotify_access_token"}) {
      QVERIFY(store_secret(QString::fromLatin1(k), QStringLiteral("x")));
    }
    QVERIFY(store_secret(QStringLiteral("ostrel_jwt"), account_token(QDateTime::currentSecsSinceEpoch() + 3600)));
    Page p = open(s.get());
    QVERIFY(probed(p));
    QCOMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("6 / 6 CONNECTED"));
    QVERIFY(!p.conn->other_header()->isVisibleTo(p.conn->list_host()));
    QVERIFY(!p.conn->other_group()->isVisibleTo(p.conn->list_host()));
    // The account card's EDIT signs out at once, without a form.
    _S5ServiceCard* account = p.conn->_conn_cards.at(QStringLiteral("Ostrel Account"));
    account->_edit_btn->click();
    QVERIFY(!p.conn->editing());
    QVERIFY(stored_secret(QStringLiteral("ostrel_jwt")).isEmpty());
    // The user name goes once the keyring has let the token go.
    QTRY_VERIFY(!s->contains(QStringLiteral("ostrel_username")));
    QTRY_VERIFY(!account->is_connected());
    QCOMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("5 / 6 CONNECTED"));
  }

  // The page is built before the first-run setup runs (and kept): a service the setup saved
  // shows at the next opening, as does one forgotten elsewhere.
  void a_service_saved_elsewhere_shows_at_the_next_opening() {
    auto s = fresh_settings();
    Page p = open(s.get());
    QWidget host;
    host.resize(840, 720);
    p.view->_content->setParent(&host);
    // The view's body goes back to the view before the host goes, whatever the test found.
    struct Back {
      Page& p;
      ~Back() { p.view->_content->setParent(p.view.get()); }
    } back{p};
    host.show();
    QVERIFY(probed(p));
    QCOMPARE(p.conn->_s5_conn_count_lbl->text(), QStringLiteral("0 / 6 CONNECTED"));
    host.hide();  // the settings slid out; the setup runs

    {
      OBSLoginDialog setup_obs(s.get());
      setup_obs._host_edit->setText(QStringLiteral("studio.lan"));
      find_button(&setup_obs, QStringLiteral("Save"))->click();
      QCOMPARE(setup_obs.result(), int(QDialog::Accepted));
    }
    QVERIFY(store_secret(QStringLiteral("discord_access_token"), QStringLiteral("d1sc")));
    host.show();
    QVERIFY(wait_until([&] { return p.conn->_s5_conn_count_lbl->text() == QStringLiteral("2 / 6 CONNECTED"); }, 10000));
    QCOMPARE(names_in(p.conn->top_group()), (QStringList{"Discord", "OBS Studio"}));

    host.hide();
    // (A read already under way answers what it found: those of the last showing end first.)
    QVERIFY(wait_until([] { return _secret_reads_pending() == 0; }, 10000));
    forget_secret(QStringLiteral("discord_access_token"));
    host.show();
    QVERIFY(wait_until([&] { return p.conn->_s5_conn_count_lbl->text() == QStringLiteral("1 / 6 CONNECTED"); }, 10000));
    QCOMPARE(names_in(p.conn->top_group()), QStringList{"OBS Studio"});
  }

  void obs_form_inline_save_and_back() {
    auto s = fresh_settings();
    Page p = open(s.get());
    QVERIFY(probed(p));
    _S5ServiceCard* obs = p.conn->_conn_cards.at(QStringLiteral("OBS Studio"));
    obs->_connect_btn->click();
    QVERIFY(p.conn->editing());
    QVERIFY(!p.conn->list_host()->isVisibleTo(p.view->_content));
    auto* dlg = qobject_cast<OBSLoginDialog*>(p.conn->active_dialog());
    QVERIFY(dlg);
    QVERIFY(!dlg->isVisible());
    QVERIFY(p.conn->editor_host()->isAncestorOf(dlg->_host_edit));
    dlg->_host_edit->setText(QStringLiteral("studio.lan"));
    QPushButton* save = find_button(p.conn->editor_host(), QStringLiteral("Save"));
    QVERIFY(save);
    save->click();
    QVERIFY(!p.conn->editing());
    QCOMPARE(s->value(QStringLiteral("obs_host")).toString(), QStringLiteral("studio.lan"));
    QVERIFY(obs->is_connected());
    QCOMPARE(names_in(p.conn->top_group()), QStringList{"OBS Studio"});

    // Back rejects the form: nothing it holds is stored.
    obs->_edit_btn->click();
    dlg = qobject_cast<OBSLoginDialog*>(p.conn->active_dialog());
    QVERIFY(dlg);
    QCOMPARE(dlg->_host_edit->text(), QStringLiteral("studio.lan"));
    dlg->_host_edit->setText(QStringLiteral("elsewhere.lan"));
    p.conn->editor_back()->click();
    QVERIFY(!p.conn->editing());
    QCOMPARE(s->value(QStringLiteral("obs_host")).toString(), QStringLiteral("studio.lan"));

    // A form that cannot be built leaves the list as it was.
    p.conn->_show_service_config([]() -> FramelessDialog* { throw std::runtime_error("no form"); },
                                 QStringLiteral("OBS Studio"));
    QVERIFY(!p.conn->editing());
    QVERIFY(p.conn->list_host()->isVisibleTo(p.view->_content));
  }

  // The Spotify form's sign-in listens on a port: Back ends the dialog, its form and its
  // worker together, and the port is free again.
  void lifted_form_goes_with_its_dialog() {
    auto s = fresh_settings();
    Page p = open(s.get());
    QVERIFY(probed(p));
    p.conn->_conn_cards.at(QStringLiteral("Spotify"))->_connect_btn->click();
    QPointer<SpotifyLoginDialog> dlg = qobject_cast<SpotifyLoginDialog*>(p.conn->active_dialog());
    QVERIFY(dlg);
    QPointer<QWidget> form = dlg->_content;
    const quint16 port = free_tcp_port();
    dlg->_configure_worker = [port](_SpotifyAuthWorker* w) {
      w->set_listen_port(port);
      w->set_wait_ms(60000);
      w->set_url_opener([](const QUrl&) {});  // the browser never answers
    };
    dlg->_id_edit->setText(QStringLiteral("cid"));
    dlg->_auth_btn->click();
    QVERIFY(wait_until([&] { return !port_free(port); }, 5000));
    QPointer<_SpotifyAuthWorker> worker = dlg->_worker;
    QVERIFY(worker);
    p.conn->editor_back()->click();
    QVERIFY(!p.conn->editing());
    QTRY_VERIFY_WITH_TIMEOUT(dlg.isNull() && form.isNull(), 3000);  // deleted later, by the event loop
    QVERIFY(wait_until([&] { return port_free(port); }, 3000));
    QVERIFY(wait_until([&] { return worker.isNull(); }, 3000));
    QVERIFY(stored_secret(QStringLiteral("spotify_access_token")).isEmpty());
  }
};

OSTREL_QTEST_MAIN(TestSettingsConnections)
#include "test_settings_connections.moc"
