// Which services count as set up: every rule on its own, the credential store failing, and
// the account token's expiry.
#include "core/account_token.h"
#include "core/credential_store.h"
#include "core/secrets.h"
#include "integrations/common/service_status.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QtTest>

using namespace ostrel;

namespace {

// Builds a JWT by hand: header and payload as base64url without padding, joined by dots. The third
// part is fixed text, not a signature computed over the other two. A negative argument puts exp in
// the past, so the token is already expired.
QString token_expiring_in(qint64 seconds) {
  auto part = [](const QJsonObject& o) {
    return QString::fromLatin1(QJsonDocument(o).toJson(QJsonDocument::Compact).toBase64(
        QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
  };
  const qint64 exp = QDateTime::currentSecsSinceEpoch() + seconds;
  return part({{"alg", "HS256"}}) + "." + part({{"exp", exp}, {"email", "me@example.org"}}) + ".c2ln";
}

}  // namespace

// QtTest calls init() and cleanup() around each test slot, so no slot sees another's secrets. The
// settings file is shared on disk, so the slots that write to it clear it first.
class TestServiceStatus : public QObject {
  Q_OBJECT
  std::shared_ptr<test::MemoryCredentialStore> _store;

 private slots:
  // Replaces the store and resets the account token cache together, so that nothing carries over
  // from the previous test or table row.
  void init() {
    _store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(_store);
    _reset_jwt_cache();
  }
  void cleanup() { set_credential_store(nullptr); }

  void rules_table() {
    struct Case {
      const char* what;
      QList<QPair<QString, QString>> settings;
      QList<QPair<QString, QString>> secrets;
      QStringList connected;  // every other service must read not connected
    };
    const QList<Case> cases = {
        {"nothing stored", {}, {}, {}},
        {"Home Assistant address alone", {{"ha_url", "http://ha.local:8123"}}, {}, {}},
        {"Home Assistant token alone", {}, {{"ha_token", "t0k3n"}}, {}},
        {"Home Assistant both", {{"ha_url", "http://ha.local:8123"}}, {{"ha_token", "t0k3n"}}, {"Smart Home"}},
        {"OBS host only (no password needed)", {{"obs_host", "localhost"}}, {}, {"OBS Studio"}},
        {"OBS port without host", {{"obs_port", "4455"}}, {}, {}},
        {"Discord client id without a token", {{"discord_client_id", "123"}}, {{"discord_client_secret", "s"}}, {}},
        {"Discord token", {}, {{"discord_access_token", "a"}}, {"Discord"}},
        {"Spotify app without sign-in", {}, {{"spotify_client_id", "c"}, {"spotify_refresh_token", "r"}}, {}},
        {"Spotify token", {}, {{"spotify_access_token", "a"}}, {"Spotify"}},
        {"printer type without its host", {{"printer_type", "octoprint"}, {"printer_moonraker_host", "h"}}, {}, {}},
        {"printer type with its host", {{"printer_type", "moonraker"}, {"printer_moonraker_host", "10.0.0.5"}}, {},
         {"3D Printer"}},
        {"printer host without a type", {{"printer_octoprint_host", "h"}}, {}, {}},
        {"cloud printer without serial", {{"printer_type", "bambu_cloud"}, {"printer_bambu_cloud_email", "e"}}, {},
         {}},
        {"cloud printer with serial", {{"printer_type", "bambu_cloud"}, {"printer_bambu_cloud_serial", "01S"}}, {},
         {"3D Printer"}},
    };
    for (const Case& c : cases) {
      // QtTest runs init() once for the whole slot, so each row calls it again. Otherwise the
      // token from the "Discord token" row would still be stored in the next row, which expects
      // Discord to be not connected.
      init();
      QSettings s(QDir::home().filePath("svc-status.ini"), QSettings::IniFormat);
      // The ini file outlives the row. Without this, ha_url from the second row would meet
      // ha_token in the third, and Smart Home would read connected where nothing should.
      s.clear();
      for (const auto& kv : c.settings) s.setValue(kv.first, kv.second);
      for (const auto& kv : c.secrets) _set_secret(kv.first, kv.second);
      for (const QString& name : _service_names()) {
        // Comparing for equality checks both directions: the listed services must be connected and
        // the others must not. A failure leaves the slot, so later rows don't run.
        QVERIFY2(_svc_connected(s, name) == c.connected.contains(name),
                 qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(c.what), name)));
      }
      QVERIFY(!_svc_connected(s, QStringLiteral("spotify")));  // names are the cards' own
    }
  }

  // The stored secrets stay in place; only the store's reachability changes between the checks.
  void unreadable_credentials_count_as_missing() {
    QSettings s(QDir::home().filePath("svc-status.ini"), QSettings::IniFormat);
    s.clear();
    s.setValue("ha_url", "http://ha.local:8123");
    _set_secret("ha_token", "t0k3n");
    _set_secret("discord_access_token", "a");
    // Shows that the setup is complete, so the failure below comes from the store and not from a
    // missing setting.
    QVERIFY(_svc_connected(s, SVC_SMART_HOME));
    // The installed store is this same shared object, so the flag takes effect without setting it
    // again.
    _store->unreachable = true;
    QVERIFY(!_svc_connected(s, SVC_SMART_HOME));
    QVERIFY(!_svc_connected(s, SVC_DISCORD));
  }

  void account_needs_a_token_that_has_not_expired() {
    QSettings s(QDir::home().filePath("svc-status.ini"), QSettings::IniFormat);
    QVERIFY(!_svc_connected(s, SVC_ACCOUNT));
    _set_ostrel_jwt(token_expiring_in(3600));
    QVERIFY(_svc_connected(s, SVC_ACCOUNT));
    // An expiry 60 seconds ago replaces the valid token, so the result has to flip on the date
    // alone.
    _set_ostrel_jwt(token_expiring_in(-60));
    QVERIFY(!_svc_connected(s, SVC_ACCOUNT));
    QVERIFY(_get_ostrel_jwt().isEmpty());  // the expired token is gone
  }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included below.
OSTREL_QTEST_MAIN(TestServiceStatus)
#include "test_service_status.moc"
