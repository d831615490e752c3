// The cached OBS client: connects on a new configuration, hands out the same (even dead)
// client while the configuration stands, keeps the cache when a connection fails, and lets
// holders keep using a client after the cache was cleared.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/obs/obs_client_cache.h"
#include "support/fake_obs_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

class TestObsClientCache : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { set_credential_store(std::make_shared<test::MemoryCredentialStore>()); }
  void cleanupTestCase() { set_credential_store(nullptr); }

  void accessor_follows_the_settings() {
    auto s = open_settings();
    QVERIFY(!_get_obs_client());
    auto server = std::make_unique<test::FakeObsServer>();
    server->password = QStringLiteral("pw");
    QVERIFY(server->start());
    s->setValue("obs_host", "127.0.0.1");
    s->setValue("obs_port", QString::number(server->port()));
    QVERIFY(!_get_obs_client(s.get()));  // password required, none stored
    _set_secret("obs_password", "pw");
    auto a = _get_obs_client(s.get());
    QVERIFY(a && a->is_connected());
    QCOMPARE(_get_obs_client().get(), a.get());

    // OBS goes away: the unchanged configuration still hands out the dead client.
    server.reset();
    QCOMPARE(_get_obs_client(s.get()).get(), a.get());
    QVERIFY_EXCEPTION_THROWN(a->request("GetVersion"), OBSError);

    // A new configuration that cannot connect: nothing, and the cache stays as it was.
    s->setValue("obs_port", QString::number(test::free_tcp_port()));
    QVERIFY(!_get_obs_client(s.get()));
    QCOMPARE(_get_obs_client().get(), a.get());
    s->setValue("obs_port", "not-a-port");
    QVERIFY(!_get_obs_client(s.get()));

    // Save with a new host: the cache is cleared and the next call connects there.
    test::FakeObsServer other;
    QVERIFY(other.start());
    s->setValue("obs_port", QString::number(other.port()));
    _clear_obs_client();
    QVERIFY(!_get_obs_client());
    auto b = _get_obs_client(s.get());
    QVERIFY(b && b.get() != a.get() && b->is_connected());
    _clear_obs_client();
    QVERIFY(b->request("GetVersion"));  // its holder keeps using it
  }
};

OSTREL_QTEST_CORE_MAIN(TestObsClientCache)
#include "test_obs_client_cache.moc"
