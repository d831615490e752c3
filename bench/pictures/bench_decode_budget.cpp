// Picture decodes under their bounds: 24 decodes side by side within the process's decode
// budget (the memory they take together, how long the last one waits, and what the decoder's
// threads keep afterwards), how soon the pictures that would work without end are refused, what
// the work checks add to an honest decode, and how long the largest pictures the decoder takes
// need (against the time a decode may run before it is stopped).
#include "bench_goals.h"
#include "core/decode_budget.h"
#include "core/picture_decoder.h"
#include "core/picture_work.h"
#include "support/huge_picture.h"
#include "support/test_env.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <time.h>

using namespace ostrel;

namespace {

bench::Goals g_goals;
constexpr double kMiB = 1024.0 * 1024.0;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// The process's processor time: a decode runs on a thread of the decoder's own while its asker
// waits, and nothing else runs meanwhile.
double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// The median of n runs of `fn`, in ms.
double median_ms(int n, const std::function<void()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const double t = now_ms();
    fn();
    ms.push_back(now_ms() - t);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

QImage noise(int w, int h, bool alpha) {
  QImage img(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  QRandomGenerator g(5);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<quint32*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) line[x] = g.generate() | (alpha ? 0 : 0xFF000000u);
  }
  return img;
}

// A photograph's worth of detail: smooth gradients with some noise, as cameras and covers are.
QImage photo(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  QRandomGenerator g(9);
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<quint32*>(img.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int n = static_cast<int>(g.bounded(24));
      line[x] = qRgb((x * 255 / w + n) & 0xFF, (y * 255 / h + n) & 0xFF, ((x + y) * 127 / (w + h) + n) & 0xFF);
    }
  }
  return img;
}

QByteArray encoded(const QImage& img, const char* format, bool progressive = false, int quality = 90) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, format);
  writer.setQuality(quality);
  writer.setProgressiveScanWrite(progressive);
  writer.write(img);
  return out;
}

// 24 decodes of `bytes` into a button icon's box, each on a thread of its own, all started at
// once; the time until the last was decoded, the peak memory above where the process stood,
// and the most the budget held.
struct SideBySide {
  double ms = 0;
  double peak_mb = 0;
  double counted_mb = 0;
  double kept_mb = 0;
  int shown = 0;
};
SideBySide side_by_side(const QByteArray& bytes) {
  SideBySide r;
  _reset_decode_budget_peak();
  const bool measured = test::reset_peak_resident();
  const qint64 before = test::peak_resident_kib();
  const double resident_before = test::resident_mib();
  std::atomic<int> shown{0};
  const double t = now_ms();
  std::vector<std::thread> threads;
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&] {
      if (!_decode_picture_bytes(bytes, QSize(96, 96)).isNull()) ++shown;
    });
  for (auto& th : threads) th.join();
  r.ms = now_ms() - t;
  r.peak_mb = measured ? (test::peak_resident_kib() - before) / 1024.0 : NAN;
  r.counted_mb = _decode_budget_peak() / kMiB;
  r.kept_mb = test::resident_mib() - resident_before;
  r.shown = shown.load();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  test::TestEnv env;
  QGuiApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});  // the refusals' lines
  for (const char* f : {"PNG", "JPG"}) _decode_picture_bytes(encoded(noise(8, 8, false), f), QSize(4, 4));

  std::printf("decode budget: %.0f MB; a decode may run %lld ms of processor time\n", kDecodeBudgetBytes / kMiB,
              static_cast<long long>(kMaxDecodeCpuMs));

  // ---- decodes side by side ----
  struct Crowd {
    const char* what;
    QByteArray bytes;
    double goal_s;
  };
  const std::vector<Crowd> crowds = {
      {"interlaced RGBA PNG of 4096 x 4096", test::png_of_zeros(4096, 4096, 8, 6, true), 10.0},
      {"GIF of 2896 x 2896 in 6 KB", test::gif_of_long_codes(2896, 2896, 2896ll * 2896), 4.0},
      {"16-bit RGBA PNG of 2896 x 2896", test::png_of_zeros(2896, 2896, 16, 6, false), 10.0},
      {"photo JPEG of 4000 x 3000", encoded(photo(4000, 3000), "JPG"), 3.0},
      {"lossless WebP of 1024 x 1024 naming 4,000 groups of codes", test::webp_of_groups(1024, 1024, 4000), 3.0},
  };
  for (const Crowd& c : crowds) {
    const SideBySide r = side_by_side(c.bytes);
    std::printf("24 icons of a %s (%d bytes): %d shown in %.0f ms, peak %.1f MB above the start, budget held %.1f MB at most, "
                "%.1f MB more kept afterwards\n",
                c.what, c.bytes.size(), r.shown, r.ms, r.peak_mb, r.counted_mb, r.kept_mb);
    if (r.shown != 24) g_goals.not_measured(std::string("24 icons of a ") + c.what + ": not all shown");
    g_goals.at_most(std::string("24 icons of a ") + c.what + ", peak memory", r.peak_mb,
                    kDecodeBudgetBytes / kMiB + 16, "MB", 0.0);
    g_goals.at_most_best_of(std::string("24 icons of a ") + c.what + ", until the last is shown",
                            [&] { return side_by_side(c.bytes).ms / 1000.0; }, c.goal_s, "s", 2);
  }

  // ---- the work that is refused ----
  struct Bomb {
    const char* what;
    QByteArray bytes;
  };
  const std::vector<Bomb> bombs = {
      {"GIF of 16 x 16 whose codes stand for 11 billion pixels (4 MB)", test::gif_of_long_codes(16, 16, 11'000'000'000ll)},
      {"JPEG of 4720 x 4720 coding one band 20,000 times", test::jpeg_scanning_again(4720, 4720, 20000)},
      {"PNG of 1 x 1 inflating to 4 GB of zeros (4 MB)", test::png_of_zeros(1, 1, 8, 6, false, 4ll << 30)},
      {"GIF of 1000 x 1000 whose 3 MB of codes stand for 8 billion pixels", test::gif_of_long_codes(1000, 1000, 8'000'000'000ll)},
      {"JPEG of 4720 x 4720 coding one band 300 times", test::jpeg_scanning_again(4720, 4720, 300)},
      {"lossless WebP of 1024 x 1024 naming 65,536 groups of codes", test::webp_of_groups(1024, 1024, 65536)},
  };
  for (const Bomb& b : bombs) {
    bool refused = true;
    const double ms = median_ms(5, [&] { refused = refused && _decode_picture_bytes(b.bytes, QSize(96, 96)).isNull(); });
    std::printf("%s (%d bytes): refused in %.2f ms\n", b.what, b.bytes.size(), ms);
    if (!refused) g_goals.not_measured(std::string(b.what) + ": decoded");
    g_goals.at_most(std::string(b.what) + ", refused in", ms, 50.0, "ms");
  }

  // ---- what the work checks add to an honest decode ----
  // A PNG whose stream could inflate past its rows is inflated once more to tell: its own goal.
  struct Honest {
    const char* what;
    QByteArray bytes;
    QByteArray format;
    QSize box;
    double goal;
  };
  const std::vector<Honest> honest = {
      {"RGBA PNG of 4096 x 4096 inflating a thousand-fold, as an icon", test::png_of_zeros(4096, 4096, 8, 6, false), "png",
       QSize(96, 96), 1.3},
      {"photo PNG of 2048 x 2048, whole", encoded(photo(2048, 2048), "PNG"), "png", QSize(), 1.8},
      {"progressive photo JPEG of 2800 x 2800, as a cover", encoded(photo(2800, 2800), "JPG", true), "jpeg", QSize(175, 175), 1.3},
      {"GIF of 2896 x 2896 in 6 KB, whole", test::gif_of_long_codes(2896, 2896, 2896ll * 2896), "gif", QSize(), 1.3},
  };
  for (const Honest& h : honest) {
    const double ours = median_ms(5, [&] { _decode_picture_bytes(h.bytes, h.box); });
    const double plain = median_ms(5, [&] {
      QByteArray copy = h.bytes;
      QBuffer buf(&copy);
      buf.open(QIODevice::ReadOnly);
      QImageReader reader(&buf, h.format);
      if (h.box.isValid()) reader.setScaledSize(h.box);
      QImage img;
      reader.read(&img);
    });
    std::printf("%s: %.1f ms through the decoder, %.1f ms read by Qt alone\n", h.what, ours, plain);
    g_goals.at_most(std::string(h.what) + ", the decoder against Qt alone", ours / plain, h.goal, "x");
  }

  // ---- the largest pictures the decoder takes, against the time a decode may run ----
  struct Largest {
    const char* what;
    QByteArray bytes;
  };
  const std::vector<Largest> largest = {
      {"noise RGBA PNG of 4096 x 4096", encoded(noise(4096, 4096, true), "PNG")},
      {"noise grey PNG of 5000 x 5000", encoded(noise(5000, 5000, false).convertToFormat(QImage::Format_Grayscale8), "PNG")},
      {"noise JPEG of 4000 x 4000", encoded(noise(4000, 4000, false), "JPG", false, 100)},
      {"progressive noise JPEG of 2900 x 2900", encoded(noise(2900, 2900, false), "JPG", true, 100)},
  };
  double slowest = 0;
  for (const Largest& l : largest) {
    std::vector<double> cpu;
    for (int i = 0; i < 3; ++i) {
      double ms = 0;
      std::thread t([&] {
        const double c = process_cpu_ms();
        const QImage img = _decode_picture_bytes(l.bytes);
        ms = img.isNull() ? NAN : process_cpu_ms() - c;
      });
      t.join();
      cpu.push_back(ms);
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("%s (%.1f MB): %.0f ms of processor time, whole\n", l.what, l.bytes.size() / kMiB, cpu[1]);
    slowest = std::max(slowest, cpu[1]);
  }
  // The limit stops a decode only far beyond what any picture it takes needs.
  g_goals.at_most("slowest of the largest pictures, against the time a decode may run", slowest / kMaxDecodeCpuMs, 0.25,
                  "of the limit");
  return g_goals.finish();
}
