// The two main roads end to end: a slider on the fake deck moves a private PulseAudio's
// volume (or sends a MIDI control change to a JACK input), a button on the deck runs the
// macro of the current page. The reader's signals reach the page queued, as the window wires
// them.
#include "audio/linux_audio.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "mixer/macro_button.h"
#include "mixer/midi_output.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"
#include "mixer_fixture.h"
#include "support/fake_deck.h"
#include "support/jack_server.h"
#include "support/pulse_server.h"
#include "support/test_env.h"
#include "support/animation_states.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <mutex>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// The deck, its reader and the page wired as the main window wires them.
struct Road {
  // Declared ahead of the reader that opens its path. The destructor body likewise ends the reader
  // before it stops the deck.
  FakeDeck deck;
  std::unique_ptr<CDCReader> reader;

  // True once the deck has received a DEV_TYPE line, which shows that the reader has opened the
  // path and is writing to it. If the deck does not start, the reader stays null, which the
  // destructor allows for. All connections are made before start(), so no early signal from the
  // reader is lost.
  bool open(MixerPage& page) {
    if (!deck.start()) return false;
    reader = std::make_unique<CDCReader>(deck.path());
    QObject::connect(reader.get(), &CDCReader::slider_changed, &page, &MixerPage::on_cdc_slider, Qt::QueuedConnection);
    QObject::connect(reader.get(), &CDCReader::macro_changed, &page, &MixerPage::on_cdc_macro, Qt::QueuedConnection);
    QObject::connect(reader.get(), &CDCReader::page_changed, &page, &MixerPage::on_page_changed, Qt::QueuedConnection);
    QObject::connect(reader.get(), &CDCReader::pc_profile_select, &page, &MixerPage::on_pc_profile_select,
                     Qt::QueuedConnection);
    // The window's answer to a page change.
    CDCReader* r = reader.get();
    // This closes the loop for page keys: a PAGE_RIGHT line changes the page through the reader,
    // and the new index goes back to the deck, as MACROPAGEINDEX=2,4 for page 2.
    QObject::connect(&page, &MixerPage::macro_page_changed, &page, [r](int p) {
      r->write_command(QStringLiteral("MACROPAGEINDEX=%1,4\n").arg(p));
    });
    reader->start();
    return deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000);
  }
  ~Road() {
    // The thread has to end before its object is deleted, since destroying a running QThread
    // aborts the program. The interruption request serves a loop that polls for it, quit() an
    // event loop, and wait() gives either up to 5 seconds.
    if (reader) {
      reader->requestInterruption();
      reader->quit();
      reader->wait(5000);
    }
    reader.reset();
    deck.stop();
  }
};

// Reads a tile's flash right after each call queued to the page has run (the reader's signals
// reach the page queued), before the event loop runs on: a short flash cannot be missed
// however late the test looks.
class FlashWatch : public QObject {
 public:
  // The page must outlive the watch, because the destructor uses it to remove the filter. Tests
  // therefore declare the watch after the page.
  FlashWatch(MixerPage* page, MacroButton* tile) : _page(page), _tile(tile) { _page->installEventFilter(this); }
  ~FlashWatch() override { _page->removeEventFilter(this); }
  bool seen = false;

  // Queued slot calls arrive at the page as MetaCall events. The filter delivers such an event
  // itself, looks at the tile at once, and returns true so that Qt does not deliver it a second
  // time. Other events pass through untouched.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != _page || event->type() != QEvent::MetaCall) return false;
    // Going through QObject is needed because QWidget makes event() protected; the call is
    // virtual, so the page's own handler still runs.
    static_cast<QObject*>(_page)->event(event);
    // Only ever set, never cleared, so a flash that has ended by the time the test looks still
    // counts.
    if (running_animation_of(_tile, "flashLevel")) seen = true;
    return true;
  }

 private:
  MixerPage* _page;
  MacroButton* _tile;
};

}  // namespace

// Each test declares its backend, then the page, then the Road. Locals are destroyed in reverse,
// so the Road stops the reader thread while the page and the backend still exist. Keep that order
// in new tests.
class TestMixerRoads : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test calls init() before every test function, so no test sees the sliders, macros or
  // profiles that another one stored.
  void init() { fresh_stores(); }

  void slider_moves_the_default_sink_and_a_music_player() {
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    OSTREL_REQUIRE_TOOL("paplay");
    PulseServer pulse;
    QString err;
    QVERIFY2(pulse.start(&err), qPrintable(err));
    // The process id in the name keeps test runs in parallel from writing or removing each other's
    // file.
    const QString wav = QDir::temp().filePath(QStringLiteral("ostrel_mixer_tone_%1.wav").arg(QCoreApplication::applicationPid()));
    QVERIFY(write_tone_wav(wav, 30.0));
    ToneStream music;
    QVERIFY(music.start(wav, QStringLiteral("Spotify"), QStringLiteral("spotify")));
    // The index names this one stream on the server, so the second check below reads the player's
    // own volume and not the sink's.
    const QString idx = music.wait_index(QStringLiteral("spotify"));
    QVERIFY(!idx.isEmpty());

    LinuxAudioOptions opts;
    opts.start_monitor = false;
    LinuxAudio audio(opts);
    MixerPage page(nullptr, &audio);
    Road road;
    QVERIFY(road.open(page));

    // The deck counts sliders from 1 and the page from 0, so this line moves fader 0. Nothing was
    // configured, so the test covers the default targets: the first slider drives the default
    // sink, the second the Spotify stream.
    road.deck.send_line(QStringLiteral("SLIDER,1,73"));
    QVERIFY(wait_until([] { return PulseServer::volume_pct(QStringLiteral("get-sink-volume"),
                                                           QString::fromLatin1(PulseServer::kSink)) == 73; },
                       10000));
    road.deck.send_line(QStringLiteral("SLIDER,2,37"));
    QVERIFY(wait_until([&] { return PulseServer::sink_input_volume(idx) == 37; }, 10000));
    music.stop();
    QFile::remove(wav);
  }

  void ten_values_in_a_burst_give_one_change() {
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    Road road;
    QVERIFY(road.open(page));
    QByteArray burst;
    // Builds the lines for 40 to 49 and sends them in one write, so the values reach the page
    // faster than it flushes. Only the last may get to the backend.
    for (int v = 40; v < 50; ++v) burst += QStringLiteral("SLIDER,3,%1\n").arg(v).toLatin1();
    road.deck.send_raw(burst);
    // Once the last value is on the fader and no flush waits, no further route can come.
    QVERIFY(wait_until([&] {
      return page.fader(2)->value() == 49 && !page.router().flush_scheduled() && page.router().calls_done();
    }, 5000));
    QCOMPARE(audio.calls().size(), 1);
    QCOMPARE(audio.calls().at(0).op, QStringLiteral("app"));
    // The backend gets a fraction, here about 0.49; rounding after the multiplication keeps a
    // floating-point error from failing the comparison.
    QCOMPARE(qRound(audio.calls().at(0).fraction * 100), 49);
  }

  void slider_in_midi_mode_reaches_a_jack_input() {
    JackServer jack;
    OSTREL_START_JACK_FOR_MIDI(jack);

    JackMidiIn in("ostrel-test-in", "cc_in");
    const QString port = wait_for_midi_port(QStringLiteral("cc_in"));
    QVERIFY(!port.isEmpty());

    // The keys end in the page's index, counted from 0, so suffix 2 configures the slider that the
    // deck calls 3.
    _sl_set_many({{"ch_mode_2", "midi"}, {"midi_port_2", port.toStdString()}, {"midi_ch_2", 3}, {"midi_cc_2", 21}});
    RecordingBackend audio;
    MixerPage page(nullptr, &audio);
    Road road;
    QVERIFY(road.open(page));
    road.deck.send_line(QStringLiteral("SLIDER,3,50"));
    QVERIFY(wait_until([&] { return in.count() > 0; }, 5000));
    // The status byte is 0xB0, a control change, plus the stored channel 3, which gives 0xB3. Then
    // come controller 21 and the value: 50 percent of 127 is 63.5, rounded to 64.
    QCOMPARE(in.messages().front(), (std::vector<unsigned char>{0xB3, 21, 64}));
    QCOMPARE(page.router().open_midi_port_count(), 1);
    road.deck.send_line(QStringLiteral("SLIDER,3,100"));
    QVERIFY(wait_until([&] { return in.count() == 2; }, 5000));
    QCOMPARE(in.messages().back(), (std::vector<unsigned char>{0xB3, 21, 127}));
    page._close_midi_ports();
    QCOMPARE(page.router().open_midi_port_count(), 0);

    // A port that is gone: every flush tries it again and leaves none of ours open behind.
    _sl_set("midi_port_2", "ostrel-test-in:nothing");
    // Waiting for the flush after each value keeps the four from being merged into one, so the
    // missing port is really tried again each time. The slot is called directly, hence the index 2
    // counted from 0.
    for (int v = 10; v < 14; ++v) {
      page.on_cdc_slider(2, v);
      QTRY_VERIFY_WITH_TIMEOUT(!page.router().flush_scheduled(), 2000);
    }
    QCOMPARE(page.router().open_midi_port_count(), 0);
    // The count above is the router's own bookkeeping; this asks the JACK server itself whether a
    // port of ours is left.
    QVERIFY(!jack.lsp().contains(QLatin1String("Ostrel Control")));
  }

  void button_press_runs_the_macro_of_the_current_page() {
    // Slot 14 is the third button on page 2: pages and slots count from 0 with six slots to a
    // page, so 2 * 6 + 2 = 14. The file appears only if that slot's macro has run.
    const QString marker = QDir(CONFIG_ROOT()).filePath(QStringLiteral("ran_slot_14"));
    MacroConfigManager mgr;
    Json macro = {{"name", "Touch"},
                  {"steps", Json::array({{{"type", "run_command"},
                                          {"command", ("touch " + marker).toStdString()},
                                          {"delay_after_ms", 0}}})}};
    const QString id = mgr.save_macro(macro);
    _mac_set("mac_action_14", ("macro:" + id).toStdString());
    _mac_set("mac_label_14", "Touch");
    QSettings settings(QDir(CONFIG_ROOT()).filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    RecordingBackend audio;
    MacroExecutor exec(&audio, &settings, &mgr);
    MixerPage page(&settings, &audio, &exec, &mgr);
    Road road;
    QVERIFY(road.open(page));

    road.deck.send_line(QStringLiteral("PAGE_RIGHT"));
    road.deck.send_line(QStringLiteral("PAGE_RIGHT"));
    // The press is sent only after both page changes have arrived, so the watch can be installed
    // on the tile before anything makes it flash.
    QVERIFY(wait_until([&] { return page.macro_page() == 2; }, 5000));
    FlashWatch flash(&page, page.tile(14));
    bool release_handled = false;
    // Connected after the Road's own connection to the same page. Queued calls to one receiver run
    // in the order they were posted, so the flag turns true only after the page has handled the
    // release.
    QObject::connect(road.reader.get(), &CDCReader::macro_changed, &page, [&](int, bool pressed) {
      if (!pressed) release_handled = true;
    }, Qt::QueuedConnection);
    road.deck.send_line(QStringLiteral("MACRO:3:ON"));
    QVERIFY(wait_until([&] { return QFile::exists(marker); }, 10000));
    QCOMPARE(exec.current_page(), 2);
    QVERIFY(wait_until([&] { return flash.seen; }, 5000));
    QVERIFY(road.deck.wait_for_line(QStringLiteral("MACROPAGEINDEX=1,4"), 5000));
    QVERIFY(road.deck.wait_for_line(QStringLiteral("MACROPAGEINDEX=2,4"), 5000));
    road.deck.send_line(QStringLiteral("MACRO:3:OFF"));
    QVERIFY(wait_until([&] { return release_handled; }, 5000));
  }

  void device_selects_a_profile_and_a_fader_change_is_saved_once() {
    write_profiles(Json::array(
        {{{"name", "Default"}, {"sliders", Json::array()}, {"macros", Json::array()}},
         {{"name", "Gaming"},
          {"sliders", Json::array({{{"label", "Game"}, {"value", 33}, {"mode", "system"}, {"sys_target", "__mic__"}}})},
          {"macros", Json::array({{{"label", "Boost"}, {"action", "none"}, {"color", "#30d158"}, {"icon", ""}}})}}}));
    RecordingBackend audio;
    // Stands in for the window: it reports a connected device and counts the resyncs that the page
    // asks for.
    FakeMixerHost host;
    host.state.type = QStringLiteral("R5K");
    host.state.connected = true;
    MixerPage page(nullptr, &audio);
    page.set_host(&host);
    Road road;
    QVERIFY(road.open(page));
    road.deck.send_line(QStringLiteral("PC_PROFILE_SELECT,Gaming"));
    QVERIFY(wait_until([&] { return page.active_profile_name() == QLatin1String("Gaming"); }, 5000));
    QCOMPARE(page.fader(0)->value(), 33);
    QCOMPARE(page.fader(0)->label(), QStringLiteral("Game"));
    QCOMPARE(page.tile(0)->label(), QStringLiteral("Boost"));
    QCOMPARE(host.resyncs, 1);
    // Loading the profile also applies its values, though not at once, hence the wait. The first
    // slider's target is __mic__, so the first call recorded must be the microphone's.
    QVERIFY(wait_until([&] { return !audio.calls().isEmpty(); }, 2000));
    QCOMPARE(audio.calls().at(0).op, QStringLiteral("mic"));

    // Taken after the profile switch, so a difference later on can come only from the slider move.
    // The spy is likewise in place before the move.
    const QByteArray before = QByteArray::fromStdString(read_profiles().dump());
    QSignalSpy saved(&page.profiles(), &ProfileStore::autosaved);
    road.deck.send_line(QStringLiteral("SLIDER,1,61"));
    QVERIFY(wait_until([&] { return page.fader(0)->value() == 61; }, 5000));
    // Waiting for its 500 ms of quiet, not written yet.
    QVERIFY(page.profiles().autosave_scheduled());
    QCOMPARE(page.profiles().autosave_interval(), 500);
    QCOMPARE(saved.count(), 0);
    QCOMPARE(QByteArray::fromStdString(read_profiles().dump()), before);
    // wait() reports only a signal that arrives while it runs, so it relies on the check above
    // that nothing has been saved yet.
    QVERIFY(saved.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved.at(0).at(0).toString(), QStringLiteral("Gaming"));
    QVERIFY(!page.profiles().autosave_scheduled());  // once: nothing else waits
    QCOMPARE(read_profiles()[1]["sliders"][0]["value"], Json(61));
    QCOMPARE(read_profiles()[0]["sliders"], Json::array());  // Default untouched
    // The profile was written with a single macro; the autosave stores the full set of 24 slots.
    QCOMPARE(read_profiles()[1]["macros"].size(), size_t(24));
  }
};

OSTREL_QTEST_MAIN(TestMixerRoads)
#include "test_mixer_roads.moc"
