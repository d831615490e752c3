// The inbound line protocol: every row of the keyword table, field rules, the browse
// mailbox, and the text decoding the reader applies before parsing.
#include "device/cdc_reader.h"
#include "device/device_line_parser.h"
#include "device/device_text.h"
#include "reader_recorder.h"
#include "support/test_env.h"

#include <QtTest>

using namespace ostrel;

// Feeds single text lines to the parser and compares the signals that come out, written as text,
// with a table. The reader is built on a port that is not opened, so what is seen comes from
// parsing alone: a recorder turns signals into strings, and two mailboxes on the reader carry
// texts the signals do not. The other tests cover the helpers around the parser: turning raw bytes
// into a line, reading an integer field, cutting and breaking text by whole characters, and
// recognising a device by its name. Tables and checks are paired by Qt Test through the "_data"
// suffix.
class TestDeviceLineParser : public QObject {
  Q_OBJECT

 private slots:
  // Joining the events with "|" makes an empty expectation mean that no signal came at all, and a
  // line that raised two signals would fail its row instead of passing on the first.
  void parses_line() {
    QFETCH(QString, line);
    QFETCH(QString, expected);
    QFETCH(QString, uri);
    QFETCH(QString, ctx);
    CDCReader reader(QStringLiteral("/dev/null-port"));
    // Both mailboxes are filled beforehand so that a row can tell "left alone" from "cleared": a
    // line that does not touch them must leave these texts in place.
    reader._browse_uri = QStringLiteral("old-uri");
    reader._browse_ctx = QStringLiteral("old-ctx");
    test::ReaderRecorder rec(reader, true);
    _parse_device_line(reader, line);
    QCOMPARE(rec.events().join("|"), expected);
    QCOMPARE(reader._browse_uri.get(), uri);
    QCOMPARE(reader._browse_ctx.get(), ctx);
  }
  void parses_line_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("ctx");
    const QString U = "old-uri", C = "old-ctx";
    // The line itself is the row's name, so a failure shows the input. The default uri and ctx
    // must stay equal to what parses_line() puts in the mailboxes; a row that leaves them out
    // asserts that the line did not write there.
    auto row = [&](const char* line, const char* expected, QString uri = "old-uri", QString ctx = "old-ctx") {
      QTest::newRow(line) << QString::fromUtf8(line) << QString::fromUtf8(expected) << uri << ctx;
    };
    // Core and legacy forms
    row("PING", "");  // the PONG answer is dropped without a port: no raw_tx
    row("DEV_TYPE,R5K", "device_type_rx(R5K)");
    row("DEV_TYPE,Ostrel Duo,rev2", "device_type_rx(Ostrel Duo,rev2)");
    row("DEV_TYPE,", "device_type_rx()");
    // Sliders are numbered from 1 on the wire and from 0 in the signal, so 1 becomes 0 and 4
    // becomes 3. The rows below pin the limits: slider 0 or 5 and a value of 101 give nothing.
    row("SLIDER,1,50", "slider_changed(0,50)");
    row("SLIDER,4, 100 ", "slider_changed(3,100)");
    // Fields follow the integer rules tested in integer_fields(): outer blanks and a leading sign
    // are allowed, so "+2" is slider 2 (index 1) and "-0" is 0.
    row("SLIDER,+2,-0", "slider_changed(1,0)");
    row("SLIDER,0,50", "");
    row("SLIDER,5,50", "");
    row("SLIDER,1,101", "");
    // A field too many voids this line instead of being ignored. Other keywords do tolerate
    // extras, so the choice is made for each keyword.
    row("SLIDER,1,50,9", "");
    row("SLIDER,1,5x", "");
    row("SLIDER,1,", "");
    row("CURVE,3", "curve_changed(3)");
    row("CURVE,-7", "curve_changed(-7)");
    row("CURVE,1,2", "");
    // The comma form has no state and reports a press. Buttons run from 1 to 6 on the wire; 7 is
    // refused, as is a second field.
    row("MACRO,6", "macro_changed(5,true)");
    row("MACRO,7", "");
    row("MACRO,1,1", "");
    row("CAL_RAW,10,-20", "cal_raw(10,-20)");
    row("CAL_RAW,10", "");
    row("CAL_OK,abc,def", "cal_done(abc)");
    row("CAL_OK,", "cal_done()");
    // The two words have opposite rules: CAL_SAVED counts only when it stands alone, CAL_RESET
    // only when a field follows it.
    row("CAL_SAVED", "cal_done(SAVED)");
    row("CAL_SAVED,1", "");
    row("CAL_RESET,1", "cal_done(RESET)");
    row("CAL_RESET", "");
    // The colon form carries 0 to 127 and is scaled to 0 to 100 with rounding. 64 gives 50.4 and
    // 63 gives 49.6, both 50; 1 gives 0.79, so 1. Cutting the fraction off would turn the last two
    // into 49 and 0.
    row("SLIDER:2:127", "slider_changed(1,100)");
    row("SLIDER:2:64", "slider_changed(1,50)");
    row("SLIDER:2:63", "slider_changed(1,50)");
    row("SLIDER:1:1", "slider_changed(0,1)");
    row("SLIDER:1:0", "slider_changed(0,0)");
    row("SLIDER:1:128", "");
    row("SLIDER:5:10", "");
    row("SLIDER:1:2:3", "");
    row("MACRO:3:ON", "macro_changed(2,true)");
    row("MACRO:3:OFF", "macro_changed(2,false)");
    // The state word is compared with its case: "on" is not "ON", so it is reported as a release
    // and not refused.
    row("MACRO:3:on", "macro_changed(2,false)");
    row("MACRO:0:ON", "");
    row("MACRO:3", "");
    row("PAGE_LEFT", "page_changed(LEFT)");
    row("PAGE_RIGHT", "page_changed(RIGHT)");
    // The keyword has to match in full; one letter more and the line is unknown.
    row("PAGE_RIGHTX", "");
    row("SHOT_FULL", "screenshot_request(FULL)");
    row("SHOT_FULL,1", "screenshot_request(FULL)");
    row("SHOT_CROP,2", "screenshot_request(CROP)");
    row("SHOT_BIG", "screenshot_request(BIG)");
    // SHOT_FULL and SHOT_CROP ignore a field after them, but SHOT_BIG is taken only when it stands
    // alone.
    row("SHOT_BIG,1", "");
    row("STATE,QA,whatever", "screen_changed(QA)");
    // A screen name must be followed by another field, even though that field is not passed on.
    row("STATE,QA", "");
    row("STATE,WIDGET,clock,big", "widget_changed(clock,big)");
    row("STATE,WIDGET,", "widget_changed()");
    row("STATS_SUB,2", "stats_sub_changed(2)");
    // These four rows sit on the edges of a 32-bit integer: the largest and smallest values pass,
    // and one beyond is refused, neither wrapped round nor clamped.
    row("STATS_SUB,2147483647", "stats_sub_changed(2147483647)");
    row("STATS_SUB,-2147483648", "stats_sub_changed(-2147483648)");
    row("STATS_SUB,2147483648", "");
    row("STATS_SUB,99999999999999999999", "");
    row("STATE,PAGE,home", "screen_changed(home)");
    // Now playing
    row("SPOT_PREV", "spot_control(PREV,0)");
    row("SPOT_PLAYPAUSE", "spot_control(PLAYPAUSE,0)");
    row("SPOT_NEXT", "spot_control(NEXT,0)");
    row("SPOT_LIKE", "spot_control(LIKE,0)");
    // A field changes the action: bare SPOT_LIKE is LIKE with 0, while with a value it becomes
    // LIKE_SET carrying that value.
    row("SPOT_LIKE,1", "spot_control(LIKE_SET,1)");
    row("SPOT_LIKE,1,2", "");
    row("SPOT_SEEK,42", "spot_control(SEEK,42)");
    row("SPOT_LYRICS,1", "spot_control(LYRICS_TOGGLE,1)");
    // The word after the keyword is put in capitals and appended to "BROWSE_". The offset may be
    // left out and is then 0, but one that is not a number voids the line.
    row("SPOT_BROWSE,playlists,20", "spot_control(BROWSE_PLAYLISTS,20)");
    row("SPOT_BROWSE,playlists", "spot_control(BROWSE_PLAYLISTS,0)");
    row("SPOT_BROWSE,playlists,x", "");
    row("SPOT_BROWSE,", "spot_control(BROWSE_,0)");
    row("SPOT_MORECOVERS,7", "spot_control(BROWSE_MORECOVERS,7)");
    row("SPOT_THUMBREQ,20", "spot_control(THUMB_REQ,20)");
    row("SPOT_THUMBREQ,a", "");
    // The signal has room for an action and a number only, so the URI goes through the mailbox.
    // Colons inside it do not split it, since this form separates fields by commas.
    row("SPOT_PLAY_PLAYLIST,spotify:playlist:1", "spot_control(PLAY_PLAYLIST,0)", "spotify:playlist:1");
    row("SPOT_PLAYLIST_TRACKS,spotify:playlist:1,40", "spot_control(BROWSE_PLAYLIST_TRACKS,40)", "spotify:playlist:1");
    row("SPOT_PLAYLIST_TRACKS,spotify:playlist:1", "spot_control(BROWSE_PLAYLIST_TRACKS,0)", "spotify:playlist:1");
    row("SPOT_PLAYLIST_TRACKS,spotify:playlist:1,x", "");
    row("SPOT_PLAY_TRACK,spotify:track:9", "spot_control(PLAY_TRACK,0)", "spotify:track:9");
    row("SPOT_PLAY_IN_CTX,spotify:track:9,spotify:album:3", "spot_control(PLAY_IN_CTX,0)", "spotify:track:9", "spotify:album:3");
    // A missing context empties its mailbox instead of leaving "old-ctx" there; otherwise the new
    // track would be paired with the context of an earlier request.
    row("SPOT_PLAY_IN_CTX,spotify:track:9", "spot_control(PLAY_IN_CTX,0)", "spotify:track:9", "");
    row("SPOT_PIN,spotify:playlist:2", "spot_control(PIN_PLAYLIST,0)", "spotify:playlist:2");
    row("SPOT_UNPIN,spotify:playlist:2", "spot_control(UNPIN_PLAYLIST,0)", "spotify:playlist:2");
    row("SPOT_DEVICES", "spot_control(DEVICES,0)");
    // The uri mailbox also carries texts that are not URIs, here the id of the target device.
    row("SPOT_TRANSFER,abc123", "spot_control(TRANSFER,0)", "abc123");
    row("SPOT_UNKNOWN", "");
    // Widgets, music mode, meters, printer, OBS, profiles
    row("CUSTOMWIDGET_OK,w7,extra", "custom_widget_loaded(w7)");
    row("WEVENT,w1,btn,press,long", "widget_event(w1,btn,press,long)");
    row("WEVENT,w1,btn", "");
    row("WMACRO,My Macro", "widget_macro(My Macro)");
    row("WLIST_BEGIN", "wlist_rx(WLIST_BEGIN)");
    row("WLIST,clock,3", "wlist_rx(WLIST,clock,3)");
    // The match is by beginning and the whole line is handed on as it came, so this one passes
    // too.
    row("WLISTX", "wlist_rx(WLISTX)");
    // The value is trimmed and its case ignored, but it must be one of the known modes: "mpris"
    // raises nothing.
    row("MUSICMODE_REQUEST= Spotify", "spot_control(MODE_REQ_SPOTIFY,0)");
    row("MUSICMODE_REQUEST=smtc", "spot_control(MODE_REQ_SMTC,0)");
    row("MUSICMODE_REQUEST=mpris", "");
    row("METER_EN,1", "meter_enable(true)");
    row("METER_EN,0", "meter_enable(false)");
    row("METER_SYNC,1", "meter_sync(true)");
    // A word other than "1" reads as off here; it does not void the line as an unreadable number
    // does elsewhere.
    row("METER_DB,yes", "meter_db(false)");
    row("PRINTER_PAUSE", "printer_control(PAUSE)");
    row("PRINTER_RESUME", "printer_control(RESUME)");
    row("OBS_STREAM,START", "obs_control(OBS_STREAM,1,0)");
    row("OBS_RECORD,STOP", "obs_control(OBS_RECORD,0,0)");
    row("OBS_RECORD,PAUSE", "obs_control(OBS_RECORD,2,0)");
    // START maps to 1, STOP to 0 and PAUSE to 2. An unknown word gives 0 as well, so the receiver
    // cannot tell it from STOP.
    row("OBS_RECORD,FOO", "obs_control(OBS_RECORD,0,0)");
    row("OBS_VOL,3,-12", "obs_control(OBS_VOL,3,-12)");
    row("OBS_VOL,3", "obs_control(OBS_VOL,3,0)");
    row("OBS_VOL,3,x", "");
    row("OBS_SCENE", "obs_control(OBS_SCENE,0,0)");
    row("OBS_SCENE, 4 ", "obs_control(OBS_SCENE,4,0)");
    row("OBS_SCENE,x", "");
    // An OBS_ keyword without rules of its own is still forwarded under its name, with both
    // numbers 0 whatever its fields say.
    row("OBS_WHATEVER,9,9", "obs_control(OBS_WHATEVER,0,0)");
    // Everything after the first comma is one name, so a profile's own comma and blank survive.
    row("PC_PROFILE_SELECT,Gaming, Night", "pc_profile_select(Gaming, Night)");
    // Smart home
    row("HA_TOGGLE,4", "ha_toggle(4)");
    row("HA_TOGGLE,5", "");
    row("HA_BRIGHT,1,100,extra", "ha_brightness(1,100)");
    row("HA_BRIGHT,1,101", "");
    row("HA_BRIGHT,1", "");
    row("HA_COLORTEMP,0,99", "");
    row("HA_COLORTEMP,0,600", "ha_colortemp(0,600)");
    row("HA_COLOR,2,FF8000", "ha_color(2,255,128,0)");
    row("HA_COLOR,2,ff8000", "ha_color(2,255,128,0)");
    row("HA_COLOR,2,#FF8000", "");
    row("HA_COLOR,5,FF8000", "");
    // Six characters long, yet refused: the digits are checked one by one. A plain conversion from
    // base 16 would accept the plus sign and yield a wrong colour.
    row("HA_COLOR,2,+F8000", "");
    row("HA_FAN_SPEED,3,40", "ha_fan_speed(3,40)");
    row("HA_CLIMATE,0,-5", "ha_climate_temp(0,-5)");
    row("HA_COVER,0,100", "ha_cover_pos(0,100)");
    row("HA_COVER,0,-1", "");
    // Master volume, colour mode, firmware and identity
    row("MASTER_VOL,50", "master_vol_changed(50)");
    row("MASTER_VOL,50,1", "");
    row("MASTER_VOL,101", "");
    row("STATE,MASTER_MUTE,1", "master_mute_changed(1)");
    row("STATE,MASTER_MUTE,x", "");
    row("SPOTIFY_COLOR_MODE, vivid", "spotify_color_mode_changed(VIVID)");
    row("CHECK_UPDATE", "check_update()");
    row("FW_DO_UPDATE", "fw_do_update()");
    row("VER,1.4.0", "firmware_ver_rx(1.4.0)");
    row("VER,", "firmware_ver_rx()");
    row("SN,ABC-1", "serial_num_rx(ABC-1)");
    row("PONG", "");
    row("HELLO", "");
    row("\xc3\xa9t\xc3\xa9", "");
  }

  // Invalid bytes vanish without a replacement character, and the blanks and line end around the
  // text are trimmed, so one damaged byte need not cost the whole line.
  void decode_drops_undecodable_bytes() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);
    QCOMPARE(_frame_device_line(bytes), expected);
  }
  void decode_drops_undecodable_bytes_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("ascii") << QByteArray(" SLIDER,1,50\r\n") << QString("SLIDER,1,50");
    QTest::newRow("utf8") << QByteArray("VER,caf\xc3\xa9\n") << QString::fromUtf8("VER,caf\xc3\xa9");
    // The literal is in two parts because a hex escape takes every hex digit that follows;
    // "\xffDER" in one piece would swallow the D and the E.
    QTest::newRow("bad byte") << QByteArray("SLI\xff" "DER,1,50") << QString("SLIDER,1,50");
    // The first two bytes of a three-byte character, cut off by the end of the line: both go, and
    // no half character is left.
    QTest::newRow("truncated") << QByteArray("VER,\xe2\x82") << QString("VER,");
    QTest::newRow("surrogate") << QByteArray("A\xed\xa0\x80" "B") << QString("AB");
    // These two bytes are a forbidden long spelling of "/". They must be dropped and not decoded
    // to that character.
    QTest::newRow("overlong") << QByteArray("A\xc0\xafZ") << QString("AZ");
    QTest::newRow("four byte") << QByteArray("\xf0\x9f\x8e\xb5") << QString::fromUtf8("\xf0\x9f\x8e\xb5");
    QTest::newRow("tabs only") << QByteArray(" \t\r\n") << QString();
  }

  void integer_fields() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const auto v = _parse_device_int(text);
    QCOMPARE(v.has_value(), ok);
    // Rows that must fail carry a 0 that is not compared; an empty result has no value to read.
    if (ok) QCOMPARE(*v, value);
  }
  void integer_fields_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "42" << true << 42;
    QTest::newRow("blanks") << " \t-3 " << true << -3;
    QTest::newRow("plus") << "+7" << true << 7;
    QTest::newRow("max") << "2147483647" << true << 2147483647;
    // Written as a subtraction because 2147483648 does not fit an int, so its negated literal
    // would have a wider type.
    QTest::newRow("min") << "-2147483648" << true << int(-2147483647 - 1);
    QTest::newRow("over") << "2147483648" << false << 0;
    QTest::newRow("under") << "-2147483649" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("sign only") << "-" << false << 0;
    QTest::newRow("inner blank") << "1 2" << false << 0;
    QTest::newRow("float") << "1.0" << false << 0;
    QTest::newRow("hex") << "0x1" << false << 0;
    QTest::newRow("double sign") << "--1" << false << 0;
  }

  // Texts are cut by characters: a character beyond U+FFFF (two UTF-16 halves), or one a
  // reader sees that is made of several, is kept whole or left out whole, from either end.
  void cut_by_characters() {
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, first);
    QFETCH(QString, last);
    QFETCH(int, count);
    // The length n and the count are in code points, not UTF-16 units and not seen characters: a
    // flag counts as 2. The same text and n are cut from both ends.
    QCOMPARE(_first_code_points(text, n), first);
    QCOMPARE(_last_code_points(text, n), last);
    QCOMPARE(_code_point_count(text), count);
  }
  void cut_by_characters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::addColumn<int>("count");
    const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");  // one character, two halves
    const QString a29(29, QChar('a'));
    QTest::newRow("plain") << "abcdef" << 3 << "abc" << "def" << 6;
    QTest::newRow("shorter than n") << "ab" << 30 << "ab" << "ab" << 2;
    QTest::newRow("zero") << "ab" << 0 << "" << "" << 2;
    // 32 code points in 33 UTF-16 units. The first 30 are 29 letters and the note; the last 30 are
    // 27 letters, the note and "zz". Counting units would split the note in the first cut.
    QTest::newRow("pair at the cut") << a29 + note + "zz" << 30 << a29 + note << a29.left(27) + note + "zz" << 32;
    QTest::newRow("pair past the cut") << a29 + "b" + note << 30 << a29 + "b" << a29.left(28) + "b" + note << 31;
    QTest::newRow("pairs only") << note + note + note << 2 << note + note << note + note << 3;
    // Half a pair on its own counts as one character, so damaged text is still cut and counted
    // without losing its neighbours.
    QTest::newRow("lone half") << QString(QChar(0xD83C)) + "ab" << 1 << QString(QChar(0xD83C)) << "b" << 3;
    // A character a reader sees may be made of several: it is kept whole or left out whole.
    const QString flag = QString::fromUtf8("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");  // two regional letters, one flag
    const QString accented = QStringLiteral("e\u0301");                               // a letter and its accent
    const QString thumb = QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");  // an emoji and its skin tone
    const QString family = QString::fromUtf8(
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7");  // three emoji joined
    const QString a28(28, QChar('a'));
    // The 30th code point is the first half of the flag, so the cut steps back to 29 letters. From
    // the end, 26 letters, the flag's 2 and "zz" make exactly 30.
    QTest::newRow("flag at the cut") << a29 + flag + "zz" << 30 << a29 << a28.left(26) + flag + "zz" << 33;
    QTest::newRow("flag at the cut from the end") << "zz" + flag + a29 << 30 << "zz" + flag + a28.left(26) << a29 << 33;
    QTest::newRow("accent at the cut") << a29 + accented + "z" << 30 << a29 << a28.left(27) + accented + "z" << 32;
    QTest::newRow("accent at the cut from the end") << "z" + accented + a29 << 30 << "z" + accented + a28.left(27) << a29 << 32;
    QTest::newRow("skin tone at the cut") << "a" + thumb + "b" << 2 << "a" << "b" << 4;
    // The family is 5 code points, three emoji and two joiners. With n = 4 it does not fit after
    // "ab" and is left out; the next row's 7 is exactly 2 + 5.
    QTest::newRow("joined emoji at the cut") << "ab" + family + "cd" << 4 << "ab" << "cd" << 9;
    QTest::newRow("joined emoji kept") << "ab" + family + "cd" << 7 << "ab" + family << family + "cd" << 9;
    // One seen character longer than the bound on its own: something of it rather than nothing.
    QTest::newRow("joined emoji over the bound") << family << 2 << family.left(3) << family.right(3) << 5;
  }

  // A long word gets places to break only between the characters a reader sees: never between
  // the halves of an emoji, nor a letter and its accent, nor the two halves of a flag.
  void long_words_break_between_whole_characters_data() {
    QTest::addColumn<QString>("unit");  // one seen character, repeated into a long word
    QTest::newRow("letters") << "a";
    QTest::newRow("emoji beyond U+FFFF") << QString::fromUtf8("\xf0\x9f\x8e\xb5");
    QTest::newRow("accented letters") << QStringLiteral("e\u0301");
    QTest::newRow("flags") << QString::fromUtf8("\xf0\x9f\x87\xab\xf0\x9f\x87\xb7");
    QTest::newRow("emoji with a skin tone") << QString::fromUtf8("\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd");
  }
  void long_words_break_between_whole_characters() {
    QFETCH(QString, unit);
    const QString word = unit.repeated(100);
    // The pair {1, 1} asks for the closest spacing, pieces of a single seen character, which gives
    // a misplaced break the most chances to show.
    for (const auto& [run, step] : {std::pair<int, int>{32, 24}, {1, 1}}) {
      const QString broken = _breakable(QStringLiteral("see ") + word, run, step);
      // Taking the zero-width spaces out again must give the input back, so nothing else was
      // added, lost or moved.
      QCOMPARE(QString(broken).remove(QChar(0x200B)), QStringLiteral("see ") + word);
      const QStringList pieces = broken.mid(broken.lastIndexOf(QLatin1Char(' ')) + 1).split(QChar(0x200B));
      QVERIFY2(pieces.size() > 1, "a long word got no place to break");
      for (const QString& piece : pieces) {
        // The length alone is not enough. A flag is 4 units: a piece of 6 fails the division, but
        // a piece of 4 that starts in the middle of a flag passes it and is caught only by the
        // comparison.
        QVERIFY2(piece.size() % unit.size() == 0 && piece == unit.repeated(piece.size() / unit.size()),
                 qPrintable(QStringLiteral("a break inside a character: %1 units").arg(piece.size())));
        QVERIFY(piece.size() / unit.size() <= std::max(run, step));
      }
    }
    // A short word is left alone.
    QCOMPARE(_breakable(unit.repeated(32)), unit.repeated(32));
  }

  // There is one slot, not a queue: the second line replaces "a", and take() empties the slot, so
  // an old request cannot be carried out twice.
  void mailbox_keeps_last_and_is_taken_once() {
    CDCReader reader(QStringLiteral("/dev/null-port"));
    _parse_device_line(reader, "SPOT_PLAY_TRACK,a");
    _parse_device_line(reader, "SPOT_PLAY_TRACK,b");
    QCOMPARE(reader._browse_uri.take(), QString("b"));
    QCOMPARE(reader._browse_uri.take(), QString());
  }

  // Either mark is enough, "R5K" somewhere in the name or the "Ostrel Duo" name without it. Case
  // matters, and a null name is refused just like an empty one.
  void is_r5k_device() {
    QVERIFY(_is_r5k_device("R5K"));
    QVERIFY(_is_r5k_device("Ostrel Deck R5K rev2"));
    QVERIFY(_is_r5k_device("Ostrel Duo"));
    QVERIFY(!_is_r5k_device(QString()));
    QVERIFY(!_is_r5k_device(""));
    QVERIFY(!_is_r5k_device("r5k"));
  }
};

OSTREL_QTEST_CORE_MAIN(TestDeviceLineParser)
#include "test_device_line_parser.moc"
