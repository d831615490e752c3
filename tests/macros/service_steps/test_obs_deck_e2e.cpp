// End to end: a button press on a (fake) Ostrel Deck, read by the device reader and handed to
// the macro executor, runs a macro whose OBS step switches the scene of a real OBS Studio.
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "macros/service_steps/service_macro_steps.h"
#include "support/fake_deck.h"
#include "support/memory_credential_store.h"
#include "support/obs_probe.h"
#include "support/obs_studio.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

// Drives one press through the whole chain against a single OBS process that serves the class. The
// fake deck's line reaches the reader, whose signal calls the executor, which runs the saved
// macro's OBS step. The probe is a websocket client of the test's own, apart from the cached one
// cleared in cleanup, so the scene is read over a separate connection. Settings, password, macro
// and slot must be stored before the press.
class TestObsDeckE2E : public QObject {
  Q_OBJECT
  test::ObsStudio _obs;
  std::unique_ptr<OBSWebSocketClient> _probe;

 private slots:
  // The in-memory store goes in before the test saves the OBS password, so that secret stays out
  // of the real credential store.
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("obs");
    OSTREL_REQUIRE_TOOL("xvfb-run");
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    QVERIFY(_obs.start());
    // A slow answer from OBS on a loaded machine is not what these tests look at: a long bound.
    _probe = std::make_unique<OBSWebSocketClient>(QStringLiteral("127.0.0.1"), _obs.port(), _obs.password(), 60000);
    // The process is checked first, so no connection is tried while OBS is down. The bound is 90
    // seconds because OBS has to start from nothing.
    const bool up = test::wait_until([&] { return _obs.running() && _probe->connect().first; }, 90000, 200);
    if (!up) qWarning().noquote() << _obs.log_tail();
    QVERIFY2(up, "OBS Studio did not open its websocket server");
  }

  // Qt runs this even when initTestCase stopped early, so the probe may still be null. Both
  // clients go before the server they talk to.
  void cleanupTestCase() {
    if (_probe) _probe->close();
    _probe.reset();
    _clear_obs_client();
    _obs.stop();
  }

  void deck_button_switches_the_scene() {
    QVERIFY(_probe->request(QStringLiteral("CreateScene"), Json{{"sceneName", "Deck Scene"}}));
    // The new scene must not be current yet; otherwise the wait after the press would succeed
    // without any press.
    QVERIFY(test::current_scene(*_probe) != QStringLiteral("Deck Scene"));

    auto settings = open_settings();
    settings->setValue(QStringLiteral("obs_host"), QStringLiteral("127.0.0.1"));
    settings->setValue(QStringLiteral("obs_port"), _obs.port());
    QVERIFY(_set_secret(QStringLiteral("obs_password"), _obs.password()));
    MacroConfigManager mgr;
    // The id is what the slot value "macro:deck_scene" refers to.
    MacroRecord record = {{"id", "deck_scene"},
                          {"name", "Deck scene"},
                          {"steps", Json::array({Json{{"type", "obs"},
                                                      {"obs_action", "switch_scene"},
                                                      {"obs_scene", "Deck Scene"},
                                                      {"delay_after_ms", 0}}})}};
    mgr.save_macro(record);
    // Page 1, button 2: global slot 8.
    _mac_set("mac_action_8", "macro:deck_scene");
    // The handlers installed here are process-wide; the last line of the test takes them out
    // again.
    _install_service_macro_steps();
    MacroExecutor exec(nullptr, settings.get(), &mgr);
    exec.set_current_page(1);

    test::FakeDeck deck;
    QVERIFY(deck.start());
    CDCReader reader(deck.path());
    bool released = false;
    // With this as context the lambda runs in the test's thread, even if the reader emits from its
    // own, so the plain bool needs no lock.
    connect(&reader, &CDCReader::macro_changed, this, [&](int button, bool pressed) {
      exec.execute(button, pressed);
      if (!pressed) released = true;
    });
    reader.start();
    // The press is held back until the deck has seen the reader's DEV_TYPE line, so MACRO:3:ON is
    // not sent to a reader that is not there yet.
    QVERIFY(deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000));
    deck.send_line(QStringLiteral("MACRO:3:ON"));
    QVERIFY(test::wait_until([&] { return test::current_scene(*_probe) == QStringLiteral("Deck Scene"); },
                             20000, 100));
    deck.send_line(QStringLiteral("MACRO:3:OFF"));
    // The release is handled before the reader stops.
    QVERIFY(test::wait_until([&] { return released; }, 5000));

    // The reader is asked to stop and waited for before the deck goes, so it does not lose its
    // port while reading.
    reader.requestInterruption();
    reader.quit();
    reader.wait(ostrel::test::deadline_ms(5000));
    deck.stop();
    // There may be no runner. If there is one, it gets up to 5 seconds to finish before its step
    // handlers are removed.
    if (auto* r = exec.current_runner()) r->wait(5000);
    _register_macro_service_steps(nullptr);
  }
};

OSTREL_QTEST_MAIN(TestObsDeckE2E)
#include "test_obs_deck_e2e.moc"
