// The recorder without a real session: key names, the timeline it builds, F9, the recording
// bar's own clicks, ticks and the empty and failed recordings, through scripted listeners.
#include "core/capabilities.h"
#include "macro_fakes.h"
#include "macros/macro_recorder.h"
#include "support/test_env.h"

#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <stdexcept>

using namespace ostrel;

namespace {

// Listeners that report what the test tells them to, on the calling thread.
class ScriptedListeners : public recorder_platform::Listeners {
 public:
  // Kept apart from the listeners because the recorder takes ownership of those, while the test
  // still reads these values afterwards. They are atomic because the recorder's thread and the
  // test's thread both use them. Declare this before the recorder so that it outlives it.
  struct Shared {
    // Also the sign that listening has begun: the tests wait for it to become non-null before they
    // send events.
    std::atomic<recorder_platform::Sink*> sink{nullptr};
    std::atomic<bool> fail_start{false};
    std::atomic<bool> motion_ok{true};
    std::atomic<bool> stopped{false};
    std::atomic<int> pumps{0};
  };
  explicit ScriptedListeners(Shared& s) : _s(s) {}
  void start(recorder_platform::Sink& sink) override {
    // Thrown before the sink is stored, so after a failed start the sink stays null.
    if (_s.fail_start) throw std::runtime_error("no hooks today");
    _s.sink = &sink;
  }
  bool start_motion(recorder_platform::Sink&) override { return _s.motion_ok.load(); }
  // Counts the recorder's passes, which lets a test wait until the loop has gone round instead of
  // sleeping for a guessed time.
  void pump_motion() override { ++_s.pumps; }
  void stop_motion() override {}
  void stop() override { _s.stopped = true; }

 private:
  Shared& _s;
};

// A clock the test moves by hand.
struct RecorderClock {
  // In seconds. Starting at 1000 instead of 0 exposes a timeline built from absolute times: an
  // event at 1000.25 has to come out as 250 ms.
  std::atomic<double> now{1000.0};
  // The returned function refers to this object, so the clock must be declared before the recorder
  // that calls it.
  std::function<double()> fn() {
    return [this] { return now.load(); };
  }
};

ListenerKey ch(const QString& t, int vk = 0) { return ListenerKey::character(t, vk); }
ListenerKey sp(const QString& id) { return ListenerKey::special_key(id); }

}  // namespace

class TestRecorderLogic : public QObject {
  Q_OBJECT

 private slots:
  void key_names_data() {
    QTest::addColumn<int>("kind");  // 0 character, 1 special, 2 unknown
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("vk");
    QTest::addColumn<QString>("expected");  // "<none>" for no name
    QTest::newRow("letter") << 0 << "a" << 65 << "a";
    QTest::newRow("shifted letter stays upper-case") << 0 << "A" << 65 << "A";
    QTest::newRow("shifted symbol as typed") << 0 << "!" << 49 << "!";
    QTest::newRow("non-ASCII") << 0 << "é" << 0 << "é";
    // With Ctrl held the layout delivers a control character instead of a letter. The name then
    // comes from the virtual key: 65 gives "a", lower-case, though the same key with the text "A"
    // keeps its case.
    QTest::newRow("ctrl+a control char falls back to vk") << 0 << "\x01" << 65 << "a";
    QTest::newRow("digit by vk") << 0 << "" << 55 << "7";
    QTest::newRow("no text, no letter vk") << 0 << "" << 186 << "<none>";
    // The text is used only when it is one character; with two, the virtual key decides, and 69
    // gives "e".
    QTest::newRow("two characters (dead key)") << 0 << "´e" << 69 << "e";
    // Left, right and plain variants share one name, so a recorded macro does not keep which side
    // was pressed.
    for (const char* id : {"ctrl", "ctrl_l", "ctrl_r"}) QTest::newRow(id) << 1 << id << 0 << "ctrl";
    for (const char* id : {"shift", "shift_l", "shift_r"}) QTest::newRow(id) << 1 << id << 0 << "shift";
    for (const char* id : {"alt", "alt_l", "alt_r", "alt_gr"}) QTest::newRow(id) << 1 << id << 0 << "alt";
    for (const char* id : {"cmd", "cmd_l", "cmd_r"}) QTest::newRow(id) << 1 << id << 0 << "win";
    // Several names do change, such as "esc" to "escape" and "page_up" to "pageup": the listener's
    // ids and the names in a macro are two vocabularies.
    const QList<QPair<QString, QString>> same = {
        {"enter", "enter"}, {"space", "space"}, {"tab", "tab"}, {"backspace", "backspace"},
        {"delete", "delete"}, {"esc", "escape"}, {"up", "up"}, {"down", "down"}, {"left", "left"},
        {"right", "right"}, {"home", "home"}, {"end", "end"}, {"page_up", "pageup"},
        {"page_down", "pagedown"}, {"insert", "insert"}, {"caps_lock", "capslock"},
        {"num_lock", "numlock"}, {"scroll_lock", "scrolllock"}, {"print_screen", "printscreen"},
        {"pause", "pause"}, {"f1", "f1"}, {"f9", "f9"}, {"f12", "f12"}};
    for (const auto& p : same) QTest::newRow(qPrintable("special " + p.first)) << 1 << p.first << 0 << p.second;
    // F12 is the last function key with a name. Menu, media and empty ids have none either, and a
    // key without a name is left out of the timeline.
    for (const char* id : {"f13", "f24", "menu", "media_play_pause", "media_volume_up", ""}) {
      QTest::newRow(qPrintable(QStringLiteral("dropped %1").arg(id))) << 1 << id << 0 << "<none>";
    }
    QTest::newRow("unknown") << 2 << "" << 0 << "<none>";
  }

  void key_names() {
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(int, vk);
    QFETCH(QString, expected);
    // A default-made ListenerKey stands for the unknown key, neither a character nor a special
    // one.
    const ListenerKey k = kind == 0 ? ch(text, vk) : kind == 1 ? sp(text) : ListenerKey{};
    const auto name = _listener_key_name(k);
    QCOMPARE(name ? *name : QStringLiteral("<none>"), expected);
  }

  // Checks the two steps together: a platform code becomes a ListenerKey, and that key becomes a
  // macro name. Both platforms' mappings are plain functions, so both are tested on whichever
  // system runs this.
  void platform_keys_map_to_names() {
    auto name = [](const ListenerKey& k) {
      const auto n = _listener_key_name(k);
      return n ? *n : QStringLiteral("<none>");
    };
    // X11 key symbols.
    const QList<QPair<uint32_t, QString>> x11 = {
        {0x61, "a"},         {0x41, "A"},          {0x21, "!"},          {0xe9, "é"},
        {0x20, "space"},     {0xff0d, "enter"},    {0xff8d, "enter"},    {0xfe20, "tab"},
        {0xffe3, "ctrl"},    {0xffe4, "ctrl"},     {0xffe1, "shift"},    {0xffea, "alt"},
        {0xfe03, "alt"},     {0xffeb, "win"},      {0xff1b, "escape"},   {0xff55, "pageup"},
        {0xff9b, "pagedown"}, {0xffe5, "capslock"}, {0xff7f, "numlock"}, {0xff14, "scrolllock"},
        {0xff61, "printscreen"}, {0xff13, "pause"}, {0xffbe, "f1"},     {0xffc6, "f9"},
        {0xffc9, "f12"},     {0xffca, "<none>"},   {0x1008ff14, "<none>"}, {0xffb7, "7"},
        {0xffab, "+"},       {0x010020ac, "€"},    {0x0101f600, "😀"},  {0, "<none>"},
        {0xfe52, "<none>"} /* dead circumflex */};
    // Latin-1 symbols equal their character code (0xe9 is é), and other Unicode characters are
    // 0x01000000 plus the code point, so 0x010020ac is U+20AC, the euro sign. Keypad digits and
    // signs count as the characters they type.
    for (const auto& p : x11) QCOMPARE(name(_x11_listener_key(p.first)), p.second);
    // Windows virtual keys with the layout's text.
    const QList<std::tuple<int, QString, QString>> win = {
        {65, "a", "a"},        {65, "A", "A"},         {65, "\x01", "a"},     {49, "!", "!"},
        {0x11, "", "ctrl"},    {0xA3, "", "ctrl"},     {0xA5, "", "alt"},     {0x5C, "", "win"},
        {0x0D, "\r", "enter"}, {0x20, " ", "space"},   {0x1B, "\x1b", "escape"}, {0x70, "", "f1"},
        {0x78, "", "f9"},      {0x7B, "", "f12"},      {0x7C, "", "<none>"},  {0xB3, "", "<none>"},
        {0x2C, "", "printscreen"}, {0x13, "", "pause"}, {0x91, "", "scrolllock"}, {0xBA, "", "<none>"}};
    // Each entry is the virtual key, the text the layout gives and the expected name. Enter, Space
    // and Escape do come with text ("\r", " ", "\x1b"), yet must get their key names, so those
    // codes have to be looked up before the text is considered.
    for (const auto& w : win) {
      QCOMPARE(name(_win_listener_key(std::get<0>(w), std::get<1>(w))), std::get<2>(w));
    }
  }

  void timeline_from_events() {
    auto key = [](CapturedEvent::Kind k, double t, std::optional<QString> n) {
      CapturedEvent e;
      e.kind = k;
      e.t = t;
      e.key = std::move(n);
      return e;
    };
    auto click = [](CapturedEvent::Kind k, double t, int x, int y, const QString& b) {
      CapturedEvent e;
      e.kind = k;
      e.t = t;
      e.x = x;
      e.y = y;
      e.button = b;
      return e;
    };
    CapturedEvent mm;
    mm.kind = CapturedEvent::Kind::Motion;
    // Becomes 499, where rounding would give 500. The negative x must survive unchanged.
    mm.t = 0.4999;
    mm.x = -3;
    mm.y = 7;
    using K = CapturedEvent::Kind;
    // Captured order is kept (not sorted); times are cut toward zero; unnamed keys dropped.
    const std::vector<CapturedEvent> events = {
        key(K::KeyPress, 0.0129, QStringLiteral("shift")),
        key(K::KeyPress, 0.1, std::nullopt),
        click(K::ClickPress, 0.3, 10, 20, "right"),
        mm,
        click(K::ClickRelease, 0.35, 11, 21, "right"),
        key(K::KeyRelease, 0.2, QStringLiteral("shift")),
        key(K::KeyRelease, 0.9, std::nullopt),
    };
    // Called without a recorder or a thread, so the times here are already seconds since the start
    // of the recording.
    const Json steps = MacroRecorder::_process(events);
    const Json expected = json_parse(R"([{"type": "raw_replay", "timeline": [
        [12, "kd", "shift"], [300, "md", 10, 20, "right"], [499, "mm", -3, 7],
        [350, "mu", 11, 21, "right"], [200, "ku", "shift"]],
        "duration_ms": 200, "delay_after_ms": 0}])");
    // The duration is the time of the last event kept, 200, not the largest time, 499, nor the 900
    // of the unnamed key that was dropped. Comparing the dumps makes a failure print both JSON
    // texts.
    QCOMPARE(QString::fromStdString(steps.dump()), QString::fromStdString(expected.dump()));
    // Nothing usable: no step at all.
    QCOMPARE(MacroRecorder::_process({key(K::KeyPress, 0.1, std::nullopt)}), Json::array());
    QCOMPARE(MacroRecorder::_process({}), Json::array());
  }

  void f9_ends_and_is_never_recorded() {
    // A global switch: when it is false the recorder ends at once with an empty result, whatever
    // listeners it was given or not. Set here so that the test does not depend on the machine.
    HAS_INPUT_HOOKS = true;
    ScriptedListeners::Shared s;
    RecorderClock clock;
    MacroRecorder rec(std::make_unique<ScriptedListeners>(s));
    rec.set_clock(clock.fn());
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    QSignalSpy finished(&rec, &QThread::finished);
    rec.start();
    // start() only launches the thread; the sink appears later, from that thread, so sending
    // events has to wait for it.
    QVERIFY(test::wait_until([&] { return s.sink.load() != nullptr; }, 5000));
    auto* sink = s.sink.load();
    // The 250 expected below holds only if the recorder read its start time, 1000.0, before it
    // handed out the sink. Moving the clock any earlier could shift that start.
    clock.now = 1000.25;
    // The sink's answer tells the listener whether to go on: true keeps it running, false ends it.
    QVERIFY(sink->key(true, sp("shift_l")));
    clock.now = 1000.5;
    QVERIFY(sink->key(true, ch("A", 65)));
    QVERIFY(sink->key(false, ch("A", 65)));
    QVERIFY(sink->key(false, sp("shift_l")));
    // A key without a name is still answered with true: it is missing from the result but does not
    // end the listening.
    QVERIFY(sink->key(true, sp("f13")));  // no name: dropped from the timeline
    // F9 stops the keyboard listener and the recording.
    QCOMPARE(sink->key(true, sp("f9")), false);
    // Waiting for the thread's end, not just for the result, makes the count of results below
    // final: a second one could no longer arrive.
    QVERIFY(test::wait_until([&] { return finished.count() == 1; }, 5000));
    // Whatever comes after F9 (its release, a late click) stops the listener unrecorded.
    QCOMPARE(sink->key(false, sp("f9")), false);
    QCOMPARE(sink->button(true, 1, 1, "left"), false);
    QCOMPARE(done.count(), 1);
    QVERIFY(s.stopped.load());
    // The first index picks the emission, the second its argument.
    const Json steps = done.at(0).at(0).value<Json>();
    QCOMPARE(QString::fromStdString(steps[0]["timeline"].dump()),
             QStringLiteral(R"([[250,"kd","shift"],[500,"kd","A"],[500,"ku","A"],[500,"ku","shift"]])"));
    // The last event kept was at 1000.5. Neither F13 nor F9 adds an entry or lengthens the
    // duration.
    QCOMPARE(steps[0]["duration_ms"].get<int>(), 500);
  }

  void clicks_on_the_recording_bar_are_not_recorded() {
    HAS_INPUT_HOOKS = true;
    ScriptedListeners::Shared s;
    RecorderClock clock;
    MacroRecorder rec(std::make_unique<ScriptedListeners>(s));
    rec.set_clock(clock.fn());
    // Covers x 430 to 849 and y 18 to 71, in the same coordinates as the clicks below.
    rec.set_excluded_area(QRect(430, 18, 420, 54));
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    rec.start();
    QVERIFY(test::wait_until([&] { return s.sink.load() != nullptr; }, 5000));
    auto* sink = s.sink.load();
    clock.now = 1001.0;
    // Listeners may report "Button.left" or plain "left"; the timeline holds the short form.
    sink->button(true, 100, 100, "Button.left");
    sink->button(false, 100, 100, "Button.left");
    // Pressed outside, released on the bar: both belong to the macro.
    sink->button(true, 200, 200, "Button.right");
    // (500, 40) is on the bar, but the decision was made at the press. Dropping this release would
    // leave the right button held down when the macro is replayed.
    sink->button(false, 500, 40, "Button.right");
    // The stop button: pressed on the bar, released off it after a small drag.
    clock.now = 1002.0;
    // (820, 40) is on the bar, so this press is dropped, and the release has to be dropped with it
    // although y 120 lies below the bar. Judged by its own position, it would leave a lone "mu" in
    // the macro.
    sink->button(true, 820, 40, "Button.left");
    // Movement is not filtered by the bar, not even between a dropped press and its release, so it
    // is the only entry at 2000 ms.
    sink->motion(0, 80);
    sink->button(false, 820, 120, "Button.left");
    // Called from the test's thread while the recorder runs in its own, so the result has to be
    // waited for.
    rec.stop_recording();
    QVERIFY(test::wait_until([&] { return done.count() == 1; }, 5000));
    const Json timeline = done.at(0).at(0).value<Json>()[0]["timeline"];
    QCOMPARE(QString::fromStdString(timeline.dump()),
             QStringLiteral(R"([[1000,"md",100,100,"left"],[1000,"mu",100,100,"left"],)"
                            R"([1000,"md",200,200,"right"],[1000,"mu",500,40,"right"],[2000,"mm",0,80]])"));
  }

  void ticks_follow_the_clock_and_stop_with_the_recording() {
    HAS_INPUT_HOOKS = true;
    ScriptedListeners::Shared s;
    RecorderClock clock;
    MacroRecorder rec(std::make_unique<ScriptedListeners>(s));
    rec.set_clock(clock.fn());
    QSignalSpy ticks(&rec, &MacroRecorder::tick);
    QSignalSpy done(&rec, &MacroRecorder::recording_done);
    rec.start();
    // Each pump is a pass that could have ticked (the spy hears the recorder's thread at once).
    QVERIFY(test::wait_until([&] { return s.pumps.load() > 5; }, 5000));
    QCOMPARE(ticks.count(), 0);  // the clock has not moved: no tick yet
    // A tick needs at least 0.1 s since the last one: 0.05 is too early, 0.1 ticks, 0.15 and 0.19
    // are too close to it, 0.2 ticks again. The jump from 0.35 to 1.0 gives a single tick, not one
    // for each tenth passed over.
    for (double t : {0.05, 0.1, 0.15, 0.19, 0.2, 0.35, 1.0}) {
      clock.now = 1000.0 + t;
      // Read after the clock has moved. A pass already under way may have used the old time, so
      // the wait asks for three more, which guarantees whole passes that saw the new one.
      const int pumps = s.pumps.load();
      QVERIFY(test::wait_until([&] { return s.pumps.load() > pumps + 2; }, 5000));
    }
    rec.stop_recording();
    QVERIFY(test::wait_until([&] { return done.count() == 1; }, 5000));
    QList<double> values;
    for (const auto& t : ticks) values.append(t.at(0).toDouble());
    const QList<double> expected{0.1, 0.2, 0.35, 1.0};
    QCOMPARE(values.size(), expected.size());
    // Subtracting 1000 from times such as 1000.35 leaves tiny binary remainders, so the values are
    // compared with a tolerance.
    for (int i = 0; i < values.size(); ++i) QVERIFY(qAbs(values[i] - expected[i]) < 1e-6);
    QCOMPARE(done.at(0).at(0).value<Json>(), Json::array());  // nothing captured
  }

  void failures_give_an_empty_result() {
    // Spans all three cases, so the counts at the end cover the whole method and also show which
    // cases logged nothing.
    test::LogCapture log;
    {
      // Listeners that cannot start: the error line, and no motion warning.
      HAS_INPUT_HOOKS = true;
      ScriptedListeners::Shared s;
      s.fail_start = true;
      MacroRecorder rec(std::make_unique<ScriptedListeners>(s));
      QSignalSpy done(&rec, &MacroRecorder::recording_done);
      QSignalSpy finished(&rec, &QThread::finished);
      rec.start();
      // A failed start must still run through to the end of the thread and deliver its one empty
      // result; otherwise whoever waits for the recording would wait for ever.
      QVERIFY(test::wait_until([&] { return finished.count() == 1; }, 5000));
      QCOMPARE(done.count(), 1);
      QCOMPARE(done.at(0).at(0).value<Json>(), Json::array());
    }
    {
      // No motion capture: a warning, and keys are still recorded.
      ScriptedListeners::Shared s;
      s.motion_ok = false;
      MacroRecorder rec(std::make_unique<ScriptedListeners>(s));
      QSignalSpy done(&rec, &MacroRecorder::recording_done);
      rec.start();
      QVERIFY(test::wait_until([&] { return s.sink.load() != nullptr; }, 5000));
      s.sink.load()->key(true, ch("x", 88));
      rec.stop_recording();
      QVERIFY(test::wait_until([&] { return done.count() == 1; }, 5000));
      QCOMPARE(done.at(0).at(0).value<Json>()[0]["timeline"].size(), size_t(1));
      // Once motion capture is refused, the recorder must not pump it at all.
      QCOMPARE(s.pumps.load(), 0);
    }
    {
      // No listening facility at all: an empty result at once.
      HAS_INPUT_HOOKS = false;
      // Made without scripted listeners, since none are needed when there is nothing to listen
      // with.
      MacroRecorder rec;
      QSignalSpy done(&rec, &MacroRecorder::recording_done);
      QSignalSpy finished(&rec, &QThread::finished);
      rec.start();
      QVERIFY(test::wait_until([&] { return finished.count() == 1; }, 5000));
      QCOMPARE(done.count(), 1);
      QCOMPARE(done.at(0).at(0).value<Json>(), Json::array());
      // The switch belongs to the whole process, so it is put back for whatever runs after this.
      HAS_INPUT_HOOKS = true;
    }
    const QStringList lines = log.messages();
    QCOMPARE(lines.filter("MacroRecorder: failed to start listeners: no hooks today").size(), 1);
    QCOMPARE(log.level_of("MacroRecorder: failed to start listeners"), std::optional<QtMsgType>(QtCriticalMsg));
    const QString no_motion =
        QStringLiteral("MacroRecorder: Raw Input registration failed, mouse movement in games may not be captured");
    // Exactly one warning for the three cases: it comes from the refused motion capture, so the
    // failed start and the missing hooks added none.
    QCOMPARE(lines.filter(no_motion).size(), 1);
    QCOMPARE(log.level_of(no_motion), std::optional<QtMsgType>(QtWarningMsg));
  }
};

OSTREL_QTEST_MAIN(TestRecorderLogic)
#include "test_recorder_logic.moc"
