// One _sl_set on a 200-key store: the whole document is written atomically each time.
// A store's first read at start when others wrote it past its budget: the members that fill
// the parse's values, then 20,000 more that each begin to fit and are left out, read, kept
// aside and written back; for the macro store and the slider store, as a start loads them.
#include "bench_goals.h"
#include "core/file_config.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The members that fill the budget of values, ten values each (a list of nine): 99,999 of them,
// within the count of keys read. Then `over` more, each placed and left out at its last item.
constexpr std::size_t kFill = (ostrel::kJsonMaxValues - 1) / 10;
QByteArray over_budget_store(std::size_t over) {
  const std::size_t fill = kFill;
  QByteArray text = "{";
  text.reserve(static_cast<int>((fill + over) * 48));
  for (std::size_t i = 0; i < fill + over; ++i) {
    if (i) text += ",";
    text += "\n  \"plugin_sample_key_" + QByteArray::number(qulonglong(i)) + "\": [1, 2, 3, 4, 5, 6, 7, 8, 9]";
  }
  return text + "\n}";
}

// Milliseconds for one load of `text` as the store `file` (a fresh folder each time: the load
// keeps the file aside and writes it back shorter).
double load_ms(const QByteArray& text, const char* file, bool (*own)(std::string_view)) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/" + file;
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size()) return NAN;
  f.close();
  ostrel::_FileConfig cfg(path, own);
  const auto t = std::chrono::steady_clock::now();
  cfg.load();
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  // Read to the budget, then made to leave the room the program's own keys are sure of.
  const std::size_t kept = cfg.keys().size();
  return kept >= kFill * 8 / 10 && kept <= kFill ? ms : NAN;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ostrel::bench::Goals goals;
  {
    QTemporaryDir dir;
    ostrel::_FileConfig cfg(dir.path() + "/slider_config.json", ostrel::_is_slider_store_own_key);
    ostrel::Json seed = ostrel::Json::object();
    for (int i = 0; i < 200; ++i) seed["ch_label_" + std::to_string(i)] = "Label " + std::to_string(i);
    cfg.set_many(seed);

    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
      const auto t = std::chrono::steady_clock::now();
      cfg.set("ch_label_7", "Value " + std::to_string(i));
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("_sl_set on a 200-key store: median %.0f us, p95 %.0f us\n", us[us.size() / 2],
                us[us.size() * 95 / 100]);
    goals.at_most("_sl_set on a 200-key store, median", us[us.size() / 2], 1000, "us");
  }
  const QByteArray text = over_budget_store(20000);
  struct Store {
    const char* file;
    bool (*own)(std::string_view);
  } stores[] = {{"macro_config.json", ostrel::_is_macro_store_own_key},
                {"slider_config.json", ostrel::_is_slider_store_own_key}};
  for (const Store& s : stores) {
    goals.at_most_best_of(
        std::string("first load of ") + s.file + " with 20,000 members left out past its budget",
        [&] {
          const double ms = load_ms(text, s.file, s.own);
          std::printf("%s, %d MB, 20,000 members past the budget: loaded in %.0f ms\n", s.file,
                      int(text.size() >> 20), ms);
          return ms;
        },
        1500, "ms");
  }
  return goals.finish();
}
