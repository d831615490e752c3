// The OBS widget, the OBSMODE page, its meters and the deck's OBS controls against a real OBS
// Studio, started headless on a private X server with a private PulseAudio whose sine source
// feeds one of OBS's audio inputs. A real reader on the fake deck reports the views and sends
// the controls; the deck records what it is sent; a second client changes OBS as a user would.
#include "core/credential_store.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/obs_feeds.h"
#include "integrations/obs/obs_client_cache.h"
#include "integrations/obs/obs_websocket_client.h"
#include "support/memory_credential_store.h"
#include "support/obs_probe.h"
#include "support/obs_studio.h"
#include "support/pulse_server.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ostrel;

class TestObsFeeds : public QObject {
  Q_OBJECT
  test::PulseServer _pulse;
  test::ObsStudio _obs;
  std::unique_ptr<OBSWebSocketClient> _probe;
  test::ConnectedReader _c;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<DeviceFeeds> _feeds;

  QStringList sent(const QString& prefix) { return _c.deck.line_texts().filter(QRegularExpression("^" + prefix)); }
  bool wait_line(const QString& text, int ms) {
    return test::wait_until([&] { return _c.deck.line_texts().contains(text); }, ms);
  }
  bool wait_prefix(const QString& prefix, int n, int ms) {
    return test::wait_until([&] { return sent(prefix).size() >= n; }, ms);
  }

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("obs");
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("pulseaudio");
    OSTREL_REQUIRE_TOOL("pactl");
    QString err;
    QVERIFY2(_pulse.start(&err), qPrintable(err));
    QVERIFY(!test::PulseServer::pactl({"load-module", "module-sine-source", "source_name=ostrel_tone", "rate=48000"})
                 .isEmpty());
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    QVERIFY(_obs.start());
    // A slow answer from OBS on a loaded machine is not what these tests look at: a long bound.
    _probe = std::make_unique<OBSWebSocketClient>(QStringLiteral("127.0.0.1"), _obs.port(), _obs.password(), 60000);
    const bool up = test::wait_until([&] { return _obs.running() && _probe->connect().first; }, 90000, 200);
    if (!up) qWarning().noquote() << _obs.log_tail();
    QVERIFY2(up, "OBS Studio did not open its websocket server");

    QVERIFY(_probe->request("CreateScene", Json{{"sceneName", "Deck B"}}));
    QVERIFY(_probe->request("CreateInput", Json{{"sceneName", "Scene"},
                                                {"inputName", "Tone Mic"},
                                                {"inputKind", "pulse_input_capture"},
                                                {"inputSettings", {{"device_id", "ostrel_tone"}}}}));
    QVERIFY(_probe->request("CreateInput", Json{{"sceneName", "Scene"},
                                                {"inputName", "Desk Out"},
                                                {"inputKind", "pulse_output_capture"},
                                                {"inputSettings", Json::object()}}));
    _probe->set_current_scene("Scene");

    _settings = open_settings();
    _settings->setValue("obs_host", "127.0.0.1");
    _settings->setValue("obs_port", _obs.port());
    QVERIFY(_set_secret(QStringLiteral("obs_password"), _obs.password()));
    QVERIFY(_c.open());
    _feeds = std::make_unique<DeviceFeeds>(_settings.get(), [this] { return _c.reader; });
    _feeds->dispatcher()->reader_started(_c.reader);
  }

  void cleanupTestCase() {
    if (_feeds) _feeds->dispatcher()->quitting();
    _feeds.reset();
    if (_probe) _probe->close();
    _probe.reset();
    _close_obs_client();
    _obs.stop();
    _pulse.stop();
  }

  // No client is cached at first: two cycles report OBS unreachable, the third connects
  // from the settings; then the line follows scene changes made in OBS, once per change.
  void the_obs_widget_follows_the_scene() {
    _c.deck.send_line("STATE,PAGE,MULTI");
    _c.deck.send_line("STATE,WIDGET,OBS");
    QVERIFY(wait_line("MULTIOBSDATA=0|0|||0|0|0|", 5000));
    QVERIFY(test::wait_until([&] { return !sent("MULTIOBSDATA=0\\|0\\|Scene\\|00:00:00\\|").isEmpty(); }, 15000));
    QCOMPARE(sent("MULTIOBSDATA=0\\|0\\|\\|\\|").size(), 1);  // unreachable said once
    _probe->set_current_scene("Deck B");
    QVERIFY(test::wait_until([&] { return !sent("MULTIOBSDATA=0\\|0\\|Deck B\\|00:00:00\\|0\\|").isEmpty(); }, 5000));
    QTest::qWait(2500);
    const QStringList lines = sent("MULTIOBSDATA=");
    for (int i = 1; i < lines.size(); ++i) QVERIFY2(lines[i] != lines[i - 1], qPrintable(lines[i]));  // changes only
    _probe->set_current_scene("Scene");
    QVERIFY(test::wait_until([&] { return sent("MULTIOBSDATA=0\\|0\\|Scene\\|").size() >= 2; }, 5000));
    _c.deck.send_line("STATE,WIDGET,NOTHING");
    QVERIFY(test::wait_until([&] { return _feeds->obs_widget()->worker() == nullptr; }, 5000));
  }

  // The page: connection, scenes as OBS lists them, the audio inputs the fixture made, and
  // live meters of the tone; the deck's scene control switches OBS's scene; a chapter is
  // refused by this OBS; leaving the page switches the meter subscription off on the same
  // connection, and coming back writes the whole set again.
  void the_obsmode_page() {
    _c.deck.send_line("STATE,PAGE,OBSMODE");
    QVERIFY(wait_line("OBSCONN=1", 10000));
    QVERIFY(wait_prefix("OBSSCENES=2\\|", 1, 5000));
    const QStringList scenes = sent("OBSSCENES=").first().split('|').mid(1);
    QCOMPARE(QSet<QString>(scenes.begin(), scenes.end()), (QSet<QString>{"Scene", "Deck B"}));
    QVERIFY2(wait_line(QStringLiteral("OBSSCENE=%1").arg(scenes.indexOf("Scene")), 5000),
             qPrintable(sent("OBS").join('\n')));
    QVERIFY(wait_prefix("OBSAUDIO=", 1, 5000));
    // OBS adds its own desktop and microphone inputs on a machine with sound; ours are there too.
    const QStringList audio = sent("OBSAUDIO=").first().mid(9).split('|');
    QCOMPARE(audio.first().toInt(), audio.size() - 1);
    const int tone = audio.indexOf("Tone Mic:100:0") - 1;
    const int desk = audio.indexOf("Desk Out:100:0") - 1;
    QVERIFY2(tone >= 0 && desk >= 0, qPrintable(audio.join('|')));
    QVERIFY(wait_prefix("OBSSTATE=0\\|0\\|0\\|", 1, 5000));
    QVERIFY(wait_prefix("OBSRECINFO=", 1, 5000));
    // The tone: a level above 0 for its input, and the microphone line.
    QVERIFY2(test::wait_until(
                 [&] {
                   for (const QString& l : sent("OBSMETERS="))
                     if (l.mid(10).split('|').value(tone).toInt() > 0) return true;
                   return false;
                 },
                 15000),
             qPrintable(sent("OBSMETERS=").mid(0, 5).join('\n')));
    QVERIFY(wait_prefix("OBSMIC=", 1, 3000));
    OBSMeterWorker* meter = _feeds->obs_mode()->meter_worker();
    QVERIFY(meter);
    QCOMPARE(meter->connections(), 1);

    _c.deck.send_line(QStringLiteral("OBS_SCENE,%1").arg(scenes.indexOf("Deck B")));
    QVERIFY(test::wait_until([&] { return test::current_scene(*_probe) == "Deck B"; }, 5000));
    QVERIFY(wait_line(QStringLiteral("OBSSCENE=%1").arg(scenes.indexOf("Deck B")), 5000));
    _c.deck.send_line("OBS_CHAPTER");
    QVERIFY(wait_line("OBSERR=Chapter needs OBS 30.2+", 5000));
    auto desk_volume = [&] {
      const auto d = _probe->request("GetInputVolume", Json{{"inputName", "Desk Out"}});
      return d ? (*d)["responseData"].value("inputVolumeMul", -1.0) : -1.0;
    };
    _c.deck.send_line(QStringLiteral("OBS_VOL,%1,40").arg(desk));
    QVERIFY(test::wait_until([&] { return qAbs(desk_volume() - 0.4) < 1e-6; }, 5000));
    QVERIFY(test::wait_until(
        [&] {
          for (const QString& l : sent("OBSLEVELS="))
            if (l.mid(10).split('|').value(desk) == "40:0") return true;
          return false;
        },
        8000));
    _c.deck.send_line(QStringLiteral("OBS_VOL,%1,150").arg(desk));
    QVERIFY(test::wait_until([&] { return desk_volume() == 1.0; }, 5000));
    _c.deck.send_line("OBS_VOL,9,50");  // no such input: nothing

    QSignalSpy subs(meter, &OBSMeterWorker::subscribed);
    _c.deck.send_line("STATE,PAGE,MULTI");
    QVERIFY(subs.wait(ostrel::test::deadline_ms(5000)));
    QCOMPARE(subs.last().at(0).toInt(), 0);
    // Levels the worker sent before it unsubscribed are on the window's queue ahead of the
    // signal: handled now, and their lines out, before the count.
    QCoreApplication::processEvents();
    QVERIFY(_c.flushed());
    const int meters = sent("OBSMETERS=").size();
    QTest::qWait(1000);
    QCOMPARE(sent("OBSMETERS=").size(), meters);

    const int conns = sent("OBSCONN=1").size();
    _c.deck.send_line("STATE,PAGE,OBSMODE");
    QVERIFY(subs.wait(ostrel::test::deadline_ms(5000)));
    QCOMPARE(subs.last().at(0).toInt(), OBSMeterWorker::_EVENT_INPUT_VOLUME_METERS);
    QCOMPARE(meter->connections(), 1);
    QVERIFY(wait_prefix("OBSCONN=1", conns + 1, 10000));
    QVERIFY(test::wait_until([&] { return sent("OBSMETERS=").size() > meters; }, 5000));
  }

  // OBS goes away while the page shows: the deck hears it once; a start control then reports
  // that the stream could not start.
  void obs_stopping() {
    _c.deck.send_line("STATE,PAGE,OBSMODE");
    QVERIFY(wait_prefix("OBSCONN=1", 1, 5000));
    _probe->close();
    _obs.stop();
    QVERIFY(wait_line("OBSCONN=0", 15000));
    QTest::qWait(5000);
    QCOMPARE(sent("OBSCONN=0").size(), 1);
    _c.deck.send_line("OBS_STREAM,START");
    QVERIFY(wait_line("OBSERR=Failed to start streaming", 15000));
  }
};

OSTREL_QTEST_MAIN(TestObsFeeds)
#include "test_obs_feeds.moc"
