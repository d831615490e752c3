/*
 * Checks the helpers that turn text and sample bytes into values: whole-percent strings, stream
 * listings, volume and mute lines, chunk peaks and stored app lists. A listing is parsed into
 * streams with an index and lower-cased identifiers; keywords are normalised separately, and
 * matching the two gives back stream indexes. The tests share just the constant listing below,
 * except the app list test, which works on the settings store and so resets it first.
 */
#include "audio/pulse_text.h"
#include "audio/slider_audio_defaults.h"
#include "core/file_config.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

namespace {

// Two streams share an application, so one keyword has to find both. The third is named only by
// node.name, and the last has no usable identifier at all.
const char* kSinkInputsText = R"(Sink Input #0
	Driver: protocol-native.c
	Owner Module: 2
	Client: 5
	Sink: 0
	Mute: no
	Volume: mono: 65536 / 100% / 0.00 dB
	        balance 0.00
	Properties:
		media.name = "tone.wav"
		application.name = "Firefox"
		native-protocol.peer = "UNIX socket client"
		application.process.id = "1234"
		application.process.binary = "firefox-bin"
		module-stream-restore.id = "sink-input-by-application-name:Firefox"
Sink Input #17
	Driver: protocol-native.c
	Properties:
		media.name = "Playback"
		application.name = "Firefox"
		application.process.binary = "firefox-bin"
Sink Input #18
	Driver: PipeWire
	Properties:
		application.name = ""
		media.name.extra = "not an identifier"
		node.name = "Spotify"
Sink Input #19
	Driver: protocol-native.c
	Properties:
		module-stream-restore.id = "sink-input-by-media-role:event"
)";

}  // namespace

class TestPulseText : public QObject {
  Q_OBJECT

 private slots:
  void pct_rounds_to_whole_percent_data() {
    QTest::addColumn<double>("fraction");
    QTest::addColumn<QString>("text");
    // In doubles 0.57 * 100 is 56.99999999999999, so cutting off the fraction would give 56; 0.29
    // and 0.58 fall short in the same way.
    QTest::newRow("57/100 is 57, not 56") << 57 / 100.0 << "57%";
    QTest::newRow("29/100") << 29 / 100.0 << "29%";
    QTest::newRow("58/100") << 58 / 100.0 << "58%";
    QTest::newRow("half") << 0.5 << "50%";
    QTest::newRow("full") << 1.0 << "100%";
    QTest::newRow("over") << 1.7 << "100%";
    QTest::newRow("under") << -0.2 << "0%";
    QTest::newRow("nan") << std::nan("") << "0%";
    QTest::newRow("half to even") << 0.125 << "12%";
  }
  void pct_rounds_to_whole_percent() {
    QFETCH(double, fraction);
    QFETCH(QString, text);
    QCOMPARE(_pct(fraction), text);
  }

  void every_whole_percent_survives() {
    for (int p = 0; p <= 100; ++p) QCOMPARE(_pct(p / 100.0), QString::number(p) + QLatin1Char('%'));
  }

  void sink_inputs_are_parsed() {
    const auto s = _parse_sink_inputs(QString::fromUtf8(kSinkInputsText));
    QCOMPARE(int(s.size()), 4);
    QCOMPARE(s[0].index, QStringLiteral("0"));
    // The process id 1234 and the module-stream-restore.id are not identifiers, so neither can
    // match a keyword.
    QCOMPARE(s[0].ids, (QStringList{"tone.wav", "firefox", "firefox-bin"}));
    QCOMPARE(s[1].index, QStringLiteral("17"));
    // Empty identifiers are dropped; "media.name.extra" is not "media.name".
    QCOMPARE(s[2].ids, QStringList{"spotify"});
    // A stream without identifiers keeps its entry with an empty list, which is why four streams
    // are counted above.
    QCOMPARE(s[3].ids, QStringList());
    QVERIFY(_parse_sink_inputs(QString()).empty());
    QVERIFY(_parse_sink_inputs(QStringLiteral("garbage\nmore garbage\n")).empty());
  }

  void keywords_match_streams() {
    const auto s = _parse_sink_inputs(QString::fromUtf8(kSinkInputsText));
    // "Firefox.EXE" matches the Firefox streams, both of them.
    QCOMPARE(_matching_streams(s, _stream_keywords({"Firefox.EXE"})), (QStringList{"0", "17"}));
    QCOMPARE(_matching_streams(s, _stream_keywords({"spot"})), QStringList{"18"});
    // A stream without any of the four properties never matches, not even "sink-input".
    QCOMPARE(_matching_streams(s, _stream_keywords({"sink-input", "event"})), QStringList());
    // Lower-casing comes with removal of the .exe endings, repeated ones too. What is left empty
    // is dropped, because an empty keyword is a substring of every identifier.
    QCOMPARE(_stream_keywords({"", ".exe", "A.EXE.exe"}), QStringList{"a"});
  }

  void volume_and_mute_are_read() {
    // The first channel's percentage decides: 27525 / 65536 is about 0.419998, which would not
    // compare equal to 0.42.
    QCOMPARE(_parse_volume(QStringLiteral(
                 "Volume: front-left: 27525 /  42% / -22.61 dB,   front-right: 65536 / 100% / 0.00 dB\n")),
             0.42);
    // -1.0 means no reading, so it can't be confused with a volume of 0.
    QCOMPARE(_parse_volume(QString()), -1.0);
    QCOMPARE(_parse_volume(QStringLiteral("Volume: n/a")), -1.0);
    QCOMPARE(_parse_mute(QStringLiteral("Mute: yes\n")), 1);
    QCOMPARE(_parse_mute(QStringLiteral("Mute: no\n")), 0);
    QCOMPARE(_parse_mute(QString()), -1);
  }

  void chunk_peak_and_smoothing() {
    // 960 bytes hold 480 samples of 16 bits, low byte first, so bytes 10 and 11 are one sample.
    // Dividing by 32768 makes -32768 exactly 1.0.
    QByteArray chunk(960, 0);
    QCOMPARE(_chunk_peak(chunk), 0.0);
    chunk[10] = '\x00';
    chunk[11] = '\x80';  // -32768
    QCOMPARE(_chunk_peak(chunk), 1.0);
    chunk[11] = '\x40';  // 16384
    QCOMPARE(_chunk_peak(chunk), 0.5);
    // A single byte is not a whole sample and counts as silence.
    QCOMPARE(_chunk_peak(QByteArray(1, '\x7f')), 0.0);
    QCOMPARE(_smooth_level(0.2, 0.8), 0.8);
    // A rise is taken over at once, while silence leaves 0.6 of the level: 0.5 becomes 0.3.
    QCOMPARE(_smooth_level(0.5, 0.0), 0.3);
    // After a loud peak, ten silent chunks bring the level below 1 % of it.
    double level = 1.0;
    // 0.6 to the tenth power is about 0.006; after nine chunks it would still be just above 0.01.
    for (int i = 0; i < 10; ++i) level = _smooth_level(level, 0.0);
    QVERIFY(level < 0.01);
  }

  void app_list_reading_rule() {
    _reset_stores_for_tests();
    QCOMPARE(_load_app_list(0), QStringList{"__master__"});
    QCOMPARE(_load_app_list(2), QStringList());
    _sl_set("ch_app_1", Json::array({"vlc.exe", "spotify"}));
    QCOMPARE(_load_app_list(1), (QStringList{"vlc.exe", "spotify"}));
    // A string holding a JSON array is read as a list, while other text, as below, is one
    // application name.
    _sl_set("ch_app_1", "[\"a\", \"b\"]");
    QCOMPARE(_load_app_list(1), (QStringList{"a", "b"}));
    _sl_set("ch_app_1", "chrome.exe");
    QCOMPARE(_load_app_list(1), QStringList{"chrome.exe"});
    _sl_set("ch_app_0", "");
    QCOMPARE(_load_app_list(0), QStringList());
    _sl_set("ch_app_1", nullptr);
    QCOMPARE(_load_app_list(1), QStringList());
  }
};

OSTREL_QTEST_CORE_MAIN(TestPulseText)
#include "test_pulse_text.moc"
