// The OBS lines and their text rules as tables: meter levels, counts, sizes, timecodes,
// source kinds, drive labels, and the OBSMODE line set written only on change.
#include "core/json.h"
#include "feeds/obs_status.h"
#include "support/test_env.h"

#include <QtTest>

#include <chrono>
#include <climits>

using namespace ostrel;

// Each slot calls the line builders directly on hand-made values and compares whole strings, so
// field order, rounding and separators are all pinned at once. Qt Test runs a slot once for each
// row of the slot that has the same name plus _data; such a pair must be renamed together. The
// stateful helpers, ObsWidgetTally and ObsModeLines, are made anew inside each test, so no test
// depends on what another left behind.
class TestObsStatus : public QObject {
  Q_OBJECT
 private slots:
  // The levels fit a 60 dB scale, cut down to a whole percent. A peak of 0.5 is about -6.02 dBFS,
  // so (60 - 6.02) / 60 gives 89.97 and the level 89; 0.1 is -20 dBFS, 40 / 60, hence 66. Zero and
  // negative peaks have no logarithm and must come out as 0, and a peak above full scale stops at
  // 100.
  void meter_levels_data() {
    QTest::addColumn<double>("peak");
    QTest::addColumn<int>("level");
    QTest::newRow("full") << 1.0 << 100;
    QTest::newRow("half") << 0.5 << 89;
    QTest::newRow("tenth") << 0.1 << 66;
    QTest::newRow("hundredth") << 0.01 << 33;
    QTest::newRow("-60 dBFS") << 0.001 << 0;
    QTest::newRow("silence") << 0.0 << 0;
    QTest::newRow("negative") << -0.5 << 0;
    QTest::newRow("over") << 2.0 << 100;
  }
  void meter_levels() {
    QFETCH(double, peak);
    QFETCH(int, level);
    QCOMPARE(_meter_level(peak), level);
  }

  void input_peaks() {
    // [magnitude, peak, input peak] per channel: the loudest peak counts.
    QCOMPARE(_input_peak(Json::parse("[[0.1, 0.3, 0.2], [0.2, 0.5, 0.4]]")), 0.5);
    QCOMPARE(_input_peak(Json::parse("[[0.7]]")), 0.7);  // a single value is the peak
    // An empty channel is passed over rather than ending the search, and a channel of two values
    // still gives its second one.
    QCOMPARE(_input_peak(Json::parse("[[], [0.1, 0.2]]")), 0.2);
    QCOMPARE(_input_peak(Json::parse("[]")), 0.0);
    // A null in place of the channel list counts as silence, just as an empty list does.
    QCOMPARE(_input_peak(Json::parse("null")), 0.0);
  }

  // The helpers run while the table is being built, so a row holds a finished text and a crash in
  // a helper shows up here, not in the row's own run. Results that are numbers go through
  // QString::number to share the two text columns.
  void counts_sizes_and_timecodes_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("want");
    QTest::newRow("kfmt plain") << _kfmt(9999) << "9999";
    QTest::newRow("kfmt 10K") << _kfmt(10000) << "10K";
    // The unit is chosen before rounding: 999999 is below a million, so it stays in K and 999.999
    // rounds up to 1000K.
    QTest::newRow("kfmt 1000K") << _kfmt(999999) << "1000K";
    QTest::newRow("kfmt 1.0M") << _kfmt(1000000) << "1.0M";
    QTest::newRow("kfmt 2.5M") << _kfmt(2460000) << "2.5M";
    QTest::newRow("filesize 0") << _filesize_text(0) << "";
    QTest::newRow("filesize 1 MB") << _filesize_text(1048576) << "1 MB";
    QTest::newRow("filesize 1.00 GB") << _filesize_text(1073741824) << "1.00 GB";
    QTest::newRow("filesize KB") << _filesize_text(1536) << "2 KB";
    // The recording size tells an absent value from zero: no value gives an empty text, 0 gives "0
    // B". The filesize rows above have no such difference, and 0 is empty there.
    QTest::newRow("rec none") << _rec_size_text(std::nullopt) << "";
    QTest::newRow("rec 0") << _rec_size_text(0) << "0 B";
    QTest::newRow("rec 1536") << _rec_size_text(1536) << "2KB";
    QTest::newRow("rec 1.5MB") << _rec_size_text(1572864) << "1.5MB";
    QTest::newRow("rec GB") << _rec_size_text(1073741824) << "1.00GB";
    // 1 * 3600 + 2 * 60 + 3 = 3723, with the fraction dropped. A text that lacks one of the three
    // fields, or has one that isn't a number, gives 0 and not a partial sum.
    QTest::newRow("secs") << QString::number(_secs("01:02:03.456")) << "3723";
    QTest::newRow("secs two fields") << QString::number(_secs("02:03.456")) << "0";
    QTest::newRow("secs bad") << QString::number(_secs("aa:02:03")) << "0";
    // Hours no recording reaches are held, never overflowed.
    QTest::newRow("secs huge hours") << QString::number(_secs("1540933402:00:00")) << QString::number(INT_MAX);
    // The hours alone already pass INT_MAX once multiplied by 3600, and minutes and seconds add to
    // that, so the sum has to be made in a wider type before it is held.
    QTest::newRow("secs huge fields") << QString::number(_secs("2147483647:2147483647:2147483647.9"))
                                      << QString::number(INT_MAX);
    QTest::newRow("secs negative hours") << QString::number(_secs("-1540933402:00:00")) << QString::number(INT_MIN);
    QTest::newRow("timecode") << _timecode_text("00:01:02.500") << "00:01:02";
    // A drive letter is raised to upper case and loses its folder; an absolute path keeps its
    // first component only. A relative path names no drive, so its label is empty.
    QTest::newRow("drive letter") << _drive_label("c:\\Videos") << "C:";
    QTest::newRow("drive absolute") << _drive_label("/home/me/Videos") << "/home";
    QTest::newRow("drive root") << _drive_label("/") << "/";
    QTest::newRow("drive relative") << _drive_label("Videos") << "";
    QTest::newRow("format mkv") << _rec_format_label("mkv") << "MKV";
    QTest::newRow("format fragmented") << _rec_format_label("fragmented_mp4") << "MP4";
    QTest::newRow("format hybrid") << _rec_format_label("hybrid_mov") << "MOV";
    QTest::newRow("format ts") << _rec_format_label("mpegts") << "TS";
    QTest::newRow("format hls") << _rec_format_label("m3u8") << "HLS";
  }
  void counts_sizes_and_timecodes() {
    QFETCH(QString, got);
    QFETCH(QString, want);
    QCOMPARE(got, want);
  }

  void source_kinds_data() {
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("kind");
    // The group flag outranks the input kind: this item would be B by its kind, yet it is L.
    QTest::newRow("group") << R"({"isGroup":true,"inputKind":"browser_source"})" << "L";
    QTest::newRow("scene") << R"({"sourceType":"OBS_SOURCE_TYPE_SCENE"})" << "L";
    QTest::newRow("browser") << R"({"inputKind":"browser_source"})" << "B";
    QTest::newRow("image") << R"({"inputKind":"image_source"})" << "I";
    QTest::newRow("slideshow") << R"({"inputKind":"slideshow"})" << "I";
    QTest::newRow("media") << R"({"inputKind":"ffmpeg_source"})" << "M";
    QTest::newRow("text") << R"({"inputKind":"text_ft2_source_v2"})" << "T";
    QTest::newRow("display") << R"({"inputKind":"monitor_capture"})" << "D";
    QTest::newRow("window") << R"({"inputKind":"xcomposite_input"})" << "?";
    QTest::newRow("window capture") << R"({"inputKind":"window_capture"})" << "W";
    QTest::newRow("game") << R"({"inputKind":"game_capture"})" << "G";
    QTest::newRow("camera") << R"({"inputKind":"v4l2_input"})" << "V";
    QTest::newRow("mic") << R"({"inputKind":"wasapi_input_capture"})" << "A";
    QTest::newRow("desktop") << R"({"inputKind":"wasapi_output_capture"})" << "O";
    QTest::newRow("pulse mic") << R"({"inputKind":"pulse_input_capture"})" << "A";
    QTest::newRow("pulse desktop") << R"({"inputKind":"pulse_output_capture"})" << "O";
    QTest::newRow("colour") << R"({"inputKind":"color_source_v3"})" << "C";
    QTest::newRow("nothing") << R"({})" << "?";
  }
  void source_kinds() {
    QFETCH(QString, item);
    QFETCH(QString, kind);
    QCOMPARE(_src_kind(Json::parse(item.toStdString())), kind);
  }

  // Without a status the line keeps its eight fields, so a reader that counts separators sees the
  // same shape. The scene name holds a literal %1 because chained QString::arg calls would replace
  // it with a later value; it has to come through untouched, while its bar turns into a space.
  void widget_line() {
    QCOMPARE(_multi_obs_line(std::nullopt), QString("MULTIOBSDATA=0|0|||0|0|0|"));
    ObsWidgetStatus s;
    s.streaming = true;
    s.scene = "A|B %1";
    s.duration = "00:01:02";
    s.kbps = 2666;
    s.fps = 30;
    s.dropped = 3;
    s.filesize = "1 MB";
    QCOMPARE(_multi_obs_line(s), QString("MULTIOBSDATA=1|0|A B %1|00:01:02|2666|30|3|1 MB"));
  }

  // Names, folders and settings from OBS never end a line or add a field of their own.
  void texts_never_break_a_line() {
    ObsWidgetStatus w;
    w.scene = "Line\nbreak|here";
    w.duration = "00:00:01\r";
    QCOMPARE(_multi_obs_line(w), QString("MULTIOBSDATA=0|0|Line break here|00:00:01 |0|0|0|"));
    ObsModeSnapshot m;
    m.scenes = QStringList{"A\nB"};
    m.trans = QStringList{"Fade\r"};
    m.audio = {{"Mic\n", 50, false}};
    m.sources = {{"Cam\r\n", true, "V"}};
    m.rec_fmt = "MKV\n";
    m.abitrate = "160\n";
    m.rec_dir = "/x\ny";
    m.drive = "/x\n";
    // A new ObsModeLines has written nothing yet, so one take returns lines for the texts set
    // above and the loop can check them together.
    const QStringList lines = ObsModeLines().take(m);
    for (const QString& l : lines) QVERIFY2(!l.contains('\n') && !l.contains('\r'), qPrintable(l));
    QVERIFY(lines.contains("OBSSCENES=1|A B"));
    QVERIFY(lines.contains("OBSAUDIO=1|Mic :50:0"));
    QVERIFY(lines.contains("OBSRECINFO=/x y|MKV |/x "));
  }

  // The widget's status over two rounds a second apart: the rate between them, the recording
  // since it began, the frames dropped since output began.
  void widget_tally() {
    // The time is passed in, so the test fixes the interval at exactly one second and needs no
    // waiting.
    ObsWidgetTally t;
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    const Json stream = {{"outputActive", true}, {"outputTimecode", "00:01:02.345"}, {"outputBytes", 1000000}};
    const Json record = {{"outputActive", true}, {"outputBytes", 5000000}};
    const Json stats = {{"activeFps", 59.94}, {"renderSkippedFrames", 7}};
    ObsWidgetStatus s = t.take(stream, record, Json{{"currentProgramSceneName", "Main"}}, stats, t0);
    // The first round only sets the baselines: with no earlier byte count the rate is 0, the
    // recording has grown by nothing, so its size is empty, and the 7 frames already skipped are
    // not counted as dropped. The 59.94 fps is cut to 59, not rounded.
    QCOMPARE(_multi_obs_line(s), QString("MULTIOBSDATA=1|1|Main|00:01:02|0|59|0|"));
    Json later = stream;
    later["outputBytes"] = 1250000;
    Json rec_later = record;
    rec_later["outputBytes"] = 6048576;
    Json stats_later = stats;
    stats_later["renderSkippedFrames"] = 10;
    s = t.take(later, rec_later, Json::object(), stats_later, t0 + std::chrono::seconds(1));
    // 250000 more bytes in one second are 2000 kbit/s, 6048576 - 5000000 is exactly 1 MB, and 10 -
    // 7 gives 3 dropped frames. The scene is empty because this round's reply has none; the name
    // from the round before is not carried over.
    QCOMPARE(_multi_obs_line(s), QString("MULTIOBSDATA=1|1||00:01:02|2000|59|3|1 MB"));
  }

  // Figures no OBS reports are held in range: counts below zero count as none, figures past
  // an int or a long long stop at its end instead of whatever the conversion makes of them.
  void absurd_figures_stay_in_range() {
    ObsWidgetTally t;
    const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
    const Json stream = {{"outputActive", true}, {"outputBytes", -9e18}};
    const Json stats = {{"activeFps", 1e300}, {"renderSkippedFrames", -5}};
    // The result is dropped on purpose: a rate needs two rounds, and this one supplies the earlier
    // byte count.
    t.take(stream, Json::object(), Json::object(), stats, t0);
    Json later = stream;
    later["outputBytes"] = 1e300;
    const ObsWidgetStatus s = t.take(later, Json::object(), Json::object(), stats, t0 + std::chrono::seconds(1));
    QCOMPARE(s.fps, INT_MAX);
    QCOMPARE(s.kbps, INT_MAX);
    QCOMPARE(s.dropped, 0);

    QCOMPARE(_obs_audio_entry("Mic", Json::object(), Json{{"inputVolumeMul", 1e300}}).volume, 100);
    QCOMPARE(_obs_audio_entry("Mic", Json::object(), Json{{"inputVolumeMul", -1e300}}).volume, 0);
    // A reply with no volume in it reads as full volume, not as 0.
    QCOMPARE(_obs_audio_entry("Mic", Json::object(), Json::object()).volume, 100);

    ObsModeSnapshot m;
    _obs_mode_outputs(m, Json{{"outputCongestion", 1e300}, {"outputTotalFrames", -3}}, Json::object(),
                      Json{{"cpuUsage", 1e300}, {"memoryUsage", -1e300}});
    QCOMPARE(m.congestion, INT_MAX);
    QCOMPARE(m.frames, qint64(0));
    ObsModeLines l;
    const QStringList stats_line = l.take(m).filter("OBSSTATS=");
    QCOMPARE(stats_line.size(), 1);
    // The fifth and sixth fields are the CPU and memory figures, stopped at the two ends of a long
    // long. Memory is not treated as a count, so its negative value stays negative, unlike the
    // frames above.
    QVERIFY2(stats_line[0].startsWith("OBSSTATS=0|0.0|0|0.0|9223372036854775807|-9223372036854775808|"),
             qPrintable(stats_line[0]));
  }

  // What a first snapshot writes, what a second equal one writes (nothing), and the
  // resets of a changed list.
  void mode_lines() {
    ObsModeLines l;
    // The connection state starts out unknown, so even a first take without a snapshot writes a
    // line.
    QCOMPARE(l.take(std::nullopt), QStringList{"OBSCONN=0"});
    QCOMPARE(l.take(std::nullopt), QStringList{});  // once while it lasts

    ObsModeSnapshot s;
    s.scenes = QStringList{"Main", "Be|rb"};
    s.cur_scene = "Gone";
    s.trans = QStringList{"Cut", "Fade"};
    s.cur_trans = "Fade";
    s.rec_fmt = "MKV";
    s.frames = 12000;
    s.skipped = 12;
    s.dropped_pct = 0.1;
    s.fps = 29.97;
    s.render_ms = 1.25;
    s.disk_mb = 20480;
    s.rec_dir = "/home/someone/" + QString(56, 'v') + "|x";  // 72 characters
    s.drive = "/home";
    s.sources = {{"Cam:1", true, "V"}};
    const QStringList first = l.take(s);
    // "Gone" is not in the scene list, so the index falls back to 0. No OBSAUDIO line appears,
    // since the audio list is still empty, but the empty OBSLEVELS is written. 29.97 fps is cut to
    // 29, 20480 MB become 20, and the bar in the folder turns into a slash where names get a
    // space.
    const QStringList want = {"OBSCONN=1",
                              "OBSSCENES=2|Main|Be rb",
                              "OBSSCENE=0",
                              "OBSSTUDIO=0|-1",
                              "OBSLEVELS=",
                              "OBSTRANS=2|Cut|Fade",
                              "OBSTRANSCUR=1",
                              "OBSSTATE=0|0|0|0|0||MKV|0|0|0|0",
                              "OBSSTATS=0|0.1|29|1.2|0|0|20|12K|12|--|0",
                              "OBSSOURCES=1|Cam 1:1:V",
                              "OBSRECINFO=..." + s.rec_dir.right(67).replace('|', '/') + "|MKV|/home"};
    QCOMPARE(first, want);
    // A folder longer than 70 characters becomes three dots and its last 67, so the field is
    // exactly 70 long.
    QCOMPARE(first.last().size(), QString("OBSRECINFO=").size() + 70 + QString("|MKV|/home").size());
    {
      // Shortened by characters: an emoji where the kept end begins goes whole.
      const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");
      ObsModeLines other;
      ObsModeSnapshot e = s;
      // The emoji is one character but two UTF-16 units. Cutting by units would keep the 66
      // letters and only the second half of the pair, which is not valid text; counting characters
      // keeps 1 + 66 = 67.
      e.rec_dir = "/abc" + note + QString(66, 'v');  // 71 characters
      const QStringList got = other.take(e);
      QCOMPARE(got.last(), "OBSRECINFO=..." + note + QString(66, 'v') + "|MKV|/home");
    }
    QCOMPARE(l.take(s), QStringList{});

    // An audio input appears: its list, then the levels again; the scene is found.
    s.audio = {{"Mic:Aux", 100, false}, {"Desktop", 50, true}};
    s.cur_scene = "Be|rb";
    // The current scene is looked up by its raw name, bar included, and found at index 1. In an
    // audio entry the colon separates the fields, so the one in the name becomes a space.
    QCOMPARE(l.take(s), (QStringList{"OBSSCENE=1", "OBSAUDIO=2|Mic Aux:100:0|Desktop:50:1", "OBSLEVELS=100:0|50:1"}));
    s.audio[1].volume = 40;  // a level alone
    // OBSAUDIO carries volumes too, but a changed volume does not send the list again.
    QCOMPARE(l.take(s), QStringList{"OBSLEVELS=100:0|40:1"});
    // The remembered list holds the entries as given, uncleaned names and the new volume of 40
    // included.
    QCOMPARE(l._obs_audio_list, s.audio);
    QCOMPARE(l._obs_cur_scene, QString("Be|rb"));

    // OBS gone, then back: the connection line each time, the rest only where it changed.
    QCOMPARE(l.take(std::nullopt), QStringList{"OBSCONN=0"});
    QCOMPARE(l.take(s), QStringList{"OBSCONN=1"});
    l.clear();
    // The eleven lines of the first snapshot plus OBSAUDIO, now that there are inputs.
    QCOMPARE(l.take(s).size(), 12);  // a restarted feed writes everything
    QCOMPARE(l._obs_cur_scene, QString("Be|rb"));
  }

  void meter_lines() {
    const QVector<ObsAudioEntry> audio = {{"Desktop", 100, false}, {"Mic/Aux", 100, false}, {"Music", 80, false}};
    // Levels are matched by input name and written in the order of the audio list; Music has no
    // reading and gets 0. The microphone line takes its value from the input whose name says Mic,
    // though it is not the first.
    QCOMPARE(_obs_meter_lines({{"Desktop", 70}, {"Mic/Aux", 55}}, audio),
             (QStringList{"OBSMETERS=70|55|0", "OBSMIC=55"}));
    QCOMPARE(_obs_meter_lines({{"Desktop", 70}}, {{"Desktop", 100, false}}),
             (QStringList{"OBSMETERS=70", "OBSMIC=70"}));  // no microphone: the first input
    // With no inputs listed, the Desktop reading has no place to go, and there is no input to
    // stand in for the microphone, so OBSMIC is left out.
    QCOMPARE(_obs_meter_lines({{"Desktop", 70}}, {}), QStringList{"OBSMETERS="});
  }
};

// The moc include after this line is needed because the Q_OBJECT class is declared in a source
// file, not in a header.
OSTREL_QTEST_MAIN(TestObsStatus)
#include "test_obs_status.moc"
