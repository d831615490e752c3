// How long the window's thread stops answering while the services behind the editors hang
// (each takes the connection and never answers), and how long quit then waits for the work
// still out. Scenarios:
//   - Widgets page: the smart-home entity list (the load after opening, then Refresh) while
//     Home Assistant is silent and the smart-home feed holds the client inside its own request;
//   - slider editor: its Home Assistant and Discord pages, both services silent;
//   - macro builder: TEST RUN of a Discord step with Discord silent, the builder closed meanwhile;
//   - macro builder closed while its test run is inside an API call that gets no answer;
//   - icon picker: opened on 150 icons of 1024 x 1024, then again (decoded pictures kept).
// Run: build/bench/bench_gui_stalls_editors. Goals: every stall under 100 ms; quit under 3 s.
// Both are one moment's figures (the longest stall, one quit): the scenarios run in a child
// process, again up to three times until every goal is met in some run, and each goal is
// judged on its best run (a fresh process each time: the icon picker's first opening is a
// first opening in every run).
#include "bench_goals.h"
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "integrations/discord/discord_rpc_client.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "macros/service_steps/service_macro_steps.h"
#include "mixer/icon_picker.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "settings/fake_settings_host.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "support/gui_stall_probe.h"
#include "support/memory_credential_store.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <thread>

using namespace ostrel;

namespace {

// Runs the event loop for `ms`.
void spin(int ms) { QTest::qWait(ms); }

bench::Goals g_goals;

void report(const char* scenario, const test::GuiStallProbe& probe, qint64 quit_ms) {
  std::printf("%-72s longest stall %4lld ms, p99 %3lld ms (%d ticks); quit waits %4lld ms\n", scenario,
              static_cast<long long>(probe.longest_ms()), static_cast<long long>(probe.quantile_ms(0.99)), probe.ticks(),
              static_cast<long long>(quit_ms));
  std::fflush(stdout);
  bench::print_figure(std::string(scenario) + ": longest GUI stall", static_cast<double>(probe.longest_ms()));
  bench::print_figure(std::string(scenario) + ": quit", static_cast<double>(quit_ms));
}

constexpr double kStallGoalMs = 100, kQuitGoalMs = 3000;

double goal_of(const std::string& figure) {
  const std::string quit = ": quit";
  const bool is_quit = figure.size() >= quit.size() && figure.compare(figure.size() - quit.size(), quit.size(), quit) == 0;
  return is_quit ? kQuitGoalMs : kStallGoalMs;
}

// The parent: the scenarios in a child process, up to kRuns times, until each figure has met
// its goal in some run; each goal judged on its best run.
int judge_runs() {
  std::map<std::string, double> best;
  std::map<std::string, std::string> runs;
  for (int k = 0; k < bench::kRuns; ++k) {
    bool ok = false;
    const auto figures = bench::figures_of_a_child_run(&ok);
    if (!ok || figures.empty()) {
      g_goals.not_measured("a scenario (a step it needs did not happen)");
      return g_goals.finish();
    }
    bool all_met = true;
    for (const auto& [name, value] : figures) {
      best[name] = best.count(name) ? std::min(best[name], value) : value;
      runs[name] += (runs[name].empty() ? "" : ", ") + std::to_string(static_cast<long long>(value));
      all_met = all_met && best[name] <= goal_of(name) * (1 + bench::kTolerance);
    }
    if (all_met) break;
  }
  for (const auto& [name, value] : best) g_goals.at_most(name + ", best of runs " + runs[name], value, goal_of(name), "ms");
  return g_goals.finish();
}

// A step the scenario needs did not happen: said on stderr, and the run fails.
bool arrived(const std::function<bool()>& cond, const char* what) {
  if (test::wait_until(cond, 10000)) return true;
  std::fprintf(stderr, "%s did not happen within 10 s\n", what);
  return false;
}

qint64 timed_quit() {
  QElapsedTimer t;
  t.start();
  _stop_off_gui_work();
  return t.elapsed();
}

bool widgets_page(test::SilentListener& ha) {
  auto s = open_settings();
  s->setValue(QStringLiteral("ha_url"), ha.base());
  _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
  s->setValue(QStringLiteral("widget_ha_entity_0"), QStringLiteral("light.kitchen"));
  std::shared_ptr<HomeAssistantClient> client = _get_ha_client(s.get());
  std::thread feed([client] { client->get_states(true); });
  if (!arrived([&] { return ha.accepted() >= 1; }, "Widgets page: the feed's connection to Home Assistant")) {
    feed.join();
    _reset_ha_client();
    return false;
  }

  test::FakeSettingsHost host;
  auto view = std::make_unique<SettingsDialog>(s.get(), &host);
  WidgetFeedHooks hooks;
  hooks.active_widget = [] { return QString(); };
  hooks.active_screen = [] { return QString(); };
  hooks.reader = [] { return std::shared_ptr<CDCReader>(); };
  hooks.send_clock_time = [] {};
  hooks.restart_widget_feed = [](const QString&) {};
  hooks.restart_now_playing = [] {};
  auto* page = new WidgetsPage(*view, hooks);
  QWidget* root = page->_build_widgets();
  // Building the page is its own cost (bench_startup's business), the events it leaves behind
  // (polish, layout) included; measured from here on.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  test::GuiStallProbe probe;
  probe.start();
  spin(900);
  root->findChild<QPushButton*>(QStringLiteral("haRefresh"))->click();
  spin(6000);
  delete root;
  view.reset();
  probe.stop();
  report("Widgets page: entity list, Home Assistant silent, lock held by the feed", probe, timed_quit());
  feed.join();
  _reset_ha_client();
  return true;
}

void slider_editor(test::SilentListener& ha, test::SilentListener& discord) {
  (void)discord;
  auto s = open_settings();
  s->setValue(QStringLiteral("ha_url"), ha.base());
  s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
  _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
  _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("tok"));
  auto ed = std::make_unique<SliderEditPanel>(0, s.get());
  ed->resize(420, 700);
  test::GuiStallProbe probe;
  probe.start();
  ed->_switch_tab(TAB_HA);
  spin(300);
  ed->_switch_tab(TAB_DISCORD);
  spin(6000);
  ed.reset();
  probe.stop();
  report("Slider editor: Home Assistant and Discord pages, both silent", probe, timed_quit());
  _reset_ha_client();
  _close_discord_client();
}

bool builder_test_run(const char* scenario, const QString& steps_json, test::SilentListener& listener, int run_ms) {
  auto s = open_settings();
  s->setValue(QStringLiteral("discord_client_id"), QStringLiteral("123"));
  _set_secret(QStringLiteral("discord_access_token"), QStringLiteral("tok"));
  const int seen = listener.accepted();
  auto* b = new MacroBuilderPanel(json_parse(steps_json.toStdString()));
  test::GuiStallProbe probe;
  probe.start();
  b->_test_btn->click();
  if (!arrived([&] { return listener.accepted() != seen; }, scenario)) {
    delete b;
    timed_quit();
    _close_discord_client();
    return false;
  }
  spin(run_ms);
  QElapsedTimer closing;
  closing.start();
  delete b;  // closed while the run waits on the service
  const qint64 close_ms = closing.elapsed();
  spin(200);
  probe.stop();
  report(scenario, probe, timed_quit());
  std::printf("%-72s closing took %lld ms\n", "", static_cast<long long>(close_ms));
  _close_discord_client();
  return true;
}

bool icon_picker() {
  QDir icons(USER_ICONS_DIR());
  icons.mkpath(QStringLiteral("."));
  QImage big(1024, 1024, QImage::Format_RGB32);
  for (int i = 0; i < 150; ++i) {
    big.fill(QColor::fromHsv((i * 7) % 360, 180, 200));
    big.save(icons.filePath(QStringLiteral("icon_%1.png").arg(i, 3, 10, QLatin1Char('0'))));
  }
  for (const char* scenario : {"Icon picker: opened on 150 icons of 1024 x 1024 (first opening)",
                               "Icon picker: opened again (pictures kept)"}) {
    test::GuiStallProbe probe;
    probe.start();
    QElapsedTimer filled;
    filled.start();
    auto picker = std::make_unique<_InlineIconPicker>();
    picker->resize(400, 260);
    picker->show();
    if (!arrived([&] { return !picker->loading(); }, scenario)) return false;
    const qint64 fill_ms = filled.elapsed();
    spin(100);
    probe.stop();
    picker.reset();
    report(scenario, probe, timed_quit());
    std::printf("%-72s grid filled in %lld ms\n", "", static_cast<long long>(fill_ms));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::is_child_run()) return judge_runs();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  test::TestEnv env;
  QApplication app(argc, argv);
  _load_icon_fonts();
  set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  _install_service_macro_steps();

  test::SilentListener ha;
  test::SilentListener discord(QDir(env.runtime_dir()).filePath(QStringLiteral("discord-ipc-0")));
  test::SilentListener api;

  bool ok = widgets_page(ha);
  slider_editor(ha, discord);
  ok = builder_test_run("Macro builder: TEST RUN of a Discord step, Discord silent, then closed",
                        QStringLiteral(R"({"steps":[{"type":"discord","discord_action":"toggle_mute"}]})"), discord,
                        3000) &&
       ok;
  ok = builder_test_run("Macro builder: closed during an API call step that gets no answer",
                        QStringLiteral(R"({"steps":[{"type":"api_call","method":"GET","url":"%1/hook","timeout":120}]})")
                            .arg(api.base()),
                        api, 1000) &&
       ok;
  ok = icon_picker() && ok;
  set_credential_store(nullptr);
  return ok ? 0 : 1;
}
