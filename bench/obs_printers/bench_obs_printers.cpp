// How long the OBS and printer clients take for their common calls on loopback: an OBS
// request round trip, a FlashForge status poll (four command exchanges), and a Bambu status
// answered from the held report. Run on demand: build/bench/bench_obs_printers.
#include "integrations/obs/obs_websocket_client.h"
#include "integrations/printers/bambu_client.h"
#include "integrations/printers/flashforge_client.h"
#include "support/fake_obs_server.h"
#include "support/fake_tcp_server.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {
double us_since(Clock::time_point t0, int n) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}
}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);

  test::FakeObsServer obs;
  obs.set_handler([](const QString&, const Json&) {
    test::FakeObsServer::Reply r;
    r.response_data = {{"scenes", Json::array({{{"sceneName", "A"}}, {{"sceneName", "B"}}})}};
    return r;
  });
  obs.start();
  OBSWebSocketClient c(QStringLiteral("127.0.0.1"), obs.port());
  c.connect();
  const int n_obs = 2000;
  auto t0 = Clock::now();
  for (int i = 0; i < n_obs; ++i) c.get_scene_list();
  std::printf("obs request round trip:        %8.1f us\n", us_since(t0, n_obs));

  test::FakeTcpServer ff([](const QString& cmd) {
    test::FakeTcpServer::Reply r;
    if (cmd == QLatin1String("~M119")) r.bytes = "MachineStatus: BUILDING_FROM_SD\r\nMoveMode: MOVING\r\nCurrentFile: a.gx\r\nok\r\n";
    else if (cmd == QLatin1String("~M105")) r.bytes = "T0:210/210 B:60/60\r\nok\r\n";
    else if (cmd == QLatin1String("~M27")) r.bytes = "SD printing byte 10/100\r\nok\r\n";
    else r.bytes = "ok\r\n";
    return r;
  });
  FlashForgeClient f(QStringLiteral("127.0.0.1:%1").arg(ff.port()));
  f.detail_port = 1;  // refused at once: measures the command port only
  const int n_ff = 200;
  t0 = Clock::now();
  for (int i = 0; i < n_ff; ++i) f.get_status();
  std::printf("flashforge status poll:        %8.1f us\n", us_since(t0, n_ff));

  const Json report = Json::parse(R"({"gcode_state": "RUNNING", "subtask_name": "Benchy", "mc_percent": 50,
      "mc_remaining_time": 30, "nozzle_temper": 219.9, "nozzle_target_temper": 220, "bed_temper": 54.6,
      "bed_target_temper": 55, "layer_num": 10, "total_layer_num": 100, "wifi_signal": "-40dBm"})");
  const int n_b = 200000;
  t0 = Clock::now();
  int sink = 0;
  for (int i = 0; i < n_b; ++i) sink += _bambu_status_from_report(report).progress;
  std::printf("bambu status from held report: %8.3f us (%d)\n", us_since(t0, n_b), sink % 7);
  return 0;
}
