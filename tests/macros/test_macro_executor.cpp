// The macro executor: page offset, slot lookups, priming, held steps, named runs, and real
// program and browser starts.
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/discord/discord_rpc_client.h"
#include "macro_fakes.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "macros/macro_index.h"
#include "macros/macro_runner.h"
#include "macros/macro_service_steps.h"
#include "macros/service_steps/service_macro_steps.h"
#include "fake_discord_ipc.h"
#include "core/plugin_hook_timing.h"
#include "support/gui_stall_probe.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "support/unreadable_file.h"
#include "core/held_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QtTest>

#include <cstdio>
#include <filesystem>

using namespace ostrel;

namespace {
Json tag(const std::string& t) { return Json{{"type", "plugin:rec"}, {"tag", t}}; }
Json ptt(const std::string& action = "push_to_talk") { return Json{{"type", "discord"}, {"discord_action", action}}; }
}  // namespace

class TestMacroExecutor : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    env = std::make_unique<test::TestEnv>();
    PluginRegistry::instance()._clear_for_tests();
    plugin = std::make_shared<test::FakePlugin>("rec");
    PluginRegistry::instance().register_plugin(plugin);
    services = std::make_shared<test::FakeServiceSteps>();
    _register_macro_service_steps(services);
    settings = open_settings();
    mgr = std::make_unique<MacroConfigManager>();
    exec = std::make_unique<MacroExecutor>(nullptr, settings.get(), mgr.get());
    // The executor reads the library's index in the background: once it is in, a press on a
    // small macro starts its run at once.
    QVERIFY(test::wait_until([&] { return mgr->index()->current(); }, 5000));
  }
  void cleanup() {
    wait_idle();
    exec.reset();
    _register_macro_service_steps(nullptr);
    PluginRegistry::instance()._clear_for_tests();
    env.reset();
  }

  void press_uses_the_current_page() {
    bind(15, "m15", Json::array({tag("fifteen")}));
    bind(3, "m3", Json::array({tag("three")}));
    exec->set_current_page(2);
    exec->execute(3, true);
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"fifteen"}; }, 5000));
    exec->execute(3, false);
  }

  void press_without_a_macro_does_nothing() {
    _mac_set("mac_action_0", "macro:deleted");       // the file is gone
    _mac_set("mac_action_1", "mute");                // not a macro action
    bind(2, "empty", Json::array());                 // no steps
    for (int b : {0, 1, 2, 4}) exec->execute(b, true);
    QVERIFY(!exec->current_runner());
    QCOMPARE(_mac_cfg().get_str("mac_action_0"), QStringLiteral("macro:deleted"));  // the slot keeps it
    MacroExecutor no_library(nullptr, settings.get(), nullptr);
    bind(5, "m5", Json::array({tag("x")}));
    no_library.execute(5, true);
    QVERIFY(!no_library.current_runner());
  }

  void priming_order_and_counts() {
    auto failing = std::make_shared<test::FakePlugin>("bad");
    failing->fail_prime = true;
    PluginRegistry::instance().register_plugin(failing);
    bind(0, "mix",
         Json::array({Json{{"type", "obs"}}, Json{{"type", "spotify"}}, tag("a"), Json{{"type", "obs"}},
                      Json{{"type", "discord"}, {"discord_action", "toggle_mute"}}, tag("b"),
                      Json{{"type", "ha_service"}}, Json{{"type", "plugin:bad"}}, Json{{"type", "plugin:gone"}}}));
    exec->execute(0, true);
    QCOMPARE(plugin->prime_count(), 2);  // once per step of the plugin, before the run starts
    QCOMPARE(failing->prime_count(), 1);
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"a", "b"}; }, 5000));  // ran despite the failure
    // The services were readied on the run's thread, before its first step.
    QCOMPARE(services->primed_list(), (QStringList{"ha_service", "discord", "obs", "spotify"}));
  }

  // A plugin's prime hook runs on the window's thread at every press: one that holds it longer
  // than a frame is named in the log; a quick one is not.
  void a_slow_prime_is_named_in_the_log() {
    _reset_plugin_hook_timing();
    plugin->name = QStringLiteral("Recorder Pack");
    bind(0, "p", Json::array({tag("a")}));
    test::LogCapture log;
    exec->execute(0, true);
    QCOMPARE(log.messages().filter(QStringLiteral("held the window's thread")).size(), 0);
    plugin->prime_ms = 60;
    exec->execute(0, true);
    const QStringList slow = log.messages().filter(QStringLiteral("held the window's thread"));
    QCOMPARE(slow.size(), 1);
    QVERIFY2(slow[0].startsWith(QStringLiteral("Plugin 'Recorder Pack' (rec): prime_client held the window's thread for ")),
             qPrintable(slow[0]));
  }

  void held_steps_are_released_by_device_button() {
    bind(3, "ptt", Json::array({ptt(), tag("x"), ptt("push_to_mute"), ptt("toggle_mute")}));
    bind(9, "plain", Json::array({tag("y")}));
    exec->execute(3, true);
    QCOMPARE(int(exec->held_steps().at(3).steps.size()), 2);
    QCOMPARE(exec->held_steps().at(3).last_index, 2);
    // Another macro without hold steps on the same button leaves the held list alone.
    exec->set_current_page(1);
    exec->execute(3, true);
    QCOMPARE(int(exec->held_steps().at(3).steps.size()), 2);
    // The release ends what button 3 holds, whatever page the device shows by then.
    exec->execute(3, false);
    QVERIFY(test::wait_until([&] { return services->released_list().size() == 2; }, 5000));
    const auto released = services->released_list();
    QCOMPARE(released[0]["discord_action"].get<std::string>(), std::string("push_to_talk"));
    QCOMPARE(released[1]["discord_action"].get<std::string>(), std::string("push_to_mute"));
    QVERIFY(exec->held_steps().count(3) == 0);
    exec->execute(3, false);  // nothing left to release
    QCOMPARE(int(services->released_list().size()), 2);
  }

  // A quick tap: the release comes while the press step has not run yet (held here inside
  // its service call, as a slow Discord answer or a late thread start would). The microphone
  // is closed after the step opened it, never before, and without waiting for the rest of
  // the run.
  void quick_tap_releases_after_the_press_step_data() {
    QTest::addColumn<bool>("skipped");
    QTest::newRow("step performed") << false;
    QTest::newRow("step skipped by a condition") << true;
  }
  void quick_tap_releases_after_the_press_step() {
    QFETCH(bool, skipped);
    const Json cond = {{"type", "condition"}, {"value", skipped ? "false" : "true"}, {"skip_count", 1}};
    bind(0, "ptt", Json::array({tag("first"), cond, ptt(), Json{{"type", "delay"}, {"duration_ms", 400}}, tag("last")}));
    services->hold(true);
    exec->execute(0, true);
    // Wait until the run sits in a service call that precedes the release.
    if (!skipped) QVERIFY(test::wait_until([&] { return services->calls_waiting() == 1; }, 5000));
    else QVERIFY(test::wait_until([&] { return tags() == QStringList{"first"}; }, 5000));
    exec->execute(0, false);
    if (!skipped) {
      QTest::qWait(100);
      QVERIFY(services->released_list().empty());
      QCOMPARE(exec->waiting_releases(), 1);
      services->hold(false);
    }
    QVERIFY(test::wait_until([&] { return services->released_list().size() == 1; }, 5000));
    QCOMPARE(services->event_list(),
             skipped ? QStringList{"release push_to_talk"} : (QStringList{"execute push_to_talk", "release push_to_talk"}));
    QVERIFY(!tags().contains("last"));  // released before the run's pause ended
    QCOMPARE(exec->waiting_releases(), 0);
    services->hold(false);
  }

  // Released, then pressed again while Discord has not answered the release yet: the new run
  // opens the microphone only after that release, never before it (the release would then
  // close it while the button is held). Both the push-to-talk and the push-to-mute step.
  void a_press_waits_for_the_releases_before_it_data() {
    QTest::addColumn<QString>("action");
    QTest::newRow("push to talk") << QStringLiteral("push_to_talk");
    QTest::newRow("push to mute") << QStringLiteral("push_to_mute");
  }
  void a_press_waits_for_the_releases_before_it() {
    QFETCH(QString, action);
    bind(0, "hold", Json::array({tag("before"), ptt(action.toStdString())}));
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return !services->event_list().isEmpty() && exec->runner_count() == 0; }, 5000));
    services->hold_releases(true);
    exec->execute(0, false);
    QVERIFY(test::wait_until([&] { return services->releases_waiting() == 1; }, 5000));
    exec->execute(0, true);
    // The new run stops at its hold step until the release is done.
    QVERIFY2(test::wait_until([&] { return exec->runs_waiting_for_releases() == 1; }, 5000),
             "the press did not wait for the release queued before it");
    QCOMPARE(tags(), QStringList({"before", "before"}));
    QCOMPARE(services->event_list(), QStringList{"execute " + action});
    services->hold_releases(false);
    QVERIFY(test::wait_until([&] { return services->event_list().size() == 3; }, 5000));
    QCOMPARE(services->event_list(), QStringList({"execute " + action, "release " + action, "execute " + action}));
    QVERIFY(test::wait_until([&] { return exec->runner_count() == 0; }, 5000));
    QCOMPARE(exec->runs_waiting_for_releases(), 0);
    exec->execute(0, false);
    QVERIFY(test::wait_until([&] { return services->event_list().size() == 4; }, 5000));
    QCOMPARE(services->event_list().last(), "release " + action);
  }

  // Quit stops a run before its press step: the release that waited for it is still applied.
  void quit_applies_a_release_that_still_waits() {
    bind(0, "ptt", Json::array({Json{{"type", "delay"}, {"duration_ms", 600000}}, ptt()}));
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return exec->runner_count() == 1; }, 5000));
    exec->execute(0, false);
    QCOMPARE(exec->waiting_releases(), 1);
    QVERIFY(services->released_list().empty());
    QVERIFY(exec->shutdown(3000));
    QCOMPARE(services->event_list(), QStringList{"release push_to_talk"});
    QCOMPARE(exec->waiting_releases(), 0);
  }

  // A press reads the one macro it runs, never the folder: with two thousand recordings
  // beside it (none of which this thread could even open), the press starts its run at once and
  // opens no other file.
  void a_press_reads_only_its_own_macro() {
    Json timeline = Json::array();
    for (int i = 0; i < 200; ++i) timeline.push_back(Json::array({i * 10, "kd", "a"}));
    const QDir dir(mgr->_dir);
    std::vector<std::unique_ptr<test::UnreadableFile>> locked;
    for (int i = 0; i < 2000; ++i) {
      const QString id = QStringLiteral("rec%1").arg(i, 4, 10, QLatin1Char('0'));
      MacroRecord r = {{"id", to_std(id)}, {"name", to_std(id)},
                       {"steps", Json::array({Json{{"type", "raw_replay"}, {"timeline", timeline}}})}};
      mgr->save_macro(r);
    }
    bind(0, "pressed", Json::array({tag("mine")}));
    for (int i = 0; i < 2000; ++i)
      locked.push_back(std::make_unique<test::UnreadableFile>(dir.filePath(QStringLiteral("rec%1.json").arg(i, 4, 10, QLatin1Char('0')))));
    QVERIFY2(locked.front()->ok(), "the recordings can still be opened: the test proves nothing");
    const int held_before = static_cast<int>(_held_files().size());
    exec->execute(0, true);
    QVERIFY(exec->current_runner());  // started by the press itself
    QCOMPARE(exec->presses_being_read(), 0);
    QCOMPARE(static_cast<int>(_held_files().size()), held_before);  // no other file was opened
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"mine"}; }, 5000));
    locked.clear();
  }

  // The index follows every change of the library, by the program or behind its back: a press
  // always runs the macro's file as it is now, or nothing once it is gone.
  void a_press_runs_the_macro_as_it_is_now_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("runs");
    QTest::newRow("saved again through the program") << "save" << QStringList{"new"};
    QTest::newRow("saved by another manager of the folder (an import)") << "import" << QStringList{"new"};
    QTest::newRow("rewritten in place by another program") << "in place" << QStringList{"new"};
    QTest::newRow("replaced by another program") << "replace" << QStringList{"new"};
    QTest::newRow("a file before it in name order now holds its id") << "earlier file" << QStringList{"new"};
    QTest::newRow("grown into a long recording behind the program's back") << "grown" << QStringList{"new"};
    QTest::newRow("removed by another program") << "remove" << QStringList{};
    QTest::newRow("deleted through the program") << "delete" << QStringList{};
  }
  void a_press_runs_the_macro_as_it_is_now() {
    QFETCH(QString, change);
    QFETCH(QStringList, runs);
    bind(0, "m", Json::array({tag("old")}));
    const QDir dir(mgr->_dir);
    const Json fresh = {{"id", "m"}, {"name", "m"}, {"steps", Json::array({tag("new")})}};
    const auto write = [](const QString& path, const QByteArray& bytes) {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      QVERIFY(f.write(bytes) == bytes.size());
    };
    // What another program does lands after the folder's last change, not within the same step
    // of the file system's clock (which would make the two look like one).
    if (change != "save" && change != "import" && change != "delete") settle_folder();
    if (change == "save") {
      MacroRecord r = fresh;
      mgr->save_macro(r);
    } else if (change == "import") {
      MacroConfigManager other;
      MacroRecord r = fresh;
      other.save_macro(r);
    } else if (change == "in place") {
      write(dir.filePath("m.json"), QByteArray::fromStdString(fresh.dump()));
    } else if (change == "replace") {
      write(dir.filePath("m.json.new"), QByteArray::fromStdString(fresh.dump()));
      QVERIFY(::rename(QFile::encodeName(dir.filePath("m.json.new")), QFile::encodeName(dir.filePath("m.json"))) == 0);
    } else if (change == "earlier file") {
      write(dir.filePath("a.json"), QByteArray::fromStdString(fresh.dump()));
    } else if (change == "grown") {
      Json big = fresh;
      big["notes"] = std::string(2 * kPressReadBytes, 'n');
      write(dir.filePath("m.json"), QByteArray::fromStdString(big.dump()));
    } else if (change == "remove") {
      QVERIFY(QFile::remove(dir.filePath("m.json")));
    } else if (change == "delete") {
      mgr->delete_macro("m");
    }
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return exec->presses_being_read() == 0; }, 10000));
    if (runs.isEmpty()) {
      QVERIFY(!exec->current_runner());
      QVERIFY(tags().isEmpty());
    } else {
      QVERIFY(test::wait_until([&] { return !tags().isEmpty(); }, 5000));
      QCOMPARE(tags(), runs);
    }
    exec->execute(0, false);
  }

  // A long recording is read off the window's thread: the press returns before its run starts,
  // a release that comes meanwhile follows it (the microphone is closed after it was opened,
  // never left open), and a second press of the button waits behind the first.
  void a_long_macro_is_read_off_the_window_thread() {
    Json record = {{"id", "long"}, {"name", "long"}, {"steps", Json::array({tag("first"), ptt(), tag("after")})}};
    record["notes"] = std::string(2 * kPressReadBytes, 'n');
    mgr->save_macro(record);
    _mac_set("mac_action_0", "macro:long");
    bind(1, "short", Json::array({tag("short")}));
    exec->execute(0, true);
    exec->execute(0, false);
    exec->execute(0, true);
    QVERIFY2(exec->presses_being_read() >= 1, qPrintable(QString::number(exec->presses_being_read())));
    QVERIFY(test::wait_until([&] { return exec->presses_being_read() == 0; }, 10000));
    QVERIFY(test::wait_until([&] { return tags().count("after") == 2; }, 5000));
    QVERIFY(test::wait_until([&] { return services->released_list().size() == 1; }, 5000));
    QCOMPARE(services->event_list().count("execute push_to_talk"), 2);
    QCOMPARE(services->event_list().count("release push_to_talk"), 1);
    QCOMPARE(int(exec->held_steps().count(0)), 1);  // the second press still holds its button
    exec->execute(0, false);
    QVERIFY(test::wait_until([&] { return services->released_list().size() == 2; }, 5000));
    // Named runs read a long macro the same way.
    QVERIFY(exec->run_by_name("LONG "));
    QVERIFY(test::wait_until([&] { return tags().count("after") == 3; }, 5000));
  }

  void run_by_name_matches_id_exactly_and_name_loosely() {
    save("abc", "  My Macro ", Json::array({tag("by-name")}));
    save("Other", "Other Name", Json::array({tag("by-id")}));
    save("nosteps", "Empty", Json::array());
    QVERIFY(exec->run_by_name("my macro"));
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"by-name"}; }, 5000));
    QVERIFY(exec->run_by_name("Other"));
    QVERIFY(test::wait_until([&] { return tags().size() == 2; }, 5000));
    QCOMPARE(tags().last(), QStringLiteral("by-id"));
    QVERIFY(!exec->run_by_name(" Other"));  // ids are not trimmed ...
    QVERIFY(!exec->run_by_name("other"));   // ... nor case-folded
    QVERIFY(!exec->run_by_name("Empty"));
    QVERIFY(!exec->run_by_name(""));
    QVERIFY(!exec->run_by_name("missing"));
    QVERIFY(exec->held_steps().empty());
  }

  void overlapping_runs_both_finish() {
    bind(0, "slow", Json::array({tag("one"), Json{{"type", "delay"}, {"duration_ms", 150}}, tag("two")}));
    exec->execute(0, true);
    MacroRunner* first = exec->current_runner();
    exec->execute(0, true);
    QVERIFY(exec->current_runner() != first);
    QVERIFY(test::wait_until([&] { return tags().size() == 4; }, 5000));
  }

  // The executor owns every run: one that ended is forgotten, and quit stops the others at
  // once, a run sleeping in a long delay included. Nothing starts after quit.
  void owns_its_runs_and_stops_them_at_quit() {
    bind(0, "quick", Json::array({tag("quick")}));
    bind(1, "long", Json::array({tag("long"), Json{{"type", "delay"}, {"duration_ms", 600000}}, tag("never")}));
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return tags().contains("quick") && exec->runner_count() == 0; }, 5000));
    exec->execute(1, true);
    exec->execute(1, true);
    QVERIFY(test::wait_until([&] { return tags().count("long") == 2; }, 5000));
    QCOMPARE(exec->runner_count(), 2);
    QVERIFY(exec->shutdown(3000));  // both ended within the wait
    QCOMPARE(exec->runner_count(), 0);
    QVERIFY(!exec->current_runner());
    QVERIFY(!tags().contains("never"));
    exec->execute(0, true);
    QVERIFY(!exec->run_by_name("quick"));
    QCOMPARE(exec->runner_count(), 0);
  }

  // A press whose macro has a Discord step while Discord takes the connection and never
  // answers: the press returns at once (the run readies Discord on its own thread), and quit
  // stops the run at once instead of after Discord's time-outs.
  void a_hanging_service_never_holds_the_press() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    test::SilentListener discord(QDir(env->runtime_dir()).filePath(QStringLiteral("discord-ipc-0")));
    settings->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("tok"));
    _install_service_macro_steps();
    bind(0, "talk", Json::array({Json{{"type", "discord"}, {"discord_action", "toggle_mute"}}, tag("after")}));
    exec->execute(0, true);
    // The press came back while Discord still holds the connection it never answers: a press
    // that readied Discord itself would find it given up (or never return).
    QVERIFY2(discord.accepted() == 0 || discord.open_now() == 1,
             qPrintable(QStringLiteral("accepted %1, open %2").arg(discord.accepted()).arg(discord.open_now())));
    QVERIFY(test::wait_until([&] { return discord.accepted() == 1 && discord.bytes_read() > 0; }, 5000));
    QCOMPARE(discord.open_now(), 1);
    // Quit's own wait is 3 s; Discord's time-outs are far longer.
    QElapsedTimer t;
    t.start();
    QVERIFY(exec->shutdown(3000));
    QVERIFY2(t.elapsed() < test::deadline_below_ms(3000, 10000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(!tags().contains("after"));
    _close_discord_client();
    set_credential_store(nullptr);
  }

  // Discord takes a push-to-talk's release and never answers: the button's release returns at
  // once and the window's thread goes on; the release is sent all the same, a new press waits
  // for it before it opens the microphone again, and quit gives it up within its bound.
  void a_hanging_discord_never_holds_the_release() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    test::FakeDiscordIpc discord(test::discord_slot_path(0));
    discord.set_hook([](test::FakeDiscordConn&, const QString& cmd, const Json& frame) {
      // A release (mute on) gets no answer.
      return cmd == QLatin1String("SET_VOICE_SETTINGS") && frame["args"].value("mute", false);
    });
    settings->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
    _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("good-token"));
    _install_service_macro_steps();
    bind(0, "talk", Json::array({ptt()}));
    auto voice = [&] {
      QStringList out;
      for (const Json& f : discord.frames())
        if (f.is_object() && f.value("cmd", "") == "SET_VOICE_SETTINGS") out << QString::fromStdString(f["args"].dump());
      return out;
    };
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return voice() == QStringList{R"({"mute":false})"}; }, 10000));
    QVERIFY(test::wait_until([&] { return exec->runner_count() == 0; }, 5000));

    test::GuiStallProbe probe(5);
    probe.start();
    exec->execute(0, false);
    // The release came back while it is still on its way: one that waited for Discord's answer
    // (or its time-out) would find it done.
    QCOMPARE(exec->releases_in_progress(), 1);
    QVERIFY(test::wait_until([&] { return voice().size() == 2; }, 5000));
    QCOMPARE(voice().last(), QStringLiteral(R"({"mute":true})"));
    QCOMPARE(exec->releases_in_progress(), 1);
    // Pressed again while the release waits for Discord: the microphone opens after it. The
    // window turns a hundred times (half a second of its probe's ticks) meanwhile.
    exec->execute(0, true);
    const int turns = probe.ticks() + 100;
    QVERIFY(test::wait_until([&] { return probe.ticks() >= turns; }, 10000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(voice().size(), 2);
    QCOMPARE(exec->releases_in_progress(), 1);

    QElapsedTimer t;
    t.start();
    exec->shutdown(1000);
    // Quit gives the release its 1 s; Discord would hold it for its time-out.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(3000, 10000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(exec->releases_in_progress(), 0);
    _close_discord_client();
    set_credential_store(nullptr);
  }

  void run_command_and_open_app_start_real_programs() {
    OSTREL_REQUIRE_TOOL("touch");
    const QString dir = env->home() + "/out dir";
    QDir().mkpath(dir);
    bind(0, "cmd",
         Json::array({Json{{"type", "run_command"}, {"command", to_std("touch '" + dir + "/made by command'")}},
                      Json{{"type", "open_app"}, {"path", to_std(test::find_tool("touch"))},
                           {"args", to_std("\"" + dir + "/made by app\" " + "second\\ file")}},
                      Json{{"type", "open_app"}, {"path", to_std(dir + "/not-there")}}}));
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return QFile::exists(dir + "/made by command"); }, 5000));
    QVERIFY(test::wait_until([&] { return QFile::exists(dir + "/made by app"); }, 5000));
    QVERIFY(test::wait_until([&] { return QFile::exists(QDir::currentPath() + "/second file"); }, 5000));
    QFile::remove(QDir::currentPath() + "/second file");
  }

  void started_programs_leave_no_child_behind() {
    OSTREL_REQUIRE_TOOL("true");
    bind(0, "quick", Json::array({Json{{"type", "run_command"}, {"command", "true"}},
                                  Json{{"type", "open_app"}, {"path", to_std(test::find_tool("true"))}}, tag("end")}));
    exec->execute(0, true);
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"end"}; }, 5000));
    // Detached starts are not our children: nothing is left to reap (no zombies).
    auto children = [] {
      QString all;
      for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f("/proc/self/task/" + task + "/children");
        if (f.open(QIODevice::ReadOnly)) all += QString::fromLatin1(f.readAll()).trimmed();
      }
      return all;
    };
    // A detached start's go-between ends at once and is reaped; a zombie would stay.
    QVERIFY2(test::wait_until([&] { return children().isEmpty(); }, 5000), qPrintable(children()));
  }

  void open_url_reaches_the_desktop_opener() {
    const QString bin = env->home() + "/bin";
    const QString out = env->home() + "/opened.txt";
    QDir().mkpath(bin);
    QFile script(bin + "/xdg-open");
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + out + "'\n").toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QByteArray old_path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin) + ":" + old_path);
    bind(0, "url",
         Json::array({Json{{"type", "open_url"}, {"url", "file:///etc/passwd"}},
                      Json{{"type", "open_url"}, {"url", "HTTPS://example.test/a b?x=1;rm -rf /"}}, tag("done")}));
    exec->execute(0, true);
    // The opener's shell makes the file before its line is in: the whole line is waited for.
    QByteArray opened;
    const bool seen = test::wait_until(
        [&] {
          QFile f(out);
          opened = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
          return opened.endsWith('\n');
        },
        5000);
    qputenv("PATH", old_path);
    QVERIFY(seen);
    QVERIFY(test::wait_until([&] { return tags() == QStringList{"done"}; }, 5000));
    QCOMPARE(opened, QByteArray("HTTPS://example.test/a b?x=1;rm -rf /\n"));  // one argument, only the web address
  }

 private:
  void save(const std::string& id, const std::string& name, const Json& steps) {
    MacroRecord r = {{"id", id}, {"name", name}, {"steps", steps}};
    mgr->save_macro(r);
  }
  void bind(int g, const std::string& id, const Json& steps) {
    save(id, id, steps);
    _mac_set("mac_action_" + std::to_string(g), "macro:" + id);
  }
  QStringList tags() {
    QStringList out;
    for (const auto& s : plugin->executed_list()) out.append(QString::fromStdString(s["tag"].get<std::string>()));
    return out;
  }
  // Waits until the macros folder's last change lies behind the file system's clock step.
  void settle_folder() {
    const std::filesystem::path dir(mgr->_dir.toStdWString());
    const auto changed = std::filesystem::last_write_time(dir);
    QVERIFY(test::wait_until(
        [&] { return std::filesystem::file_time_type::clock::now() - changed > std::chrono::milliseconds(20); }, 5000));
  }
  void wait_idle() {
    test::wait_until([&] { return exec && !exec->current_runner(); }, 5000);
  }

  std::unique_ptr<test::TestEnv> env;
  std::shared_ptr<test::FakePlugin> plugin;
  std::shared_ptr<test::FakeServiceSteps> services;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MacroConfigManager> mgr;
  std::unique_ptr<MacroExecutor> exec;
};

OSTREL_QTEST_CORE_MAIN(TestMacroExecutor)
#include "test_macro_executor.moc"
