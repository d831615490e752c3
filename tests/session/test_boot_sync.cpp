// Boot-sync lines from the stores and profiles, the icon references, and what the sync
// writes and records.
#include "session/boot_sync.h"
#include "session/command_queue.h"
#include "core/icon_files.h"
#include "core/icon_ref.h"
#include "core/file_config.h"
#include "core/paths.h"
#include "device/device_text.h"
#include "support/log_capture.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;

namespace {
void write_profiles(const QByteArray& body) {
  QDir().mkpath(CONFIG_DIR());
  QFile f(CONFIG_DIR() + "/profiles.json");
  QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(body);
}
QByteArray profiles_named(const QStringList& names) {
  Json arr = Json::array();
  for (const QString& n : names) arr.push_back(Json{{"name", n.toStdString()}, {"apps", Json::array()}});
  return QByteArray::fromStdString(arr.dump());
}
}  // namespace

class TestBootSync : public QObject {
  Q_OBJECT
  std::unique_ptr<test::TestEnv> env;

 private slots:
  void init() { env = std::make_unique<test::TestEnv>(); }
  void cleanup() { env.reset(); }

  void icon_refs() {
    QCOMPARE(_LVGL_SYMBOLS.size(), size_t(58));
    QCOMPARE(QString(_LVGL_SYMBOLS.front().name), QString("AUDIO"));
    QCOMPARE(QString(_LVGL_SYMBOLS.back().name), QString("NEW_LINE"));
    QCOMPARE(_lvgl_symbol_icon("BLUETOOTH"), QString("fa5b.bluetooth"));
    QCOMPARE(_lvgl_symbol_icon("NOPE"), QString());
    QCOMPARE(_symbol_ref_for_icon("fa5s.sync-alt"), QString("SYM:REFRESH"));
    QCOMPARE(_icon_filename(" mic "), QString("mic.png"));
    QCOMPARE(_icon_filename("Mic.PNG"), QString("Mic.PNG"));

    QVERIFY(IconRef::parse("   ").is_none());
    const IconRef sym = IconRef::parse(" SYM:MUTE ");
    QVERIFY(sym.is_symbol());
    QCOMPARE(sym.device_text(), QString("LV_SYMBOL_MUTE"));
    QCOMPARE(sym.desktop_icon(), QString("fa5s.volume-mute"));
    // Outside the table: still sent as it stands, nothing to draw.
    const IconRef odd = IconRef::parse("SYM:ROCKET");
    QCOMPARE(odd.device_text(), QString("LV_SYMBOL_ROCKET"));
    QCOMPARE(odd.desktop_icon(), QString());
    // A file name: as the deck's drive holds it (":" is not a name FAT can hold).
    QCOMPARE(IconRef::parse("sym:play").device_text(), _drive_icon_filename("sym:play.png"));
    QCOMPARE(IconRef::parse("My Icon").device_text(), QString("My Icon.png"));
  }

  void empty_stores_give_the_default_boot_list() {
    const QStringList cmds = BootSync::_build_boot_commands();
    QCOMPARE(cmds.size(), 38);
    const QStringList head = {"LABEL,1,Master\n", "ICON,1, \n",       "SLIDER_COLOR,1,ff4d14\n",
                              "LABEL,2,Music\n",  "ICON,2, \n",       "SLIDER_COLOR,2,30d158\n",
                              "LABEL,3,Browser\n", "ICON,3, \n",      "SLIDER_COLOR,3,ff9f0a\n",
                              "LABEL,4,System\n", "ICON,4, \n",       "SLIDER_COLOR,4,bf5af2\n"};
    QCOMPARE(cmds.mid(0, 12), head);
    int row = 12;
    for (int page = 0; page < 4; ++page) {
      for (int slot = 0; slot < 6; ++slot) {
        QCOMPARE(cmds.at(row++), QString("MCSET %1 %2 0 FFFFFFFF ;\n").arg(page).arg(slot));
      }
    }
    QCOMPARE(cmds.at(36), QString("MCDONE\n"));
    QCOMPARE(cmds.at(37), QString("MACROPAGEINDEX=0,4\n"));
  }

  void slider_lines_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty label is sent empty") << "ch_label_0" << "" << 0 << "LABEL,1,\n";
    QTest::newRow("label line breaks") << "ch_label_0" << "A\r\nB\nC" << 0 << "LABEL,1,A B C\n";
    QTest::newRow("label comma kept (last field)") << "ch_label_0" << "a,b" << 0 << "LABEL,1,a,b\n";
    QTest::newRow("file icon trimmed") << "ch_icon_0" << "  mic  " << 1 << "ICON,1,FILE:mic.png\n";
    QTest::newRow("file icon png kept") << "ch_icon_0" << "Mic.PNG" << 1 << "ICON,1,FILE:Mic.PNG\n";
    QTest::newRow("symbol icon") << "ch_icon_0" << "SYM:MUTE" << 1 << "ICON,1,LV_SYMBOL_MUTE\n";
    // The name the icon sync gave the file on the deck's drive, which holds no line break.
    QTest::newRow("icon line break") << "ch_icon_0" << "a\nb" << 1
                                     << "ICON,1,FILE:" + _drive_icon_filename("a\nb.png") + "\n";
    // The icon runs to the end of the line, as a label does: its blanks and commas move no field.
    QTest::newRow("icon with blank and comma") << "ch_icon_0" << "My Icon, big" << 1 << "ICON,1,FILE:My Icon, big.png\n";
    QTest::newRow("colour case kept") << "ch_color_0" << "#30D158" << 2 << "SLIDER_COLOR,1,30D158\n";
    QTest::newRow("colour double hash") << "ch_color_0" << "##abc" << 2 << "SLIDER_COLOR,1,abc\n";
    QTest::newRow("colour empty") << "ch_color_0" << "" << 2 << "SLIDER_COLOR,1,ff4d14\n";
    QTest::newRow("colour not hex") << "ch_color_0" << "#zz" << 2 << "SLIDER_COLOR,1,ff4d14\n";
    QTest::newRow("colour too long") << "ch_color_0" << "#1234567" << 2 << "SLIDER_COLOR,1,ff4d14\n";
    QTest::newRow("colour with line break") << "ch_color_0" << "#ff\nREBOOT" << 2 << "SLIDER_COLOR,1,ff4d14\n";
    QTest::newRow("colour with CR") << "ch_color_0" << "#30d158\r" << 2 << "SLIDER_COLOR,1,30d158\n";
  }
  void slider_lines() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(int, line);
    QFETCH(QString, expected);
    _sl_set(key.toStdString(), value.toStdString());
    QCOMPARE(BootSync::_build_slider_cmds(0).at(line), expected);
  }

  void macro_rows_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("colour");
    QTest::addColumn<QString>("expected");
    QTest::newRow("example") << "Play / Pause" << "SYM:PLAY" << "#30d158"
                             << "MCSET 0 0 1 0030D158 LV_SYMBOL_PLAY;Play / Pause\n";
    QTest::newRow("empty") << "" << "" << "" << "MCSET 0 0 0 FFFFFFFF ;\n";
    QTest::newRow("semicolon label") << "a;b" << "" << "" << "MCSET 0 0 0 FFFFFFFF ;a,b\n";
    QTest::newRow("label breaks") << "x\r\ny" << "" << "" << "MCSET 0 0 0 FFFFFFFF ;x y\n";
    QTest::newRow("bad colour") << "" << "" << "zz" << "MCSET 0 0 0 FFFFFFFF ;\n";
    QTest::newRow("colour over eight digits") << "" << "" << "#123456789" << "MCSET 0 0 0 FFFFFFFF ;\n";
    // AARRGGBB: the colour stays, its alpha goes; an opaque white is not the theme colour.
    QTest::newRow("argb colour") << "" << "" << "#80ff4d14" << "MCSET 0 0 0 00FF4D14 ;\n";
    QTest::newRow("argb seven digits") << "" << "" << "#f30d158" << "MCSET 0 0 0 0030D158 ;\n";
    QTest::newRow("argb opaque white") << "" << "" << "#FFFFFFFF" << "MCSET 0 0 0 00FFFFFF ;\n";
    QTest::newRow("percent in label") << "50%1 %2" << "" << "" << "MCSET 0 0 0 FFFFFFFF ;50%1 %2\n";
    QTest::newRow("short colour padded") << "" << "" << " #fff " << "MCSET 0 0 0 00000FFF ;\n";
    QTest::newRow("file icon, no prefix") << "L" << " fire " << "#ff8800" << "MCSET 0 0 0 00FF8800 fire.png;L\n";
    // Named as the icon sync stores it on the drive: no ";" nor line break left in it.
    QTest::newRow("icon separators") << "L" << "a;b\rc" << ""
                                     << "MCSET 0 0 0 FFFFFFFF " + _drive_icon_filename("a;b\rc.png") + ";L\n";
    // The icon part runs to the ";": a pack icon's blanks and commas stay, as the label's do.
    QTest::newRow("pack icon with blanks") << "L" << "My Pack Icon, v2.png" << ""
                                          << "MCSET 0 0 0 FFFFFFFF My Pack Icon, v2.png;L\n";
    QTest::newRow("icon with a tab") << "L" << "a\tb" << "#000001"
                                     << "MCSET 0 0 0 00000001 " + _drive_icon_filename("a\tb.png") + ";L\n";
  }
  void macro_rows() {
    QFETCH(QString, label);
    QFETCH(QString, icon);
    QFETCH(QString, colour);
    QFETCH(QString, expected);
    _mac_set_many(Json{{"mac_label_0", label.toStdString()},
                       {"mac_icon_0", icon.toStdString()},
                       {"mac_color_0", colour.toStdString()}});
    QCOMPARE(BootSync::_build_macro_cache_cmd(0, 0), expected);
  }

  // A label or icon name longer than the deck takes is cut to it, by characters, and the log
  // says so once: every row of the boot list goes (none too long for the link writer), and a
  // store of long labels costs the link a few kilobytes, not megabytes.
  void long_labels_are_cut_to_what_the_deck_takes() {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x8E\xAE");  // one character, two UTF-16 units
    const QString at_bound = QString(kDeckLabelChars, QLatin1Char('a'));
    struct Row {
      const char* name;
      std::string key;
      QString stored;
      QString sent;       // what the line carries in its label or icon field
      QString told;       // what the log says, or empty
    } rows[] = {
        {"a label at the bound", "mac_label_1", at_bound, at_bound, QString()},
        {"a label one over", "mac_label_2", at_bound + "b", at_bound,
         QStringLiteral("The label of macro button 3 of page 1 is %1 characters long; the deck is sent its first %2")
             .arg(kDeckLabelChars + 1)
             .arg(kDeckLabelChars)},
        {"a label of 300 KB", "mac_label_23", QString(300000, QLatin1Char('x')), QString(kDeckLabelChars, QLatin1Char('x')),
         QStringLiteral("The label of macro button 6 of page 4 is 300000 characters long")},
        {"characters, not halves", "mac_label_3", QString(kDeckLabelChars - 1, QLatin1Char('c')) + emoji + emoji,
         QString(kDeckLabelChars - 1, QLatin1Char('c')) + emoji, QStringLiteral("is %1 characters long").arg(kDeckLabelChars + 1)},
        {"a slider label", "ch_label_1", QString(100000, QLatin1Char('s')), QString(kDeckLabelChars, QLatin1Char('s')),
         QStringLiteral("The label of slider 2 is 100000 characters long")},
        {"a symbol name", "mac_icon_4", "SYM:" + QString(100000, QLatin1Char('Z')),
         ("LV_SYMBOL_" + QString(100000, QLatin1Char('Z'))).left(kDeckIconChars),
         QStringLiteral("The icon name of macro button 5 of page 1 is 100010 characters long; the deck is sent its "
                        "first %1")
             .arg(kDeckIconChars)},
    };
    for (const Row& r : rows) {
      if (r.key.rfind("ch_", 0) == 0) _sl_set(r.key, r.stored.toStdString());
      else _mac_set(r.key, r.stored.toStdString());
    }
    for (int pass = 0; pass < 2; ++pass) {
      test::LogCapture logs;
      const QStringList boot = BootSync::_build_boot_commands();
      QCOMPARE(boot.size(), 38);
      qsizetype bytes = 0;
      for (const QString& line : boot) bytes += line.toUtf8().size();
      QVERIFY2(bytes < 8 * 1024, qPrintable(QString::number(bytes)));
      for (const Row& r : rows) {
        const bool slider = r.key.rfind("ch_", 0) == 0;
        const int n = std::stoi(r.key.substr(r.key.rfind('_') + 1));
        const QString line = slider ? boot[n * 3] : boot[12 + n];
        const QString field = slider ? line.mid(8).chopped(1)
                              : r.key.rfind("mac_icon_", 0) == 0 ? line.section(QLatin1Char(' '), 5).section(QLatin1Char(';'), 0, 0)
                                                                 : line.section(QLatin1Char(';'), 1).chopped(1);
        QVERIFY2(field == r.sent, qPrintable(QStringLiteral("%1: %2").arg(r.name, field.left(80))));
        // Told once for a text as it stands: a second boot sync logs nothing more.
        if (!r.told.isEmpty()) QVERIFY2(logs.contains(r.told) == (pass == 0), qPrintable(QStringLiteral("%1: %2").arg(r.name).arg(logs.messages().join("\n"))));
      }
    }
    // The deck's profile list: each name cut the same way, and the deck's choice by the cut
    // name finds the profile (the page's side is tested with the profile store).
    write_profiles(profiles_named({QString(500, QLatin1Char('n')), "B"}));
    QCOMPARE(BootSync::_build_pc_profiles_cmd(), "PC_PROFILES,2," + QString(kDeckLabelChars, QLatin1Char('n')) + ",B\n");
  }

  void profile_lines() {
    // Missing, malformed and empty files give no lines.
    QCOMPARE(BootSync::_build_pc_profiles_cmd(), QString());
    write_profiles("{not json");
    QCOMPARE(BootSync::_build_pc_profiles_cmd(), QString());
    QVERIFY(QFile::exists(CONFIG_DIR() + "/profiles.json"));  // only read, never moved aside
    write_profiles("[]");
    QCOMPARE(BootSync::_build_pc_profiles_cmd(), QString());
    QCOMPARE(BootSync::_build_pc_profile_active_cmd("Default"), QString());

    QStringList names;
    for (int k = 1; k <= 20; ++k) names << QString("P%1").arg(k);
    write_profiles(profiles_named(names));
    QCOMPARE(BootSync::_build_pc_profiles_cmd(),
             "PC_PROFILES,16," + names.mid(0, 16).join(",") + "\n");
    QCOMPARE(BootSync::_build_pc_profile_active_cmd("P8"), QString("PC_PROFILE_ACTIVE,7\n"));
    QCOMPARE(BootSync::_build_pc_profile_active_cmd("P10"), QString());  // only the first 8 count
    QCOMPARE(BootSync::_build_pc_profile_active_cmd(""), QString());

    // Names cannot shift fields; a nameless entry is "Untitled"; the first duplicate wins.
    write_profiles(R"([{"name":"Game, FPS"},{"apps":[]},{"name":"Work\r\nday"},{"name":"Dup"},{"name":"Dup"}, 7])");
    QCOMPARE(BootSync::_build_pc_profiles_cmd(), QString("PC_PROFILES,5,Game  FPS,Untitled,Work day,Dup,Dup\n"));
    QCOMPARE(BootSync::_build_pc_profile_active_cmd("Dup"), QString("PC_PROFILE_ACTIVE,3\n"));
    QCOMPARE(BootSync::_build_pc_profile_active_cmd("Game, FPS"), QString("PC_PROFILE_ACTIVE,0\n"));
  }

  void boot_device_sends_everything_in_order() {
    write_profiles(profiles_named({"Default", "Gaming"}));
    QStringList sent;
    bool queued_told = false;
    CommandQueue queue([&](const QString& l) { sent << l; return true; });
    BootSync::Hooks hooks;
    hooks.is_r5k = [] { return true; };
    // The mixer page's and the master-volume sync's share.
    hooks.gather = [](BootContribution& b) {
      b.active_profile = QString("Gaming");
      b.master_lines << "SET_MASTER_VOL=62\n" << "SET_MASTER_MUTE,1\n";
    };
    hooks.queued = [&] { queued_told = queue.busy(); };  // told once the list is on its way
    BootSync sync(&queue, [&](const QString& l) { sent << l; return true; }, hooks);
    sync._boot_device();
    QVERIFY(queued_told);
    QVERIFY(test::wait_until([&] { return !queue.busy(); }, 5000));
    QCOMPARE(sent.size(), 45);
    QCOMPARE(sent.mid(0, 38), BootSync::_build_boot_commands());
    QCOMPARE(sent.mid(38), QStringList({"VER\n", "SN\n", "PC_PROFILES,2,Default,Gaming\n", "PC_PROFILE_ACTIVE,1\n",
                                        "SET_MASTER_VOL=62\n", "SET_MASTER_MUTE,1\n", "READY\n"}));

    // Without a mixer page there is no active-profile line; the profile list still goes.
    hooks.gather = [](BootContribution&) {};
    BootSync quiet(&queue, {}, hooks);
    QCOMPARE(quiet._boot_commands_with_extras().mid(40), QStringList({"PC_PROFILES,2,Default,Gaming\n", "READY\n"}));
  }

  void per_item_syncs() {
    QStringList queued, direct;
    CommandQueue queue([&](const QString& l) { queued << l; return true; });
    bool r5k = false;
    BootSync::Hooks hooks;
    hooks.is_r5k = [&] { return r5k; };
    BootSync sync(&queue, [&](const QString& l) { direct << l; return true; }, hooks);
    write_profiles(profiles_named({"A", "B"}));

    _mac_set_many(Json{{"mac_label_13", "Slot 13"}});
    sync._sync_macro(13);  // global slot 13 is page 2, slot 1
    sync._sync_slider(2);
    QVERIFY(test::wait_until([&] { return !queue.busy(); }, 2000));
    QCOMPARE(queued, QStringList({"MCSET 2 1 0 FFFFFFFF ;Slot 13\n", "LABEL,3,Browser\n", "ICON,3, \n",
                                  "SLIDER_COLOR,3,ff9f0a\n"}));

    sync._on_macro_page_changed(1);
    sync._on_profile_changed("B");  // not an R5K deck: no profile line
    QCOMPARE(direct, QStringList({"MACROPAGEINDEX=1,4\n"}));
    r5k = true;
    sync._on_profile_changed("B");
    QCOMPARE(direct.last(), QString("PC_PROFILE_ACTIVE,1\n"));
    sync._on_profile_changed("");  // the active profile was emptied: nothing goes
    QCOMPARE(direct.size(), 2);

    queued.clear();
    sync._sync_device_labels();
    QVERIFY(test::wait_until([&] { return !queue.busy(); }, 3000));
    QCOMPARE(queued, BootSync::_build_boot_commands());
  }
};

OSTREL_QTEST_MAIN(TestBootSync)
#include "test_boot_sync.moc"
