// An OBS meter event to the deck's OBSMETERS line: a loopback obs-websocket server pushes
// InputVolumeMeters events to the meter connection, and the fake deck on its pty stamps the
// line's arrival. Events are spaced beyond the 0.1 s emission limit, so each one is sent.
// Two passes: the deck heard from within the last 1.5 s (as after its heartbeat answer), and
// the deck silent for longer, where the link's write governor adds its 40 ms to every line.
#include "bench_goals.h"
#include "core/credential_store.h"
#include "core/settings.h"
#include "device/cdc_reader.h"
#include "feeds/device_feeds.h"
#include "feeds/obs_feeds.h"
#include "integrations/obs/obs_client_cache.h"
#include "support/fake_deck.h"
#include "support/fake_obs_server.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"

#include <QApplication>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace ostrel;

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  test::TestEnv env;
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  test::FakeObsServer obs;
  obs.set_handler([](const QString& type, const Json&) {
    test::FakeObsServer::Reply r;
    if (type == "GetInputList")
      r.response_data = {{"inputs", Json::array({Json{{"inputName", "Mic"}, {"inputKind", "pulse_input_capture"}}})}};
    if (type == "GetInputVolume") r.response_data = {{"inputVolumeMul", 1.0}};
    return r;
  });
  if (!obs.start()) return 2;
  auto settings = open_settings();
  settings->setValue("obs_host", "127.0.0.1");
  settings->setValue("obs_port", obs.port());

  test::FakeDeck deck;
  if (!deck.start()) return 2;
  auto reader = std::make_shared<CDCReader>(deck.path());
  reader->start();
  DeviceFeeds feeds(settings.get(), [&] { return reader; });
  feeds.dispatcher()->reader_started(reader);
  if (!deck.wait_for_line("DEV_TYPE", 5000)) {
    std::printf("the reader did not start\n");
    return 2;
  }
  deck.send_line("STATE,PAGE,OBSMODE");
  auto count = [&] { return deck.line_texts().filter(QRegularExpression("^OBSMETERS=")).size(); };
  const bool ready = test::wait_until(
      [&] {
        if (!deck.line_texts().contains("OBSAUDIO=1|Mic:100:0")) return false;
        for (const Json& m : obs.received())
          if (m.value("op", -1) == 3 || m.value("op", -1) == 1)
            if (m["d"].value("eventSubscriptions", 0) == OBSMeterWorker::_EVENT_INPUT_VOLUME_METERS) return true;
        return false;
      },
      15000);
  auto finish = [&] {
    feeds.dispatcher()->quitting();
    reader->requestInterruption();
    reader->quit();
    reader->wait(5000);
    // The application's quit closes the shared OBS client before the application object goes.
    _close_obs_client();
  };
  if (!ready) {
    std::printf("the OBSMODE page did not come up:\n%s\n", qPrintable(deck.line_texts().join('\n')));
    finish();
    return 2;
  }
  auto pass = [&](bool deck_talks) {
    std::vector<double> ms;
    for (int i = 0; i < 60; ++i) {
      if (deck_talks) deck.send_line("PONG");
      test::wait_until([] { return false; }, 150);
      const int before = count();
      const double peak = 0.05 + (i % 10) * 0.09;
      const Json ev = {{"op", 5},
                       {"d",
                        {{"eventType", "InputVolumeMeters"},
                         {"eventIntent", 65536},
                         {"eventData", {{"inputs", Json::array({Json{{"inputName", "Mic"},
                                                                     {"inputLevelsMul", {{peak, peak, peak}}}}})}}}}}};
      const double t0 = test::FakeDeck::now();
      obs.push(QByteArray::fromStdString(ev.dump()));
      if (!test::wait_until([&] { return count() > before; }, 2000, 0)) continue;
      for (const auto& l : deck.lines())
        if (l.text.startsWith("OBSMETERS=") && l.t >= t0) {
          ms.push_back((l.t - t0) * 1000.0);
          break;
        }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  };
  const std::vector<double> heard = pass(true);
  test::wait_until([] { return false; }, 1700);
  const std::vector<double> silent = pass(false);
  finish();
  if (heard.size() < 30 || silent.size() < 30) {
    std::printf("too few meter lines: %zu and %zu of 60\n", heard.size(), silent.size());
    return 2;
  }
  auto report = [](const char* what, const std::vector<double>& ms) {
    std::printf("OBS meter event to OBSMETERS line, %s: median %.2f ms, p95 %.2f ms over %zu events\n", what,
                ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.size());
  };
  report("deck heard within 1.5 s", heard);
  report("deck silent over 1.5 s (the governor's 40 ms)", silent);
  bench::Goals goals;
  goals.at_most("OBS meter event to the OBSMETERS line, deck heard within 1.5 s, median", heard[heard.size() / 2], 5,
                "ms");
  return goals.finish();
}
