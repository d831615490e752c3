// The cached printer client: which settings build which client, when it is rebuilt, that a
// replaced or reset client is stopped, and that calls returning nothing leave the cache be.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/bambu_cloud_client.h"
#include "integrations/printers/flashforge_client.h"
#include "integrations/printers/moonraker_client.h"
#include "integrations/printers/octoprint_client.h"
#include "integrations/printers/printer_client_cache.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

// Exercises the cached printer client by changing stored settings and secrets and then comparing
// the pointers that come back. Called with settings, _get_printer_client picks, reuses or builds a
// client; called without, it hands out whatever is cached. The cache and the credential store
// outlive a single test, so init and cleanup reset both around each one. Tests keep the shared
// pointers they receive, so a replaced client can still be compared and asked whether it was
// stopped.
class TestPrinterClientCache : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;

  // Recognises only BambuClient. Null or another client type gives false, so false proves a
  // running client only where the type is already known. It stays outside the slots section
  // because Qt Test would otherwise treat it as a test.
  static bool was_stopped(const std::shared_ptr<PrinterClient>& c) {
    auto* b = dynamic_cast<BambuClient*>(c.get());
    return b && b->is_stopped();
  }

 private slots:
  void init() {
    // Installed before anything else, so that no step of a test reads or writes the system's own
    // credential store.
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _s = open_settings();
    _s->clear();
    _reset_printer_client();
  }
  void cleanup() {
    // The client goes first, while the store it was built from is still in place.
    _reset_printer_client();
    set_credential_store(nullptr);
  }

  void missing_settings_give_nothing_and_keep_the_cache() {
    QVERIFY(!_get_printer_client(_s.get()));
    _s->setValue("printer_type", "moonraker");
    _s->setValue("printer_moonraker_host", "192.168.1.7:7125");
    auto mr = _get_printer_client(_s.get());
    QVERIFY(dynamic_cast<MoonrakerClient*>(mr.get()));
    QCOMPARE(dynamic_cast<MoonrakerClient*>(mr.get())->base_url(), QStringLiteral("http://192.168.1.7:7125"));
    _s->setValue("printer_type", "octoprint");  // no OctoPrint host stored
    QVERIFY(!_get_printer_client(_s.get()));
    _s->setValue("printer_type", "");
    QVERIFY(!_get_printer_client(_s.get()));
    _s->setValue("printer_type", "bambu_cloud");
    _s->setValue("printer_bambu_cloud_serial", "SN1");  // no token
    QVERIFY(!_get_printer_client(_s.get()));
    // The same pointer after three empty results (no host, no type, no token) shows that none of
    // them cleared or replaced the Moonraker client.
    QCOMPARE(_get_printer_client().get(), mr.get());  // still cached for callers without settings
  }

  void each_type_builds_its_client() {
    // Every printer's settings are stored up front and only printer_type changes below, so the
    // type alone must decide which client is built. No API key or LAN access code is stored, and
    // the clients are built without them.
    _s->setValue("printer_octoprint_host", "octo.lan");
    _s->setValue("printer_moonraker_host", "klipper.lan");
    _s->setValue("printer_flashforge_host", "10.0.0.9:9000");
    _s->setValue("printer_bambu_host", "10.0.0.8");
    _s->setValue("printer_bambu_serial", "SNLAN");
    _s->setValue("printer_bambu_cloud_serial", "SNCLOUD");
    _set_secret("printer_bambu_cloud_token", "tok");
    _s->setValue("printer_type", "octoprint");
    QVERIFY(dynamic_cast<OctoPrintClient*>(_get_printer_client(_s.get()).get()));
    _s->setValue("printer_type", "moonraker");
    QVERIFY(dynamic_cast<MoonrakerClient*>(_get_printer_client(_s.get()).get()));
    _s->setValue("printer_type", "flashforge");
    auto ff = _get_printer_client(_s.get());
    QVERIFY(dynamic_cast<FlashForgeClient*>(ff.get()));
    QCOMPARE(dynamic_cast<FlashForgeClient*>(ff.get())->port(), 9000);
    _s->setValue("printer_type", "bambu");
    QVERIFY(dynamic_cast<BambuClient*>(_get_printer_client(_s.get()).get()));
    _s->setValue("printer_type", "bambu_cloud");
    QVERIFY(dynamic_cast<BambuCloudClient*>(_get_printer_client(_s.get()).get()));
  }

  void rebuilt_only_when_the_key_changes() {
    _s->setValue("printer_type", "octoprint");
    _s->setValue("printer_octoprint_host", "octo.lan");
    _set_secret("printer_octoprint_api_key", "k1");
    auto a = _get_printer_client(_s.get());
    QCOMPARE(_get_printer_client(_s.get()).get(), a.get());
    // Only the secret changes here. It is part of the OctoPrint key, so the same host with k2
    // needs a new client.
    _set_secret("printer_octoprint_api_key", "k2");
    auto b = _get_printer_client(_s.get());
    // Since a is still held, its address cannot be reused, and a different pointer really means a
    // different object.
    QVERIFY(b && b.get() != a.get());

    _s->setValue("printer_type", "flashforge");
    _s->setValue("printer_flashforge_host", "10.0.0.9");
    auto f = _get_printer_client(_s.get());
    _set_secret("printer_octoprint_api_key", "k3");  // not part of a FlashForge key
    QCOMPARE(_get_printer_client(_s.get()).get(), f.get());
    _s->setValue("printer_flashforge_host", "10.0.0.10");
    QVERIFY(_get_printer_client(_s.get()).get() != f.get());
  }

  void replaced_reset_and_unknown_types_stop_the_old_client() {
    _s->setValue("printer_type", "bambu");
    _s->setValue("printer_bambu_host", "127.0.0.1");
    _s->setValue("printer_bambu_serial", "SN1");
    _set_secret("printer_bambu_access_code", "c1");
    auto first = _get_printer_client(_s.get());
    _set_secret("printer_bambu_access_code", "c2");
    auto second = _get_printer_client(_s.get());
    QVERIFY(second.get() != first.get());
    // The cache stops the old client itself. It does not wait for the last owner to let go, as
    // first is still held here.
    QVERIFY(was_stopped(first));
    QVERIFY(!was_stopped(second));

    _s->setValue("printer_type", "prusa");
    _s->setValue("printer_prusa_host", "10.0.0.3");
    // A host is stored for this type too, so the empty result comes from the unknown type and not
    // from a missing setting.
    QVERIFY(!_get_printer_client(_s.get()));
    QCOMPARE(_get_printer_client().get(), second.get());  // stopped, but still cached under its key
    QVERIFY(was_stopped(second));

    _s->setValue("printer_type", "bambu");
    // A new access code makes a new key, so this call builds a third client instead of matching
    // the stopped one cached under c2.
    _set_secret("printer_bambu_access_code", "c3");
    auto third = _get_printer_client(_s.get());
    _reset_printer_client();
    // Unlike the unknown type above, a reset empties the cache as well as stopping the client, so
    // callers without settings get nothing.
    QVERIFY(!_get_printer_client());
    QVERIFY(was_stopped(third));
    QVERIFY(_get_printer_client(_s.get()));  // built anew from the stored values
  }
};

OSTREL_QTEST_CORE_MAIN(TestPrinterClientCache)
#include "test_printer_client_cache.moc"
