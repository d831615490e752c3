// Pictures for the deck: packing a decoded cover to RGB565 (as it is, and from a larger
// decoded cover, resized), and a cover served from the disk cache (read and touched).
#include "bench_goals.h"
#include "bench_cover.h"
#include "core/paths.h"
#include "feeds/cover_cache.h"
#include "feeds/rgb565_image.h"
#include "support/http_fake_server.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

using namespace ostrel;

namespace {

bench::Goals g_goals;

// Runs `fn` n times; prints the median and the 95th percentile in ms, and judges the median
// against the goal (a goal of 0: none, for the record).
void measure(const char* what, int n, double goal_ms, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto t = std::chrono::steady_clock::now();
    fn();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%s: median %.3f ms, p95 %.3f ms\n", what, median, ms[ms.size() * 95 / 100]);
  if (goal_ms > 0) g_goals.at_most(std::string(what) + ", median", median, goal_ms, "ms");
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::test::TestEnv env;  // a private configuration: the cache is written there
  QGuiApplication app(argc, argv);

  // Decoded as a downloaded cover would be: from JPEG bytes.
  auto decoded = [](int side) {
    QByteArray jpeg;
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    cover(side).save(&buf, "JPEG", 90);
    return _decode_image_bytes(jpeg);
  };
  const QImage small = decoded(175);
  const QImage large = decoded(640);
  volatile int sink = 0;
  measure("pack a decoded 175x175 cover", 2000, 1.0, [&] { sink = _pack_rgb565(small).size(); });
  // For the record (no goal): a 640 x 640 cover is shrunk before it is packed.
  measure("resize and pack a decoded 640x640 cover to 175x175", 500, 0,
          [&] { sink = _image_to_rgb565(large, 175, 175)->size(); });
  const QImage capture = cover(1920).copy(0, 0, 1920, 1080);
  measure("screenshot 1920x1080 to the 240x140 preview (aspect-fill, bicubic)", 50, 0,
          [&] { sink = _shot_to_rgb565(capture, 240, 140, true)->bytes.size(); });

  QByteArray jpeg;
  {
    QBuffer buf(&jpeg);
    buf.open(QIODevice::WriteOnly);
    cover(640).save(&buf, "JPEG", 90);
  }
  ostrel::test::HttpFakeServer server([&](httplib::Server& srv) {
    srv.Get("/cover.jpg", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(jpeg.toStdString(), "image/jpeg");
    });
  });
  _reset_paths_for_tests();
  _reset_cover_cache_for_tests();
  const QString url = server.url("/cover.jpg");
  if (!_spot_fetch_cover_rgb565(url, 175)) {
    g_goals.not_measured("175x175 cover from the disk cache (the first download failed)");
    return g_goals.finish();
  }
  measure("175x175 cover from the disk cache", 2000, 2.0, [&] { sink = _spot_fetch_cover_rgb565(url, 175)->size(); });
  (void)sink;
  _stop_cover_jobs();
  return g_goals.finish();
}
