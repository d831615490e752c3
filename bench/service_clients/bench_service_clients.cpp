// How cheap the slider path is: a submit to a latest-value worker must never wait on the
// network, however slow the calls are, and building a service-call body is cheap.
#include "core/json.h"
#include "integrations/homeassistant/ha_worker.h"
#include "integrations/homeassistant/home_assistant_client.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace ostrel;
using Clock = std::chrono::steady_clock;

namespace {

class SlowWorker : public _CoalescingWorker<int> {
 public:
  std::atomic<int> runs{0};

 protected:
  void _run_job(const int&) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a slow service call
    ++runs;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);

  SlowWorker w;
  const int n = 200000;
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) w._enqueue(i % 4, i);
  const double submit_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  w.shutdown(2000);
  std::printf("latest-value submit: %.0f ns per submit over %d submits on 4 sliders (%d calls made)\n", submit_ns, n,
              w.runs.load());

  t0 = Clock::now();
  const int m = 20000;
  for (int i = 0; i < m; ++i) (void)HomeAssistantClient::service_body(QStringLiteral("light.desk"),
                                                                     Json{{"brightness", i & 255}});
  std::printf("service body build: %.0f ns each\n",
              std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / m);
  return 0;
}
