// The platform-free logic of input simulation and program starting: the command splitter,
// web-address check, key tables, media keys, mouse buttons, sound players and alias counter.
#include "macros/key_names.h"
#include "macros/program_launcher.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>
#include <set>
#include <stdexcept>

using namespace ostrel;

// Pins down pure functions by comparing their results with expected values, so no key is sent, no
// sound is played and no program is started. Each slot ending in `_data` fills a table, and Qt
// Test runs the slot of the same name once per row, where QFETCH reads the columns by the names
// given there. The remaining slots call the functions directly. The alias counter keeps its state
// between calls, and Qt Test runs slots in the order they are declared, so a slot that takes an
// alias must not be placed before sfx_alias_cycles_through_eight, which expects to see the first
// value.
class TestInputNames : public QObject {
  Q_OBJECT

 private slots:
  void split_command_line_data() {
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("words");
    QTest::newRow("plain") << "ls -l  /tmp" << QStringList{"ls", "-l", "/tmp"};
    QTest::newRow("tabs and newlines") << "a\tb\nc" << QStringList{"a", "b", "c"};
    QTest::newRow("double quotes group") << "echo \"hello world\"" << QStringList{"echo", "hello world"};
    // Between single quotes the backslash and the double quotes stay as typed, so \n remains two
    // characters here.
    QTest::newRow("single quotes literal") << "echo 'a \"b\" \\n $x'" << QStringList{"echo", "a \"b\" \\n $x"};
    QTest::newRow("backslash escapes") << "a\\ b c\\\"d \\\\" << QStringList{"a b", "c\"d", "\\"};
    QTest::newRow("escapes in double quotes") << "\"a\\\"b\\\\c\\$d\\n\"" << QStringList{"a\"b\\c$d\\n"};
    QTest::newRow("adjacent parts join") << "pre'fix'\"suf\"x" << QStringList{"prefixsufx"};
    // A pair of quotes makes a word even with nothing between them, whereas blanks alone make
    // none.
    QTest::newRow("empty quoted word kept") << "cmd '' \"\"" << QStringList{"cmd", "", ""};
    // Only blanks separate words here, so "a;b|c" stays whole and "$(rm -rf x)" falls into three
    // plain words.
    QTest::newRow("no shell meaning") << "a;b|c && $(rm -rf x) > f" << QStringList{"a;b|c", "&&", "$(rm", "-rf", "x)", ">", "f"};
    QTest::newRow("non-ASCII") << "say 'héllo Ω'" << QStringList{"say", "héllo Ω"};
    QTest::newRow("only blanks") << "   " << QStringList{};
    // The escaped newline vanishes together with its backslash, while a bare newline separates
    // words.
    QTest::newRow("backslash newline joins") << "ab\\\ncd" << QStringList{"abcd"};
  }
  void split_command_line() {
    QFETCH(QString, line);
    QFETCH(QStringList, words);
    QCOMPARE(_split_command_line(line), words);
  }

  void split_command_line_errors() {
    // An unclosed quote of either kind or a backslash with nothing after it throws instead of
    // returning the words read so far.
    for (const char* bad : {"echo 'open", "echo \"open", "trailing \\"}) {
      QVERIFY_EXCEPTION_THROWN(_split_command_line(QString::fromUtf8(bad)), std::invalid_argument);
    }
  }

  void web_urls() {
    QVERIFY(_is_web_url("http://example.test/x"));
    QVERIFY(_is_web_url("HTTPS://example.test"));
    QVERIFY(!_is_web_url(""));
    QVERIFY(!_is_web_url("file:///etc/passwd"));
    QVERIFY(!_is_web_url("javascript:alert(1)"));
    QVERIFY(!_is_web_url("example.test"));
    QVERIFY(!_is_web_url("-http://x"));
  }

  void virtual_keys_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("vk");  // -1: none
    QTest::newRow("ctrl") << "ctrl" << 0x11;
    QTest::newRow("upper case name") << "CTRL" << 0x11;
    // "+" and "=" share one virtual key, so the table alone does not tell them apart.
    QTest::newRow("plus") << "+" << 187;
    QTest::newRow("equals") << "=" << 187;
    QTest::newRow("letter") << "t" << int('T');
    QTest::newRow("capital letter") << "T" << int('T');
    QTest::newRow("digit") << "7" << int('7');
    QTest::newRow("f12") << "f12" << 0x7B;
    QTest::newRow("backquote") << "`" << 0xC0;
    QTest::newRow("backslash") << "\\" << 0xDC;
    QTest::newRow("del is Linux only") << "del" << -1;
    QTest::newRow("f13 is Linux only") << "f13" << -1;
    QTest::newRow("unknown") << "banana" << -1;
  }
  void virtual_keys() {
    QFETCH(QString, name);
    QFETCH(int, vk);
    QCOMPARE(_vk_from_table(name).value_or(-1), vk);
  }

  void vk_table_shape() {
    // The sizes are fixed on purpose: adding or removing a table entry means changing these
    // numbers too.
    QCOMPARE(int(_VK_MAP.size()), 50);
    QCOMPARE(int(_EXTENDED_VKS.size()), 18);
    QCOMPARE(_sc_flags(0x26), _KEYEVENTF_SC | _KEYEVENTF_EXTENDED);  // up arrow
    QCOMPARE(_sc_flags('A'), _KEYEVENTF_SC);
    QCOMPARE(_media_key_vk("play_pause").value_or(-1), 0xB3);
    QCOMPARE(_media_key_vk("mute").value_or(-1), 0xAD);
    QVERIFY(!_media_key_vk("louder").has_value());
  }

  void linux_keys_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expect");  // "named:X", "fn:N", "char:c", "none"
    QTest::newRow("control") << "control" << "named:Control_L";
    QTest::newRow("rctrl") << "rctrl" << "named:Control_R";
    QTest::newRow("altgr") << "AltGr" << "named:ISO_Level3_Shift";
    QTest::newRow("super") << "super" << "named:Super_L";
    QTest::newRow("del") << "del" << "named:Delete";
    QTest::newRow("pageup") << "pageup" << "named:Prior";
    QTest::newRow("f1") << "f1" << "fn:1";
    QTest::newRow("f13") << "f13" << "fn:13";
    QTest::newRow("f99 unknown") << "f99" << "none";
    // "f" counts as a function key only with a valid number behind it; alone it is an ordinary
    // character.
    QTest::newRow("f alone is a letter") << "f" << "char:f";
    QTest::newRow("capital lower-cased") << "A" << "char:a";
    QTest::newRow("symbol") << "+" << "char:+";
    QTest::newRow("non-ASCII") << "é" << "char:é";
    QTest::newRow("word") << "banana" << "none";
    QTest::newRow("empty") << "" << "none";
  }
  void linux_keys() {
    QFETCH(QString, name);
    QFETCH(QString, expect);
    const auto k = _linux_key(name);
    // Stays "none" when the lookup returns an empty optional.
    QString got = QStringLiteral("none");
    if (k) {
      switch (k->kind) {
        case LinuxKey::Kind::Named: got = "named:" + k->named; break;
        case LinuxKey::Kind::Function: got = "fn:" + QString::number(k->function); break;
        case LinuxKey::Kind::Char: got = "char:" + QString::fromUcs4(&k->ch, 1); break;
      }
    }
    QCOMPARE(got, expect);
  }

  void mouse_buttons() {
    QCOMPARE(_mouse_button("right"), MouseButton::Right);
    QCOMPARE(_mouse_button("Button.right"), MouseButton::Right);
    QCOMPARE(_mouse_button("middle"), MouseButton::Middle);
    QCOMPARE(_mouse_button("left"), MouseButton::Left);
    // An empty name falls back to the left button.
    QCOMPARE(_mouse_button(""), MouseButton::Left);
  }

  void sound_players() {
    auto only = [](std::set<QString> present) {
      // The set is captured by value because the returned lambda outlives this call. An absent
      // player gives an empty path.
      return [present](const QString& n) { return present.count(n) ? "/usr/bin/" + n : QString(); };
    };
    // With all three present paplay wins, though aplay sorts first in the set: the preference
    // belongs to the function.
    auto a = _sound_player_command("/x.wav", only({"aplay", "ffplay", "paplay"}));
    QCOMPARE(a.program, QStringLiteral("/usr/bin/paplay"));
    QCOMPARE(a.args, QStringList{"/x.wav"});
    auto b = _sound_player_command("/x.wav", only({"ffplay", "aplay"}));
    QCOMPARE(b.program, QStringLiteral("/usr/bin/aplay"));
    auto c = _sound_player_command("/x.wav", only({"ffplay"}));
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    QCOMPARE(c.args, (QStringList{"-nodisp", "-autoexit", "-loglevel", "quiet", "/x.wav"}));
    QVERIFY(_sound_player_command("/x.wav", only({})).program.isEmpty());
  }

  void sfx_alias_cycles_through_eight() {
    QList<int> seen;
    for (int i = 0; i < 9; ++i) seen.append(_next_sfx_alias());
    // Counting starts at 1 and wraps from 7 to 0, so the ninth call gives 1 again.
    QCOMPARE(seen, (QList<int>{1, 2, 3, 4, 5, 6, 7, 0, 1}));
  }

  void mci_commands_reuse_the_ninth_alias() {
    QList<QStringList> clips;
    for (int i = 0; i < 9; ++i) clips.append(_mci_play_commands(QStringLiteral("C:/sfx/clip %1.wav").arg(i)));
    // Skips the six characters of "close " to leave the alias, so the test works wherever the
    // counter stands by now.
    const QString alias = clips[0][0].mid(6);
    QVERIFY(QRegularExpression("^ostrelsfx[0-7]$").match(alias).hasMatch());
    // Closing comes first so that the alias is free when the open command claims it again.
    QCOMPARE(clips[0], (QStringList{"close " + alias, "open \"C:/sfx/clip 0.wav\" alias " + alias,
                                    "play " + alias + " from 0"}));
    // The ninth clip closes the alias the first one still plays under.
    QCOMPARE(clips[8][0], "close " + alias);
    // None of the seven clips in between closes the first one's alias, so together with the check
    // above the reuse comes after exactly eight.
    for (int i = 1; i < 8; ++i) QVERIFY(clips[i][0] != clips[0][0]);
  }
};

OSTREL_QTEST_CORE_MAIN(TestInputNames)
#include "test_input_names.moc"
