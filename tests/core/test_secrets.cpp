// Secrets, migrations and the account token over an in-memory credential store.
#include "core/account_token.h"
#include "core/credential_migrations.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QDateTime>
#include <QtTest>

#include <thread>
#include <vector>

using namespace ostrel;
using ostrel::test::MemoryCredentialStore;

namespace {
// Base64url text for a token segment. toBase64 pads with '=' to a multiple of four, and the
// unpadded form strips that again: "{}" becomes "e30=" and then "e30".
QByteArray b64url(const QByteArray& raw, bool padded) {
  QByteArray out = raw.toBase64(QByteArray::Base64UrlEncoding);
  if (!padded) while (out.endsWith('=')) out.chop(1);
  return out;
}
// Joins header, payload and a fixed signature that does not depend on the payload, so a test can
// choose the claims freely. The padded flag reaches the payload alone; the header segment stays
// unpadded.
QString jwt(const QByteArray& payload_json, bool padded = false) {
  return QString::fromLatin1(b64url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}", false) + "." + b64url(payload_json, padded) +
                             ".c2lnbmF0dXJl");
}
// Whole seconds, the unit of the exp claim, so the tests can place an expiry before or after the
// present.
qint64 now_s() { return QDateTime::currentSecsSinceEpoch(); }
// The tests query the memory store directly under this name, past _get_secret, to prove where a
// secret was filed.
const QString kSvc = QStringLiteral("OstrelControl");
}  // namespace

// QtTest calls init before and cleanup after each test function, and for each data row, so secrets
// and settings do not carry over between them.
class TestSecrets : public QObject {
  Q_OBJECT
  std::shared_ptr<MemoryCredentialStore> store;
  // Held by pointer so that each test can build its own in init and drop it in cleanup.
  std::unique_ptr<ostrel::test::TestEnv> env;

 private slots:
  // The store is shared: the code under test uses it while the test keeps a handle with which to
  // make it fail or to look inside.
  void init() {
    env = std::make_unique<ostrel::test::TestEnv>();
    store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(store);
    // The decoded token is remembered outside the store, so a new store alone would not make the
    // account code forget the token of an earlier test.
    _reset_jwt_cache();
  }
  // The store is taken away from the code under test before the environment goes.
  void cleanup() {
    set_credential_store(nullptr);
    env.reset();
  }

  void masked_hint_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("hint");
    // Twelve bullets whatever the length of the value, so the hint does not tell how long the
    // secret is. The last four characters follow from five characters on; at four they would be
    // the whole secret.
    const QString dots(12, QChar(0x2022));
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("one char") << "x" << dots;
    QTest::newRow("four chars") << "abcd" << dots;
    QTest::newRow("five chars") << "abcde" << dots + "bcde";
    QTest::newRow("eight chars") << "12345678" << dots + "5678";
  }
  void masked_hint() {
    QFETCH(QString, value);
    QFETCH(QString, hint);
    QCOMPARE(_masked_hint(value), hint);
  }

  // A host key is built from the printer type, but the ending of a secret key differs by type. An
  // empty key means that the type stores no secret, which the printer migration below depends on.
  void printer_keys() {
    QCOMPARE(_printer_host_key("moonraker"), QString("printer_moonraker_host"));
    QCOMPARE(_printer_secret_key("moonraker"), QString());
    QCOMPARE(_printer_secret_key("flashforge"), QString());
    QCOMPARE(_printer_secret_key("octoprint"), QString("printer_octoprint_api_key"));
    QCOMPARE(_printer_secret_key("bambu"), QString("printer_bambu_access_code"));
    QCOMPARE(_printer_secret_key("bambu_cloud"), QString("printer_bambu_cloud_token"));
  }

  void secrets_round_trip_under_the_service_name() {
    // The ü shows that text outside ASCII survives the way into the store and back.
    QVERIFY(_set_secret("ha_token", "tok-ü-1234"));
    QVERIFY(store->contains(kSvc, "ha_token"));
    QCOMPARE(_get_secret("ha_token"), QString("tok-ü-1234"));
    _del_secret("ha_token");
    QCOMPARE(_get_secret("ha_token"), QString());
    _del_secret("never_stored");  // nothing visible happens
    QCOMPARE(_get_secret("never_stored"), QString());
  }

  void failing_store_reads_empty_and_reports_false_without_logging_the_secret() {
    QVERIFY(_set_secret("obs_password", "hunter2-secret"));
    // Set after a successful write, so the secret does exist and the empty read below comes from
    // the failure, not from a missing entry.
    store->unreachable = true;
    QCOMPARE(_get_secret("obs_password"), QString());
    // Must be announced before the call that logs it. QtTest also fails the test if the announced
    // warning does not come, so this checks that the failure is reported.
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression("^Could not store credential 'obs_password' in the credential store: .*"));
    QVERIFY(!_set_secret("obs_password", "hunter2-secret"));
    _del_secret("obs_password");  // debug level only
  }

  // Eight threads write and read at once, each under its own key, so the final value of a key
  // depends on one thread alone: the last of 50 writes is j = 49.
  void secrets_from_many_threads() {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
      ts.emplace_back([i] {
        for (int j = 0; j < 50; ++j) {
          const QString k = QStringLiteral("k%1").arg(i);
          _set_secret(k, QString::number(j));
          _get_secret(k);
        }
      });
    for (auto& t : ts) t.join();
    QCOMPARE(_get_secret("k3"), QString("49"));
  }

  // Runs the migration three times over the same settings: with one key refused, with the store
  // accepting again, and after the marker is set. A setting is removed only once its secret has
  // been stored, so a refusal loses nothing.
  void secret_migration_moves_only_what_the_store_accepted() {
    auto s = open_settings();
    s->setValue("discord_access_token", "dat");
    s->setValue("obs_password", "obs");
    s->setValue("ha_token", "ha");
    s->setValue("spotify_client_id", "");  // empty: nothing to move
    s->setValue("unrelated_key", "stays");
    // One refused key among accepted ones shows that a failure does not hold back the others.
    store->refused_keys = {"obs_password"};
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("'obs_password'"));
    _migrate_secrets_to_keyring(*s);
    QCOMPARE(_get_secret("discord_access_token"), QString("dat"));
    QCOMPARE(_get_secret("ha_token"), QString("ha"));
    QVERIFY(!s->contains("discord_access_token"));
    QVERIFY(!s->contains("ha_token"));
    QCOMPARE(s->value("obs_password").toString(), QString("obs"));  // refused: stays behind
    QVERIFY(!store->contains(kSvc, "obs_password"));
    QVERIFY(!s->contains("_secrets_migrated"));  // so the next start tries again
    QCOMPARE(s->value("unrelated_key").toString(), QString("stays"));

    store->refused_keys.clear();
    // The retry finds only obs_password left to move, and with nothing refused it sets the marker.
    _migrate_secrets_to_keyring(*s);
    QCOMPARE(_get_secret("obs_password"), QString("obs"));
    QVERIFY(!s->contains("obs_password"));
    QCOMPARE(s->value("_secrets_migrated").toBool(), true);

    // Once marked it never runs again.
    s->setValue("ha_token", "new");
    // ha_token is back in the settings, but the marker stops the run before it can overwrite the
    // stored "ha" with "new".
    _migrate_secrets_to_keyring(*s);
    QCOMPARE(s->value("ha_token").toString(), QString("new"));
    QCOMPARE(_get_secret("ha_token"), QString("ha"));
  }

  void secret_migration_with_unreachable_store_keeps_everything() {
    auto s = open_settings();
    s->setValue("spotify_refresh_token", "r");
    store->unreachable = true;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("'spotify_refresh_token'"));
    _migrate_secrets_to_keyring(*s);
    QCOMPARE(s->value("spotify_refresh_token").toString(), QString("r"));
    QVERIFY(!s->value("_secrets_migrated", false).toBool());
  }

  // Each row gives the old shared printer settings and what should appear under the keys of the
  // printer's own type. Empty inputs are not written at all.
  void printer_migration_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("old_secret_key");
    QTest::addColumn<QString>("old_secret");
    // expected: settings written (key=value;...), secret written (key=value or empty)
    QTest::addColumn<QString>("want_settings");
    QTest::addColumn<QString>("want_secret");
    QTest::newRow("bambu full") << "bambu" << "10.0.0.5" << "SN1" << "printer_access_code" << "code"
                                << "printer_bambu_host=10.0.0.5;printer_bambu_serial=SN1"
                                << "printer_bambu_access_code=code";
    QTest::newRow("bambu host only") << "bambu" << "10.0.0.5" << "" << "" << ""
                                     << "printer_bambu_host=10.0.0.5" << "";
    QTest::newRow("octoprint") << "octoprint" << "op.local" << "" << "printer_api_key" << "k"
                               << "printer_octoprint_host=op.local" << "printer_octoprint_api_key=k";
    // This type has no secret key and takes no serial, so both are left uncopied although they are
    // present.
    QTest::newRow("moonraker host only") << "moonraker" << "m.local" << "SN" << "printer_api_key" << "k"
                                         << "printer_moonraker_host=m.local" << "";
    // Without a host nothing is copied, not even the secret that is there.
    QTest::newRow("no host") << "octoprint" << "" << "" << "printer_api_key" << "k" << "" << "";
  }
  // Compares the settings before and after the run, so an unexpected extra key fails the test just
  // as a missing one does.
  void printer_migration() {
    QFETCH(QString, type);
    QFETCH(QString, host);
    QFETCH(QString, serial);
    QFETCH(QString, old_secret_key);
    QFETCH(QString, old_secret);
    QFETCH(QString, want_settings);
    QFETCH(QString, want_secret);
    auto s = open_settings();
    s->clear();
    s->setValue("printer_type", type);
    if (!host.isEmpty()) s->setValue("printer_host", host);
    if (!serial.isEmpty()) s->setValue("printer_serial", serial);
    if (!old_secret_key.isEmpty()) QVERIFY(_set_secret(old_secret_key, old_secret));
    const QStringList before = s->allKeys();
    // Counted after the old secret is stored, so growth can only come from the migration.
    const int secrets_before = store->size();
    _migrate_printer_keys(*s);

    QCOMPARE(s->value("_printer_keys_migrated").toBool(), true);
    QStringList added = s->allKeys();
    for (const QString& k : before) added.removeAll(k);
    // The marker is checked above and is no part of the wanted list.
    added.removeAll("_printer_keys_migrated");
    QStringList want = want_settings.isEmpty() ? QStringList() : want_settings.split(';');
    QStringList got;
    for (const QString& k : added) got << k + "=" + s->value(k).toString();
    got.sort();
    want.sort();
    QCOMPARE(got, want);
    // Originals stay where they are.
    for (const QString& k : before) QVERIFY(s->contains(k));
    if (want_secret.isEmpty()) {
      QCOMPARE(store->size(), secrets_before);
    } else {
      const QStringList kv = want_secret.split('=');
      QCOMPARE(_get_secret(kv[0]), kv[1]);
      if (!old_secret_key.isEmpty()) QCOMPARE(_get_secret(old_secret_key), old_secret);
    }
    // Marked: a second run copies nothing new.
    s->setValue("printer_host", "changed");
    // Had this run copied again, the key of the type would now hold "changed" instead of the row's
    // host.
    _migrate_printer_keys(*s);
    if (!want_settings.isEmpty()) QCOMPARE(s->value(_printer_host_key(type)).toString(), host);
  }

  void jwt_decoding_data() {
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<double>("exp");
    QTest::addColumn<QString>("email");
    // These 34 bytes are one more than a multiple of three, so base64 needs two '=': 46 characters
    // unpadded, 48 padded. Both forms must decode alike.
    const QByteArray p = "{\"exp\":1900000000,\"email\":\"a@b.c\"}";
    QTest::newRow("unpadded") << jwt(p) << true << 1900000000.0 << "a@b.c";
    QTest::newRow("padded") << jwt(p, true) << true << 1900000000.0 << "a@b.c";
    QTest::newRow("padding needed twice") << jwt("{\"exp\":5}") << true << 5.0 << "";
    // An empty object is still a valid token; missing claims read as 0 and as empty text.
    QTest::newRow("no claims") << jwt("{}") << true << 0.0 << "";
    // The two escapes are the UTF-8 bytes of ö. The r after them is no hex digit, so the second
    // escape ends there.
    QTest::newRow("utf8 email") << jwt("{\"email\":\"j\xc3\xb6rg@x.de\"}") << true << 0.0 << "jörg@x.de";
    QTest::newRow("two segments") << "aaa.bbb" << false << 0.0 << "";
    QTest::newRow("four segments") << jwt(p) + ".x" << false << 0.0 << "";
    // Five characters leave one over after a group of four, and a single base64 character cannot
    // carry a whole byte.
    QTest::newRow("length rem 1") << "h.abcde.s" << false << 0.0 << "";
    QTest::newRow("bad base64 chars") << "h.ab*d.s" << false << 0.0 << "";
    QTest::newRow("not json") << "h." + QString::fromLatin1(b64url("nope", false)) + ".s" << false << 0.0 << "";
    // Well-formed JSON, but claims need an object.
    QTest::newRow("json array") << jwt("[1,2]") << false << 0.0 << "";
    // The byte 0xFF cannot occur in UTF-8.
    QTest::newRow("invalid utf8") << jwt("{\"email\":\"\xff\"}") << false << 0.0 << "";
  }
  // The token goes through the credential store, as in real use. A payload that cannot be decoded
  // leaves the token unset, with exp 0 and no email.
  void jwt_decoding() {
    QFETCH(QString, token);
    QFETCH(bool, valid);
    QFETCH(double, exp);
    QFETCH(QString, email);
    QVERIFY(_set_ostrel_jwt(token));
    const JwtCache c = _decode_jwt_payload();
    QCOMPARE(c.token.has_value(), valid);
    if (valid) QCOMPARE(*c.token, token);
    QCOMPARE(c.exp, exp);
    QCOMPARE(c.email, email);
  }

  void signed_in_with_a_valid_token_decodes_once() {
    QVERIFY(_set_ostrel_jwt(jwt(QByteArray("{\"exp\":") + QByteArray::number(now_s() + 3600) +
                                ",\"email\":\"me@ostrel.test\"}")));
    // The counter keeps running across calls, so the test compares the difference.
    const int before = _jwt_decode_count();
    QVERIFY(_is_ostrel_logged_in());
    QVERIFY(_is_ostrel_logged_in());
    QCOMPARE(_get_ostrel_username(), QString("me@ostrel.test"));
    // Three questions about one unchanged token cost one decode; the rest are answered from the
    // cache.
    QCOMPARE(_jwt_decode_count() - before, 1);
    // A new token is noticed at the next decode.
    QVERIFY(_set_ostrel_jwt(jwt(QByteArray("{\"exp\":") + QByteArray::number(now_s() + 60) + ",\"email\":\"b@x\"}")));
    QCOMPARE(_get_ostrel_username(), QString("b@x"));
    // Deleting must also end what the cache remembers, or the user would still count as signed in.
    _del_ostrel_jwt();
    QVERIFY(!_is_ostrel_logged_in());
    QVERIFY(!_decode_jwt_payload().token);
  }

  // The sign-in check itself deletes a token that decodes but is out of date. A missing exp reads
  // as 0 and so counts as long past. A token that does not decode is left in the store.
  void expired_or_exp_less_token_is_deleted_malformed_is_kept() {
    QVERIFY(_set_ostrel_jwt(jwt("{\"email\":\"x@y\"}")));
    QVERIFY(!_is_ostrel_logged_in());
    QCOMPARE(_get_ostrel_jwt(), QString());
    QCOMPARE(_get_ostrel_username(), QString());

    QVERIFY(_set_ostrel_jwt(jwt(QByteArray("{\"exp\":") + QByteArray::number(now_s() - 5) + "}")));
    QVERIFY(!_is_ostrel_logged_in());
    QCOMPARE(_get_ostrel_jwt(), QString());

    // Two segments instead of three, so decoding fails before an expiry can be judged.
    QVERIFY(_set_ostrel_jwt("not.a-token"));
    QVERIFY(!_is_ostrel_logged_in());
    QCOMPARE(_get_ostrel_jwt(), QString("not.a-token"));  // signed out, but not deleted
  }

  // Six threads ask 100 times each, and a round counts only if both answers are right, so one
  // wrong reply makes the sum fall short of 600. The hour of validity keeps the expiry out of
  // play.
  void token_checks_from_worker_threads() {
    QVERIFY(_set_ostrel_jwt(jwt(QByteArray("{\"exp\":") + QByteArray::number(now_s() + 3600) + ",\"email\":\"t@t\"}")));
    std::atomic<int> ok{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&] {
        for (int j = 0; j < 100; ++j)
          if (_is_ostrel_logged_in() && _get_ostrel_username() == QLatin1String("t@t")) ++ok;
      });
    for (auto& t : ts) t.join();
    QCOMPARE(ok.load(), 600);
  }
};

OSTREL_QTEST_CORE_MAIN(TestSecrets)
#include "test_secrets.moc"
