// The road of a slider move inside the page: queueing, coalescing, routing per mode, colours.
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "core/plugin_hook_timing.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "integrations/homeassistant/fake_home_assistant.h"
#include "integrations/homeassistant/ha_worker.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "mixer/midi_output.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_plugin_hooks.h"
#include "mixer/slider_router.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "ui/palette.h"

#include <QDir>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// A plugin under the test's control: it offers one slider mode, `lamp_dim`, records the values it
// is handed, and can be told to stall or to throw from both slider hooks. The tests keep their own
// shared pointer to it, so they can flip these switches and read `got` while the registry holds
// the plugin.
class SliderPlugin : public OstrelPlugin, public SliderModeHooks {
 public:
  QString plugin_id() const override { return QStringLiteral("lamp"); }
  QString plugin_name() const override { return QStringLiteral("Desk Lamp"); }
  std::optional<std::pair<QString, QString>> get_slider_mode() override {
    return std::make_pair(QStringLiteral("lamp_dim"), QStringLiteral("Lamp"));
  }
  // The entry goes into `got` before the sleep and the throw, so a failing call still leaves its
  // trace and `got.size()` counts attempts, not successes. Slider 2 at 25 percent gives
  // "2:25:0.25".
  void handle_slider_value(int index, int value, double fraction) override {
    got << QStringLiteral("%1:%2:%3").arg(index).arg(value).arg(fraction);
    if (slow_ms) QThread::msleep(static_cast<unsigned long>(slow_ms));
    if (fail) throw std::runtime_error("lamp gone");
  }
  // One colour serves all sliders. An empty optional means the plugin has no colour of its own,
  // which `_color_for_slider` is expected to answer with ACCENT.
  std::optional<QString> get_slider_color(int index) override {
    (void)index;
    if (slow_ms) QThread::msleep(static_cast<unsigned long>(slow_ms));
    if (fail) throw std::runtime_error("lamp gone");
    return color;
  }
  QStringList got;
  bool fail = false;
  // Milliseconds each slider hook sleeps on its caller's thread before it returns or throws; 0
  // skips the sleep.
  int slow_ms = 0;
  std::optional<QString> color;
};

// Turns a recorded call into text such as "app_by_name(vlc)=55". The fraction is rounded back to a
// whole percent because a value like 0.29 times 100 can land just under 29 in floating point, and
// a plain cast would then give 28. Calls without a target leave the brackets empty, as in
// "master()=42".
QString call_text(const AudioCall& c) {
  return QStringLiteral("%1(%2)=%3").arg(c.op, c.target).arg(qRound(c.fraction * 100));
}

QStringList texts(const QList<AudioCall>& calls) {
  QStringList out;
  for (const auto& c : calls) out << call_text(c);
  return out;
}

// Takes its list by value, so the sort leaves the caller's list alone. Comparisons go through it
// where calls to different targets may finish in either order.
QStringList sorted(QStringList list) {
  list.sort();
  return list;
}

// A backend whose calls to held targets wait at a gate (at most `gate_s`), as pactl's 40 ms do
// on a desktop, only longer; it notes every call when it ends, and whether it ran on the GUI
// thread.
class GatedBackend : public AudioBackend {
 public:
  void set_master(double f) override { call(QStringLiteral("master"), f); }
  void set_mic(double f) override { call(QStringLiteral("mic"), f); }

  // Closes or opens the gate for one operation name, "master" or "mic". The notify goes to all
  // waiters because calls for different operations share one condition variable; each wakes,
  // checks its own name and goes back to waiting if it is still held.
  void hold(const QString& op, bool on) {
    {
      std::lock_guard<std::mutex> lock(_m);
      if (on) _held.insert(op);
      else _held.remove(op);
    }
    _gate.notify_all();
  }
  // Counts calls that have reached the gate, including those still waiting there. An `entered()`
  // of 1 with an empty `done()` therefore means that a call is in progress right now.
  int entered() {
    std::lock_guard<std::mutex> lock(_m);
    return _entered;
  }
  // Returns a copy made under the lock, since worker threads may append while the test reads.
  QStringList done() {
    std::lock_guard<std::mutex> lock(_m);
    return _done;
  }
  // Atomic because `call` sets it before taking the mutex. It goes from false to true and is not
  // set back, so one call on the GUI thread is enough to be seen at the end of a test.
  std::atomic<bool> on_gui_thread{false};
  // The longest wait at the gate, in seconds, so a target that stays held cannot hang the run. It
  // is read by the calling thread without being written under the lock, so set it before the first
  // value is sent.
  double gate_s = 5.0;

 private:
  // The count goes up before the wait and the text is added after it. `wait_for` gives up the
  // mutex while it waits, which lets a call for another target pass and lets `hold` change the
  // set. An operation that is not held passes at once. The result of the wait is ignored, so a
  // call whose time runs out is noted as done just like one that was let through.
  void call(const QString& op, double f) {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) on_gui_thread = true;
    std::unique_lock<std::mutex> lock(_m);
    ++_entered;
    _gate.wait_for(lock, std::chrono::duration<double>(gate_s), [&] { return !_held.contains(op); });
    _done << QStringLiteral("%1=%2").arg(op).arg(qRound(f * 100));
  }
  // Guards the held set, the entry count and the list of finished calls, which the test thread and
  // the callers' threads share.
  std::mutex _m;
  std::condition_variable _gate;
  QSet<QString> _held;
  int _entered = 0;
  QStringList _done;
};

}  // namespace

class TestSliderRouting : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test runs this before each test function and each data row. The slider store and the plugin
  // registry are global to the process, so a mode or plugin left by one test would otherwise
  // change the routing in the next.
  void init() {
    fresh_stores();
    PluginRegistry::instance()._clear_for_tests();
  }

  void construction_routes_nothing_and_starts_at_defaults() {
    RecordingBackend audio;
    // Stored before the page is built, so the label check further down shows that construction
    // picks it up.
    _sl_set("ch_label_1", "Tunes");
    MixerPage page(nullptr, &audio);
    QVERIFY(page.fader(3) && !page.fader(4));
    const int expected[] = {100, 80, 60, 75};
    for (int i = 0; i < 4; ++i) QCOMPARE(page.fader(i)->value(), expected[i]);
    QCOMPARE(page.fader(1)->label(), QStringLiteral("Tunes"));
    QVERIFY(page.router().pending().empty());  // nothing queued, so nothing will be routed
    QVERIFY(!page.router().flush_scheduled());
    QVERIFY(audio.calls().isEmpty());
  }

  void modes_route_to_their_targets_data() {
    QTest::addColumn<int>("slider");
    QTest::addColumn<QString>("store");  // JSON object merged into the slider store
    QTest::addColumn<int>("percent");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("apps slider 0 without list: master") << 0 << "{}" << 42 << QStringList{"master()=42"};
    QTest::newRow("apps slider 2 without list: browser keywords")
        << 2 << "{}" << 30 << QStringList{"app(chrome,firefox,msedge,opera,brave,vivaldi,safari,browser)=30"};
    QTest::newRow("apps list with master and one app")
        << 1 << "{'ch_app_1': ['__master__', 'vlc']}" << 55 << QStringList{"master()=55", "app_by_name(vlc)=55"};
    // The tildes become escaped quotes, so the stored value is a string whose text is `["a",
    // "b"]`, not an array. Routing has to parse that text and still reach both apps.
    QTest::newRow("apps list as JSON text") << 3 << "{'ch_app_3': '[~a~, ~b~]'}" << 10
                                            << QStringList{"app_by_name(a)=10", "app_by_name(b)=10"};
    QTest::newRow("apps single name as text") << 3 << "{'ch_app_3': 'game.exe'}" << 10
                                              << QStringList{"app_by_name(game.exe)=10"};
    QTest::newRow("system default of slider 1: mic") << 1 << "{'ch_mode_1': 'system'}" << 20
                                                     << QStringList{"mic()=20"};
    QTest::newRow("system slider 2 without target: nothing") << 2 << "{'ch_mode_2': 'system'}" << 20
                                                             << QStringList{};
    QTest::newRow("system active window") << 3 << "{'ch_mode_3': 'system', 'sys_target_3': '__active_window__'}"
                                          << 64 << QStringList{"active_window()=64"};
    QTest::newRow("devices without id: nothing") << 0 << "{'ch_mode_0': 'devices'}" << 20 << QStringList{};
    QTest::newRow("devices with id") << 0 << "{'ch_mode_0': 'devices', 'dev_device_id_0': '{0.0.0}.x'}" << 33
                                     << QStringList{"device({0.0.0}.x)=33"};
    QTest::newRow("homeassistant without client: nothing")
        << 1 << "{'ch_mode_1': 'homeassistant', 'ha_entity_1': ['light.a']}" << 50 << QStringList{};
    QTest::newRow("discord without target: nothing") << 1 << "{'ch_mode_1': 'discord'}" << 50 << QStringList{};
    QTest::newRow("unknown plugin mode: nothing") << 1 << "{'ch_mode_1': 'gone_mode'}" << 50 << QStringList{};
  }
  // Plays one row through the whole page: store, incoming slider value, queue, flush, backend.
  void modes_route_to_their_targets() {
    QFETCH(int, slider);
    QFETCH(QString, store);
    QFETCH(int, percent);
    QFETCH(QStringList, calls);
    // The rows write JSON with single quotes for readability, and `~` for a quote inside a string.
    // After the replacements `{'ch_app_3': '[~a~, ~b~]'}` reads `{"ch_app_3": "[\"a\", \"b\"]"}`.
    _sl_set_many(Json::parse(QString(store).replace(QLatin1Char('\''), QLatin1Char('"')).replace(QStringLiteral("~"), QStringLiteral("\\\"")).toStdString()));
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    page.on_cdc_slider(slider, percent);
    // Both conditions are needed. Before the flush no call has been handed out, so `calls_done`
    // alone could hold too early; after it, calls may still be running on other threads. Rows that
    // expect no call at all have nothing else to wait for.
    QTRY_VERIFY_WITH_TIMEOUT(!page.router().flush_scheduled() && page.router().calls_done(), 2000);
    QCOMPARE(sorted(texts(audio.calls())), sorted(calls));
  }

  // Ten values within the window give one route with the last value; a repeated value routes
  // nothing; sliders go in the order they were first queued.
  void burst_is_coalesced() {
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    QSignalSpy flushed(&page.router(), &SliderRouter::flushed);
    for (int v = 10; v < 20; ++v) page.on_cdc_slider(1, v);
    page.on_cdc_slider(0, 5);
    // Slider 1 is queued a second time after slider 0. This replaces its waiting value, 19, with
    // 37 and adds no entry, which is why two sliders are pending after twelve moves.
    page.on_cdc_slider(1, 37);
    QCOMPARE(page.router().pending().size(), size_t(2));
    // The wait runs the event loop, without which the scheduled flush could not fire.
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    QCOMPARE(flushed.count(), 1);
    // The signal's argument is the number of sliders in the flush, here sliders 1 and 0.
    QCOMPARE(flushed.at(0).at(0).toInt(), 2);
    QVERIFY(!page.router().flush_scheduled());
    QTRY_VERIFY_WITH_TIMEOUT(page.router().calls_done(), 2000);
    // Two targets, so two threads: their order is theirs.
    QCOMPARE(sorted(texts(audio.calls())), (QStringList{QStringLiteral("app(spotify,vlc,groove,foobar,winamp,musicbee,"
                                                                       "itunes,music,tidal,deezer,pandora)=37"),
                                                        QStringLiteral("master()=5")}));
    audio.clear();
    // 37 is the value slider 1 was last routed with, so it is dropped before it reaches the queue
    // and no flush is scheduled.
    page.on_cdc_slider(1, 37);
    QVERIFY(page.router().pending().empty());
    QVERIFY(!page.router().flush_scheduled());
  }

  // The router alone, as an editor's save meets it: the channel's record is read at every
  // flush, so a change made between two bursts routes the second burst to the new target.
  void router_reads_the_channel_at_every_flush() {
    RecordingBackend audio;
    SliderRouter router(nullptr, &audio);
    QSignalSpy flushed(&router, &SliderRouter::flushed);
    router._on_slider(3, 40);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    // The store is changed behind the router's back, with no call that tells it so.
    _sl_set_many({{"ch_mode_3", "system"}, {"sys_target_3", "__mic__"}});
    // 41 and not 40 again, because a repeated value would route nothing and the new target would
    // go untested.
    router._on_slider(3, 41);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    // `flushed` says that the calls were handed out, not that they have ended, so the count has to
    // be waited for.
    QTRY_COMPARE_WITH_TIMEOUT(audio.calls().size(), 2, 2000);
    QCOMPARE(sorted(texts(audio.calls())),
             (QStringList{QStringLiteral("app(discord,teams,slack,zoom,skype,voip)=40"), QStringLiteral("mic()=41")}));
  }

  // The screen road: a wheel turn on a fader reaches the same queue.
  void fader_input_routes_too() {
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    // Slider 0 starts at 100, so 64 is a real change of the fader.
    page.fader(0)->setValue(64);
    QTRY_COMPARE_WITH_TIMEOUT(audio.calls().size(), 1, 2000);
    QCOMPARE(call_text(audio.calls().at(0)), QStringLiteral("master()=64"));
  }

  void plugin_mode_gets_the_value_and_its_failures_stay_inside() {
    auto plugin = std::make_shared<SliderPlugin>();
    QVERIFY(PluginRegistry::instance().register_plugin(plugin));
    _sl_set("ch_mode_2", "lamp_dim");
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    // Slider 2 is queued ahead of slider 0, so the plugin's hook comes first in the flush. That
    // order matters for the failing round below, where slider 0 must still get its turn after the
    // throw.
    page.on_cdc_slider(2, 25);
    page.on_cdc_slider(0, 30);
    QTRY_COMPARE_WITH_TIMEOUT(plugin->got, QStringList{QStringLiteral("2:25:0.25")}, 2000);
    plugin->fail = true;
    page.on_cdc_slider(2, 26);
    page.on_cdc_slider(0, 31);
    QTRY_COMPARE_WITH_TIMEOUT(audio.calls().size(), 2, 2000);  // slider 0 still routed
    // The second entry shows that the hook was really called and threw, since `got` is filled
    // before the throw.
    QCOMPARE(plugin->got.size(), 2);
  }

  // A plugin's slider hooks run its own code on the window's thread: one that holds it longer
  // than a frame is named in the log (once a minute at most, with the count of slow calls);
  // a quick one is not.
  void a_slow_plugin_hook_is_named_in_the_log() {
    // The log limit outlives a single test, so slow calls noted earlier in the process could
    // otherwise swallow the warnings expected here.
    _reset_plugin_hook_timing();
    auto plugin = std::make_shared<SliderPlugin>();
    QVERIFY(PluginRegistry::instance().register_plugin(plugin));
    _sl_set("ch_mode_2", "lamp_dim");
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    LogCapture log;
    page.on_cdc_slider(2, 25);
    QTRY_COMPARE_WITH_TIMEOUT(plugin->got.size(), 1, 2000);
    QCOMPARE(log.messages().filter(QStringLiteral("held the window's thread")).size(), 0);
    // Well past one frame, which is about 16 ms at 60 Hz, so the call counts as slow even with
    // coarse timers.
    plugin->slow_ms = 60;
    page.on_cdc_slider(2, 26);
    QTRY_COMPARE_WITH_TIMEOUT(plugin->got.size(), 2, 2000);
    // A second slow `handle_slider_value` within the same minute: it must add no line of its own.
    page.on_cdc_slider(2, 27);
    QTRY_COMPARE_WITH_TIMEOUT(plugin->got.size(), 3, 2000);
    _color_for_slider(2, QStringLiteral("lamp_dim"));
    const QStringList slow = log.messages().filter(QStringLiteral("held the window's thread"));
    // Three slow calls give two lines: the one for value 26 and the one for the colour. Value 27
    // falls under the limit, which is kept per hook, or the colour call would have been silenced
    // too.
    QCOMPARE(slow.size(), 2);
    // Compared up to the duration, which differs from run to run.
    QVERIFY2(slow[0].startsWith(QStringLiteral("Plugin 'Desk Lamp' (lamp): handle_slider_value held the window's thread for ")),
             qPrintable(slow[0]));
    QVERIFY2(slow[1].startsWith(QStringLiteral("Plugin 'Desk Lamp' (lamp): get_slider_color held the window's thread for ")),
             qPrintable(slow[1]));
    QCOMPARE(log.level_of(QStringLiteral("handle_slider_value held")), std::optional<QtMsgType>(QtWarningMsg));
  }

  // A slow backend call (each pactl run takes about 40 ms) never holds the window: the flush
  // comes back while the call still runs, a held target keeps only its newest value, and
  // another target goes at once.
  void flush_never_waits_for_a_slow_target() {
    _sl_set("ch_mode_1", "system");  // slider 1's default System target: the microphone
    // Declared before the router, so it is destroyed after it: the router's threads call into this
    // backend until they are joined.
    GatedBackend audio;
    // Held before the first value is sent, so that call is sure to get stuck.
    audio.hold(QStringLiteral("master"), true);
    SliderRouter router(nullptr, &audio);
    QSignalSpy flushed(&router, &SliderRouter::flushed);
    router._on_slider(0, 40);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    QVERIFY(wait_until([&] { return audio.entered() == 1; }, 2000));
    QVERIFY(audio.done().isEmpty());
    // Each value gets a flush of its own. Sent in one burst, 41 and 42 would already be merged in
    // the queue, and the test would not show that a busy target replaces the value waiting behind
    // it.
    for (int v : {41, 42, 43}) {
      router._on_slider(0, v);
      QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    }
    router._on_slider(1, 20);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    // The microphone's call ends while master is still held, so the two targets do not share a
    // thread.
    QVERIFY(wait_until([&] { return audio.done() == QStringList{"mic=20"}; }, 2000));
    audio.hold(QStringLiteral("master"), false);
    QVERIFY(wait_until([&] { return router.calls_done(); }, 5000));
    // The order is exact here and needs no sorting: mic passed the closed gate, 40 was already in
    // progress, and 43 is what was left waiting after it replaced 41 and 42.
    QCOMPARE(audio.done(), (QStringList{"mic=20", "master=40", "master=43"}));
    QVERIFY(!audio.on_gui_thread);
  }

  // Quit: the call in progress is waited for (even past the wait given), the value behind it
  // is dropped, every thread is joined, and later values reach no backend.
  void shutdown_joins_the_call_in_progress_and_drops_the_rest() {
    GatedBackend audio;
    // The gate is not opened in this test, so the held call ends when this second runs out. That
    // is far longer than the 100 ms given to `shutdown`, which forces the case where the wait is
    // exceeded.
    audio.gate_s = 1.0;
    audio.hold(QStringLiteral("master"), true);
    SliderRouter router(nullptr, &audio);
    QSignalSpy flushed(&router, &SliderRouter::flushed);
    router._on_slider(0, 40);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    QVERIFY(wait_until([&] { return audio.entered() == 1; }, 2000));
    router._on_slider(0, 41);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    // False reports that the call outlasted the 100 ms. The checks after it show that the thread
    // was joined all the same: no worker is left and 40 has finished, while 41 was not sent.
    QVERIFY(!router.shutdown(100));
    QCOMPARE(router.worker_threads(), 0);
    QCOMPARE(audio.done(), QStringList{"master=40"});
    // After shutdown the queue still takes the value and `flushed` still comes, but the entry
    // count stays at 1.
    router._on_slider(0, 50);
    QVERIFY(flushed.wait(ostrel::test::deadline_ms(2000)));
    QVERIFY(router.calls_done());
    QCOMPARE(audio.entered(), 1);
  }

  // Home Assistant: the accessor's keyring read happens on the router's thread, with the
  // settings as the window holds them (not yet written to disk), and the light gets the value.
  void home_assistant_reads_the_keyring_off_the_window() {
    auto store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(store);
    FakeHomeAssistant ha("tok");
    QVERIFY(_set_secret(QStringLiteral("ha_token"), QStringLiteral("tok")));
    std::atomic<int> gui_reads{0};
    // Installed after the token is saved, so reads made during that setup are not counted. The
    // counter is atomic because the hook runs on whichever thread does the reading.
    store->on_read = [&](const QString&) {
      if (QThread::currentThread() == QCoreApplication::instance()->thread()) ++gui_reads;
    };
    QSettings settings(QDir(CONFIG_ROOT()).filePath(QStringLiteral("router.ini")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("ha_url"), ha.url());
    _sl_set_many({{"ch_mode_2", "homeassistant"}, {"ha_entity_2", Json::array({"light.desk"})}});
    // No audio backend is given, as the Home Assistant mode does not go through one.
    SliderRouter router(&settings, nullptr);
    router._on_slider(2, 50);
    QVERIFY(wait_until([&] { return ha.count("/api/services/light/turn_on") == 1; }, 10000));
    // 50 percent of 255 is 127.5 and the light gets 127, so the half is cut off, not rounded up. A
    // body without the key yields -1 and fails the comparison.
    QCOMPARE(json_parse(ha.requests().back().body).value("brightness", -1), 127);
    // Without this the next check would prove nothing, as zero reads on the GUI thread is also
    // what no reads at all would give.
    QVERIFY(store->reads > 0);
    QCOMPARE(gui_reads.load(), 0);
    // The router goes first, as it is the source of the calls. The worker, the client and the
    // credential store are global, so they do not end with this function's scope and have to be
    // taken down by hand before the next test.
    router.shutdown();
    _ha_worker().shutdown();
    _reset_ha_client();
    set_credential_store(nullptr);
  }

  void colour_by_mode_data() {
    QTest::addColumn<int>("slider");
    QTest::addColumn<QString>("store");
    QTest::addColumn<QString>("color");
    QTest::newRow("apps defaults") << 2 << "{}" << ORANGE;
    // MIDI has a colour of its own, ORANGE, so this row shows the stored colour overriding the
    // mode's.
    QTest::newRow("stored colour wins") << 0 << "{'ch_color_0': '#123456', 'ch_mode_0': 'midi'}" << "#123456";
    QTest::newRow("system mic default") << 1 << "{'ch_mode_1': 'system'}" << GREEN;
    // Slider 3 has no default System target, unlike slider 1 in the row above, so it gets the
    // colour of a channel that leads nowhere.
    QTest::newRow("system without target") << 3 << "{'ch_mode_3': 'system'}" << CARD2;
    QTest::newRow("devices without id") << 0 << "{'ch_mode_0': 'devices'}" << CARD2;
    QTest::newRow("devices with id") << 0 << "{'ch_mode_0': 'devices', 'dev_device_id_0': 'x'}" << PURPLE;
    QTest::newRow("midi") << 0 << "{'ch_mode_0': 'midi'}" << ORANGE;
    QTest::newRow("homeassistant") << 0 << "{'ch_mode_0': 'homeassistant'}" << GREEN;
    QTest::newRow("discord") << 0 << "{'ch_mode_0': 'discord'}" << "#5865F2";
    QTest::newRow("plugin not loaded") << 0 << "{'ch_mode_0': 'gone'}" << ACCENT;
  }
  void colour_by_mode() {
    QFETCH(int, slider);
    QFETCH(QString, store);
    QFETCH(QString, color);
    _sl_set_many(Json::parse(QString(store).replace(QLatin1Char('\''), QLatin1Char('"')).replace(QStringLiteral("~"), QStringLiteral("\\\"")).toStdString()));
    // The mode comes from `_slider_mode` and not from the row, so rows without a stored mode also
    // test the default, apps.
    QCOMPARE(_color_for_slider(slider, _slider_mode(slider)), color);
  }

  void plugin_colour_or_accent_on_failure() {
    auto plugin = std::make_shared<SliderPlugin>();
    PluginRegistry::instance().register_plugin(plugin);
    QCOMPARE(_color_for_slider(1, QStringLiteral("lamp_dim")), ACCENT);
    plugin->color = QStringLiteral("#abcdef");
    QCOMPARE(_color_for_slider(1, QStringLiteral("lamp_dim")), QStringLiteral("#abcdef"));
    // The colour is still set at this point, so ACCENT can only come from the exception being
    // caught.
    plugin->fail = true;
    QCOMPARE(_color_for_slider(1, QStringLiteral("lamp_dim")), ACCENT);
  }

  void entity_list_reading_rule() {
    // A channel with nothing stored gives an empty list, also when there are no settings to look
    // in.
    QCOMPARE(_load_ha_entity_list(nullptr, 1), QStringList{});
    _sl_set("ha_entity_1", Json::array({"light.a", "light.b"}));
    QCOMPARE(_load_ha_entity_list(nullptr, 1), (QStringList{"light.a", "light.b"}));
    _sl_set("ha_entity_1", "light.desk");
    QCOMPARE(_load_ha_entity_list(nullptr, 1), QStringList{"light.desk"});
    // Text that parses as a JSON array is split into its entries, whereas the plain name above
    // became a list of one.
    _sl_set("ha_entity_1", "[\"light.x\", \"light.y\"]");
    QCOMPARE(_load_ha_entity_list(nullptr, 1), (QStringList{"light.x", "light.y"}));
    // "5" is valid JSON but not an array, so it must be kept as a name and not lost as a failed
    // list.
    _sl_set("ha_entity_1", "5");
    QCOMPARE(_load_ha_entity_list(nullptr, 1), QStringList{"5"});
    _sl_set("ha_entity_1", "");
    QCOMPARE(_load_ha_entity_list(nullptr, 1), QStringList{});
  }

  // Percent 0 to 100 is scaled to the MIDI range 0 to 127 and rounded to the nearest step: 2 gives
  // 2.54, so 3; 50 gives 63.5, so 64; 99 gives 125.73, so 126. Both ends are met exactly.
  void midi_value_mapping() {
    const int cases[][2] = {{0, 0}, {1, 1}, {2, 3}, {50, 64}, {99, 126}, {100, 127}};
    for (const auto& c : cases) QCOMPARE(_midi_cc_value(c[0]), c[1]);
  }

  // A port that cannot be opened is not kept: the next flush tries again.
  void midi_port_that_fails_is_forgotten() {
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    page.router()._send_midi_cc(QStringLiteral("no such port"), 0, 7, 50);
    QCOMPARE(page.router().open_midi_port_count(), 0);
    // Closing with no port open has to be harmless and leave the count at zero.
    page._close_midi_ports();
    QCOMPARE(page.router().open_midi_port_count(), 0);
  }
};

// Supplies the program's entry point. The `.moc` include has to follow because the `Q_OBJECT`
// class is defined in this source file and not in a header.
OSTREL_QTEST_MAIN(TestSliderRouting)
#include "test_slider_routing.moc"
