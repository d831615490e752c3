// Reading an object of n keys, as the stores read theirs at start (keys like the slider store's,
// values short texts): the time per key and the probes per key (members or index slots looked
// at to find a key) stay flat as n grows from a thousand to a million. For comparison, the
// library's own ordered object, which scans its members for each new key (n / 2 probes a key),
// at sizes it reads within seconds.
#include "bench_goals.h"
#include "core/json.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string object_of(int n) {
  std::string text = "{";
  for (int i = 0; i < n; ++i) {
    if (i) text += ",\n  ";
    text += "\"plugin_sample_key_" + std::to_string(i) + "\": \"value " + std::to_string(i) + "\"";
  }
  return text + "}";
}

struct Figure {
  double ns_per_key = 0;
  double probes_per_key = 0;
};

Figure parse_figure(int n, int rounds) {
  const std::string text = object_of(n);
  std::vector<double> ns;
  double probes = 0;
  for (int r = 0; r < rounds; ++r) {
    ostrel::JsonParseReport report;
    bool ok = false;
    ostrel::JsonLimits limits;  // a million keys is past what a parse keeps by default
    limits.max_values = 2 * static_cast<size_t>(n) + 1;
    limits.max_bytes = size_t(1) << 40;
    const auto t = std::chrono::steady_clock::now();
    const ostrel::Json doc =
        ostrel::json_parse_limited(text.data(), text.data() + text.size(), limits, &ok, nullptr, &report);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t).count() / n);
    if (!ok || doc.size() != static_cast<size_t>(n)) {
      std::printf("the %d-key object did not read whole\n", n);
      return {NAN, NAN};
    }
    probes = double(report.key_probes) / n;
  }
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], probes};
}

double library_ms(int n) {
  const std::string text = object_of(n);
  const auto t = std::chrono::steady_clock::now();
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  return doc.size() == static_cast<size_t>(n) ? ms : NAN;
}

}  // namespace

int main() {
  ostrel::bench::Goals goals;
  struct Row {
    int n;
    int rounds;
  } rows[] = {{1000, 41}, {10000, 21}, {100000, 9}, {1000000, 3}};
  double per_key_10k = NAN;
  for (const Row& r : rows) {
    const Figure f = parse_figure(r.n, r.rounds);
    std::printf("object of %7d keys: %.0f ns a key (median of %d), %.2f probes a key\n", r.n, f.ns_per_key, r.rounds,
                f.probes_per_key);
    if (r.n == 10000) per_key_10k = f.ns_per_key;
    goals.at_most("probes a key, object of " + std::to_string(r.n) + " keys", f.probes_per_key, 2.0, "probes");
    if (r.n >= 100000 && std::isfinite(per_key_10k)) {
      // Linear: a key of a large object costs what a key of a small one does (cache misses
      // aside, hence the factor).
      goals.at_most("time a key, object of " + std::to_string(r.n) + " keys against 10,000 keys",
                    f.ns_per_key / per_key_10k, 2.5, "x");
    }
  }
  for (int n : {10000, 20000, 40000}) {
    const double ms = library_ms(n);
    std::printf("for comparison, the library's ordered object of %5d keys: %.0f ms (%.0f ns a key)\n", n, ms,
                ms * 1e6 / n);
  }
  goals.at_most_best_of(
      "reading a 100,000-key store-sized object",
      [] { return parse_figure(100000, 1).ns_per_key * 100000 / 1e6; }, 150, "ms");
  return goals.finish();
}
