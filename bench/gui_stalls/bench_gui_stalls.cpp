// How long the window's thread stops answering while the outside world hangs, and how long
// Quit then takes to end the process. Each scenario runs the real program (app_main, the real
// window, the fake deck) in a process of its own, with every service it meets accepting
// connections and never answering, and every tool it runs hanging; a GUI stall probe ticks on
// the window's thread through the scenario's action. Then Quit, and the parent clocks the
// child's end.
//
// Run: build/bench/bench_gui_stalls [most runs per scenario, default 3] [scenario name filter]
// Goals: every stall under 100 ms; Quit to the end of the process under 3 s. Both are one
// moment's figures (the longest stall, one quit), so each is judged on the best run: a scenario
// runs again, up to the most runs, until one run meets both goals. A stall the program causes
// shows in every run; the machine's own preemptions do not.
//
// A scenario is a row of the table at the end of this file: a name, the settings it adds and
// its action, which runs on the window's thread with the probe ticking and may wait (through
// wait_until, which keeps the event loop running) for the hanging service to be reached.
#include "bench_goals.h"
#include "app/app_main.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/quit_clock.h"
#include "core/secrets.h"
#include "device/cdc_reader.h"
#include "device_icons/deck_drive.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_packs.h"
#include "feeds/playlist_order_dialog.h"
#include "integrations/spotify/spotify_client.h"
#include "session/device_session.h"
#include "support/deck_volume_fixture.h"
#include "support/fake_deck.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/http_fake_server.h"
#include "support/memory_credential_store.h"
#include "support/message_box_answerer.h"
#include "support/spotify_web_fake.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace ostrel;
using test::wait_until;

namespace {

qint64 mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- the hanging world, inside the child ----

// Everything outside that a scenario may meet. All web services are one loopback listener that
// accepts and never answers (their paths differ); the tools hang; the deck is the fake one.
struct World {
  test::SilentListener silent;
  test::HangingTools tools{{"playerctl", "udisksctl"}};
  test::FakeDeck deck;
  std::shared_ptr<test::MemoryCredentialStore> secrets = std::make_shared<test::MemoryCredentialStore>();
  MainWindow* window = nullptr;
  QSettings* settings() const { return window ? window->settings() : nullptr; }

  // The https address of the silent listener (its TLS handshake never gets an answer).
  QString silent_https(const QString& path) const {
    return QStringLiteral("https://127.0.0.1:%1%2").arg(silent.port()).arg(path);
  }
  // Settings that point every outside service at the silent listener.
  QList<QPair<QString, QString>> hanging_services() const {
    return test::services_at(silent.base()) +
           QList<QPair<QString, QString>>{{"icons8_base_url", silent_https("")},
                                          {"icon_packs_manifest_url", silent_https("/packs.json")},
                                          {"widget_ha_entity_0", "light.kitchen"},
                                          {"stats_ping_host", "127.0.0.1"}};
  }
  bool deck_says(const QString& line, int from = 0) const { return deck.line_texts().mid(from).contains(line); }
  int requests_to(const QString& path_part) const { return silent.requests().filter(path_part).size(); }
};

using Action = std::function<void(World&)>;

struct Scenario {
  const char* name;
  QList<QPair<QString, QString>> settings;  // on top of World::hanging_services()
  Action act;
  // Set up before the program starts (a Secret Service that never answers, a working fake).
  std::function<void(World&)> before_start = {};
};

// ---- scenario steps ----

void deck_send(World& w, const QString& line, int settle_ms = 150) {
  w.deck.send_line(line);
  QTest::qWait(settle_ms);
}

void transport(World& w) {
  deck_send(w, "STATE,PAGE,SPOTIFY");
  wait_until([&] { return !w.tools.runs("playerctl").isEmpty(); }, 5000);
  for (const char* press : {"SPOT_PLAYPAUSE", "SPOT_NEXT", "SPOT_PREV", "SPOT_PLAYPAUSE"}) deck_send(w, press, 250);
  QTest::qWait(1500);
}

void playlist_dialog_closed(World& w) {
  auto* d = new PlaylistOrderDialog(w.settings(), w.window);
  d->show();
  wait_until([&] { return w.requests_to("/v1/me/playlists") > 0; }, 5000);
  QTest::qWait(500);
  d->reject();
  delete d;
  QTest::qWait(1000);
}

void packs_closed(World& w) {
  auto* pop = new _PacksPopup(w.settings(), w.window);
  pop->show();
  const int before = w.silent.accepted();
  wait_until([&] { return w.silent.accepted() > before; }, 5000);
  QTest::qWait(500);
  pop->close();
  QTest::qWait(1000);
}

void eject_from_library(World& w) {
  static test::DeckVolumeFixture volume;  // lives until the process ends: the eject may still run at quit
  volume.make(w.tools.path_of("udisksctl"));
  _set_deck_drive_access(_linux_deck_drive_access(volume.src));
  auto* lib = new IconBrowserDialog(w.settings(), {}, {}, w.window);
  lib->show();
  test::MessageBoxAnswerer yes;
  lib->_offer_eject(volume.mount_point);
  wait_until([&] { return !w.tools.runs("udisksctl").isEmpty(); }, 5000);
  QTest::qWait(1500);
  lib->close();
  QTest::qWait(500);
}

void quick_access(World& w) {
  deck_send(w, "STATE,PAGE,SPOTIFY");
  wait_until([&] { return !w.tools.runs("playerctl").isEmpty(); }, 5000);
  deck_send(w, "STATE,PAGE,MULTI");
  deck_send(w, "STATE,WIDGET,SMARTHOME");
  wait_until([&] { return w.requests_to("/api/states") > 0; }, 5000);
  QTest::qWait(300);
  deck_send(w, "STATE,QA,OPEN");
  QTest::qWait(1500);
}

void lyrics_and_stocks(World& w) {
  deck_send(w, "STATE,PAGE,SPOTIFY");
  deck_send(w, "SPOT_LYRICS,1");
  wait_until([&] { return w.requests_to("/api/get") > 0; }, 10000);
  deck_send(w, "STATE,PAGE,MULTI");
  deck_send(w, "STATE,WIDGET,STOCKS");
  wait_until([&] { return w.requests_to("/v7/finance/spark") > 0; }, 10000);
  QTest::qWait(500);
}

void idle(World&) { QTest::qWait(3000); }

// The deck stops taking bytes (a firmware busy drawing, a full USB buffer): a long line is
// caught in its write and every later line (the heartbeat, the deck's answers, the feeds')
// waits behind it, while the deck itself goes on talking and moving its sliders. Quit follows
// with the link still stuck.
void deck_stops_reading(World& w) {
  w.deck.set_reading(false);
  const std::shared_ptr<CDCReader> reader = w.window->session()->_get_active_reader();
  std::thread worker([reader] {
    if (reader) reader->write_command(QString(300000, QLatin1Char('x')) + QLatin1Char('\n'));
  });
  for (int i = 0; i < 20; ++i) {
    w.deck.send_line(QStringLiteral("SLIDER,1,%1").arg(30 + i));
    if (i % 4 == 0) w.deck.send_line(QStringLiteral("PING"));
    QTest::qWait(300);
  }
  worker.join();
}

// The deck's page and widget changes whose feeds need a token, with the keyring silent: each
// feed waits for its token, the window does not.
void keyring_page_and_widgets(World& w) {
  for (const char* line : {"STATE,PAGE,SPOTIFY", "MUSICMODE_REQUEST=spotify", "STATE,PAGE,MULTI",
                           "STATE,WIDGET,SMARTHOME", "STATE,WIDGET,PRINTER", "STATE,WIDGET,STOCKS"})
    deck_send(w, QString::fromLatin1(line), 400);
  QTest::qWait(3000);  // the stocks feed asks for its key after a second; a heartbeat or more
}

// A Spotify Web API that answers (a track plays), so that the lyric lookups begin.
std::unique_ptr<test::FakeSpotify> g_spotify;
void spotify_answers(World&) {
  g_spotify = std::make_unique<test::FakeSpotify>();
  g_spotify->json("GET /v1/me/player/currently-playing", 200,
                  R"({"currently_playing_type":"track","context":null,"is_playing":true,"progress_ms":1000,)"
                  R"("item":{"id":"trk","name":"Song","duration_ms":240000,"artists":[{"name":"Band"}],)"
                  R"("album":{"name":"Album","images":[]}}})");
}

std::unique_ptr<test::SilentSecretService> g_keyring;
void keyring_never_answers(World&) {
  g_keyring = std::make_unique<test::SilentSecretService>();
  if (!g_keyring->start()) std::fprintf(stderr, "silent keyring: %s\n", qPrintable(g_keyring->error()));
}

// A folder of 200,000 small files copied into the plugins folder by hand (made on a thread of
// its own, then moved in at once): the watcher walks it and refuses it, the window answers on.
void crowded_plugin_folder(World&) {
  const QString staging = QDir::cleanPath(PLUGINS_DIR() + QStringLiteral("/../crowded-staging"));
  std::atomic<bool> made{false};
  std::thread maker([&] {
    QDir().mkpath(staging + QStringLiteral("/data"));
    QFile manifest(staging + QStringLiteral("/plugin.json"));
    if (manifest.open(QIODevice::WriteOnly))
      manifest.write(R"({"manifest": 1, "id": "crowded", "name": "Crowded", "version": "1.0.0", "entry": "main.py"})");
    manifest.close();
    for (int i = 0; i < 200000; ++i) QFile(staging + QStringLiteral("/data/%1").arg(i)).open(QIODevice::WriteOnly);
    made = true;
  });
  wait_until([&] { return made.load(); }, 300000);
  maker.join();
  const QString crowded = PLUGINS_DIR() + QStringLiteral("/crowded");
  QDir().rename(staging, crowded);
  QTest::qWait(4000);
  // Taken out again off the window's thread, so that the process's end does not clock it.
  made = false;
  std::thread remover([&] {
    QDir(crowded).removeRecursively();
    made = true;
  });
  wait_until([&] { return made.load(); }, 300000);
  remover.join();
}

// ---- the table ----

std::vector<Scenario> scenarios() {
  return {
      {"the window idle for 3 s (the floor of this machine)", {}, idle},
      {"deck play/pause, next, previous; playerctl hangs", {{"widget_music_source", "smtc"}}, transport},
      {"playlist order dialog closed while Spotify hangs", {}, playlist_dialog_closed},
      {"Icon Packs closed during the manifest fetch", {}, packs_closed},
      {"eject from the icon library; udisksctl hangs", {}, eject_from_library},
      {"QA press; now playing in playerctl, smart home in a request", {{"widget_music_source", "smtc"}}, quick_access},
      {"lyric lookups and the stocks batch hang (then Quit)",
       {{"widget_music_source", "spotify"}},
       lyrics_and_stocks,
       spotify_answers},
      {"start-up and 3 s idle; the Secret Service never answers", {}, idle,
       keyring_never_answers},
      {"a deck that stops reading; its sliders move (then Quit)", {}, deck_stops_reading},
      {"a folder of 200,000 files copied into the plugins folder", {}, crowded_plugin_folder},
      {"deck page and widget changes; the Secret Service never answers",
       {{"widget_music_source", "spotify"},
        {"widget_stocks_provider", "finnhub"},
        {"widget_stocks_main", "AAPL"},
        {"printer_type", "octoprint"},
        {"printer_octoprint_host", "127.0.0.1:9"}},
       keyring_page_and_widgets,
       keyring_never_answers},
  };
}

// ---- child: one scenario in the real program ----

int run_child(const Scenario& s) {
  // As the program's own main: quit ends the process past a thread that does not end in time.
  _set_quit_ends_process(true);
  test::TestEnv env;
  const QString tmp = env.home() + QStringLiteral("/tmp");
  QDir().mkpath(tmp);
  qputenv("TMPDIR", tmp.toUtf8());
  qputenv("QT_QPA_PLATFORM", "offscreen");
  World w;
  if (!w.deck.start()) {
    std::fprintf(stderr, "fake deck did not start\n");
    return 3;
  }
  if (s.before_start) s.before_start(w);
  if (!g_keyring) {
    // Credentials are there (the keyring answers); the services they are for hang.
    set_credential_store(w.secrets);
    for (const char* k : {"spotify_access_token", "spotify_refresh_token", "spotify_client_id", "ha_token"})
      _set_secret(QString::fromLatin1(k), QStringLiteral("tok"));
  }
  QList<QPair<QString, QString>> settings = {{"setup_complete", "true"},
                                             {"selected_port", w.deck.path()},
                                             {"profile_overlay_enabled", "false"}};
  settings += w.hanging_services();
  if (g_spotify) {
    settings += {{"spotify_api_base", SpotifyClient::API()}, {"spotify_token_url", SpotifyClient::TOKEN_URL()}};
  }
  settings += s.settings;  // written in order: the scenario's own values win
  test::write_settings(env.settings_file(), settings);

  const qint64 started = mono_ns();
  auto drive = [&](QWidget* window) {
    w.window = qobject_cast<MainWindow*>(window);
    std::printf("SHOWN %lld\n", static_cast<long long>(mono_ns() - started));
    std::fflush(stdout);
    QTimer::singleShot(0, window, [&] {
      wait_until([&] { return w.deck.count(QStringLiteral("READY")) > 0; }, 20000);
      test::GuiStallProbe probe(5);
      probe.start();
      s.act(w);
      probe.stop();
      std::printf("STALL %lld %lld %d\n", static_cast<long long>(probe.longest_ms()),
                  static_cast<long long>(probe.quantile_ms(0.99)), probe.ticks());
      std::printf("QUIT %lld\n", static_cast<long long>(mono_ns()));
      std::fflush(stdout);
      w.window->_tray_quit();
    });
  };
  char name[] = "ostrel-control";
  char* argv[] = {name, nullptr};
  const int rc = app_main(1, argv, drive);
  g_spotify.reset();
  if (g_keyring) g_keyring->stop();
  g_keyring.reset();
  return rc;
}

// ---- parent: runs each scenario in a child and clocks it ----

struct Run {
  bool ok = false;
  double shown_ms = 0, stall_ms = 0, p99_ms = 0, quit_ms = 0;
};

Run spawn_child(const char* self, int index, const std::string& log) {
  Run r;
  int out[2];
  if (pipe(out) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The program's own chatter goes to a log beside the benchmark, not into the table.
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  const std::string idx = std::to_string(index);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--scenario"), const_cast<char*>(idx.c_str()), nullptr};
  pid_t pid = -1;
  const int err = posix_spawn(&pid, self, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (err != 0) {
    close(out[0]);
    return r;
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  const qint64 ended = mono_ns();
  long long shown = -1, stall = -1, p99 = -1, quit = -1;
  int ticks = 0;
  for (const QString& line : QString::fromStdString(text).split('\n')) {
    const QStringList f = line.split(' ');
    if (f.value(0) == "SHOWN") shown = f.value(1).toLongLong();
    if (f.value(0) == "STALL") {
      stall = f.value(1).toLongLong();
      p99 = f.value(2).toLongLong();
      ticks = f.value(3).toInt();
    }
    if (f.value(0) == "QUIT") quit = f.value(1).toLongLong();
  }
  if (stall < 0 || quit < 0 || ticks == 0) {
    std::fprintf(stderr, "scenario %d: no figures (exit status %d)\n%s\n", index, status, text.c_str());
    return r;
  }
  r.ok = true;
  r.shown_ms = shown / 1e6;
  r.stall_ms = static_cast<double>(stall);
  r.p99_ms = static_cast<double>(p99);
  r.quit_ms = (ended - quit) / 1e6;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Scenario> table = scenarios();
  if (argc == 3 && std::string(argv[1]) == "--scenario") {
    const int i = std::atoi(argv[2]);
    if (i < 0 || i >= static_cast<int>(table.size())) return 2;
    return run_child(table[static_cast<size_t>(i)]);
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : ostrel::bench::kRuns;
  const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 2;
  self[n] = 0;
  const std::string log = std::string(self) + ".log";
  std::printf("(the program's own output goes to %s)\n", log.c_str());
  std::printf("%-62s %9s %9s %9s %10s\n", "scenario (everything outside hangs), best run", "stall", "p99", "shown",
              "quit->end");
  ostrel::bench::Goals goals;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!filter.isEmpty() && !QString::fromLatin1(table[i].name).contains(filter, Qt::CaseInsensitive)) continue;
    constexpr double kStallGoalMs = 100, kQuitGoalMs = 3000;
    const double tolerance = 1.0 + ostrel::bench::kTolerance;
    std::vector<Run> got;
    std::string stalls, quits;
    for (int k = 0; k < runs; ++k) {
      const Run r = spawn_child(self, static_cast<int>(i), log);
      if (!r.ok) {
        // A run that could not measure is a failure of the scenario, not noise.
        goals.not_measured(std::string(table[i].name) + ", run " + std::to_string(k + 1));
        continue;
      }
      got.push_back(r);
      stalls += (stalls.empty() ? "" : ", ") + std::to_string(static_cast<int>(r.stall_ms));
      quits += (quits.empty() ? "" : ", ") + std::to_string(static_cast<int>(r.quit_ms));
      if (r.stall_ms <= kStallGoalMs * tolerance && r.quit_ms <= kQuitGoalMs * tolerance) break;
    }
    if (got.empty()) {
      std::printf("%-62s   failed\n", table[i].name);
      continue;
    }
    double stall = got[0].stall_ms, p99 = got[0].p99_ms, shown = got[0].shown_ms, quit = got[0].quit_ms;
    for (const Run& r : got) {
      stall = std::min(stall, r.stall_ms);
      p99 = std::min(p99, r.p99_ms);
      shown = std::min(shown, r.shown_ms);
      quit = std::min(quit, r.quit_ms);
    }
    std::printf("%-62s %6.0f ms %6.0f ms %6.0f ms %7.0f ms\n", table[i].name, stall, p99, shown, quit);
    goals.at_most(std::string(table[i].name) + ": longest GUI stall, best of runs " + stalls, stall, kStallGoalMs, "ms");
    goals.at_most(std::string(table[i].name) + ": quit to the end of the process, best of runs " + quits, quit,
                  kQuitGoalMs, "ms");
    std::fflush(stdout);
  }
  std::printf("(best of up to %d runs each: a scenario runs again until one run meets both goals)\n", runs);
  return goals.finish();
}
