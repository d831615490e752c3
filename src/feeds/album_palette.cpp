/*
 * Derives a pair of theme colours from a cover image and prepares the cover itself at display
 * size. For the colours the image is shrunk, reduced to at most 16 averaged swatches, and these
 * are scored against named targets to choose an accent; depending on the mode, the pair comes from
 * that accent or from the swatch that best combines area and saturation. Coarse sampling of hue
 * buckets serves when there is no usable image. The HLS helpers work on values from 0 to 1, while
 * the QColor parts use Qt's integer ranges.
 */
#include "feeds/album_palette.h"

#include "feeds/rgb565_image.h"

#include <QColor>
#include <QHash>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace ostrel {

namespace {

// Wraps into 0..1 for negative values too: -0.25 becomes 0.75, where fmod would keep the sign.
double py_mod1(double x) { return x - std::floor(x); }

// One channel as a function of hue: it climbs from m1 to m2 over the first sixth, stays at m2
// until one half, falls back by two thirds and rests at m1.
double hls_v(double m1, double m2, double hue) {
  hue = py_mod1(hue);
  if (hue < 1.0 / 6.0) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < 2.0 / 3.0) return m1 + (m2 - m1) * (2.0 / 3.0 - hue) * 6.0;
  return m1;
}

// "#RRGGBB" of an HLS colour: each channel times 255, the fraction dropped.
QString hls_hex(double h, double l, double s) {
  double r, g, b;
  hls_to_rgb(h, l, s, r, g, b);
  // 0.5 becomes 127, printed as 7F. The clamp catches rounding just outside 0..1, which would
  // break the two-digit fields.
  auto c = [](double v) { return std::clamp(static_cast<int>(v * 255.0), 0, 255); };
  return QStringLiteral("#%1%2%3")
      .arg(c(r), 2, 16, QLatin1Char('0'))
      .arg(c(g), 2, 16, QLatin1Char('0'))
      .arg(c(b), 2, 16, QLatin1Char('0'))
      .toUpper();
}

Swatch make_swatch(int r, int g, int b, int population) {
  Swatch s;
  s.r = r;
  s.g = g;
  s.b = b;
  s.population = population;
  rgb_to_hls(r / 255.0, g / 255.0, b / 255.0, s.h, s.l, s.s);
  return s;
}

// A colour of the image and how many pixels have it.
struct Entry {
  std::array<int, 3> c;
  int count;
};

// A half-open range of the shared colour list. The boxes never overlap and together cover the
// list, and pixels is the sum of the counts in the range; each cut has to keep all of this true.
struct Box {
  int begin = 0, end = 0;  // into the colour list
  int pixels = 0;
  int colors() const { return end - begin; }
};

// On equal spreads the earlier channel wins, in the order red, green, blue.
int widest_channel(const std::vector<Entry>& e, const Box& box) {
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (int i = box.begin; i < box.end; ++i)
    for (int c = 0; c < 3; ++c) {
      lo[c] = std::min(lo[c], e[i].c[c]);
      hi[c] = std::max(hi[c], e[i].c[c]);
    }
  int best = 0;
  for (int c = 1; c < 3; ++c)
    if (hi[c] - lo[c] > hi[best] - lo[best]) best = c;
  return best;
}

}  // namespace

const std::vector<SwatchTarget>& _SWATCH_TARGETS() {
  static const std::vector<SwatchTarget> t = {
      {"Vibrant", 0.5, 0.3, 0.7, 1.0, 0.35, 1.0},     {"LightVibrant", 0.74, 0.55, 1.0, 1.0, 0.35, 1.0},
      {"DarkVibrant", 0.26, 0.0, 0.45, 1.0, 0.35, 1.0}, {"Muted", 0.5, 0.3, 0.7, 0.3, 0.0, 0.4},
      {"LightMuted", 0.74, 0.55, 1.0, 0.3, 0.0, 0.4},   {"DarkMuted", 0.26, 0.0, 0.45, 0.3, 0.0, 0.4},
  };
  return t;
}

// An unknown name gets the first target, "Vibrant", rather than an error.
const SwatchTarget& swatch_target(const char* name) {
  for (const SwatchTarget& t : _SWATCH_TARGETS())
    if (std::strcmp(t.name, name) == 0) return t;
  return _SWATCH_TARGETS().front();
}

// Example: (1, 0.5, 0) has l = 0.5 and s = 1; red is largest, so h = (1 - 0.5) / 6 = 0.083.
void rgb_to_hls(double r, double g, double b, double& h, double& l, double& s) {
  const double maxc = std::max({r, g, b});
  const double minc = std::min({r, g, b});
  const double sumc = maxc + minc;
  const double rangec = maxc - minc;
  l = sumc / 2.0;
  // Grays leave early because the divisions below would be by zero. Their hue is reported as 0,
  // which is also red's, so callers must look at the saturation before trusting the hue.
  if (minc == maxc) {
    h = 0.0;
    s = 0.0;
    return;
  }
  s = l <= 0.5 ? rangec / sumc : rangec / (2.0 - maxc - minc);
  const double rc = (maxc - r) / rangec;
  const double gc = (maxc - g) / rangec;
  const double bc = (maxc - b) / rangec;
  // The largest channel chooses the section of the hue circle, counted in sixths. Next to red the
  // value can be negative: (1, 0, 0.5) gives -0.5, wrapped to 0.917.
  if (r == maxc) h = bc - gc;
  else if (g == maxc) h = 2.0 + rc - bc;
  else h = 4.0 + gc - rc;
  h = py_mod1(h / 6.0);
}

void hls_to_rgb(double h, double l, double s, double& r, double& g, double& b) {
  if (s == 0.0) {
    r = g = b = l;
    return;
  }
  // m2 is the largest channel value and m1 the smallest. For h = 0.083, l = 0.5, s = 1 they are 1
  // and 0, and the three shifted hues give back (1, 0.5, 0).
  const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - (l * s);
  const double m1 = 2.0 * l - m2;
  r = hls_v(m1, m2, h + 1.0 / 3.0);
  g = hls_v(m1, m2, h);
  b = hls_v(m1, m2, h - 1.0 / 3.0);
}

// Returns fewer than max_colors swatches when the image has fewer distinct colours, and none for a
// null image or a limit below 1.
std::vector<Swatch> _median_cut(const QImage& image, int max_colors) {
  std::vector<Swatch> out;
  if (image.isNull() || max_colors < 1) return out;
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  QHash<int, int> histogram;
  for (int y = 0; y < rgb.height(); ++y) {
    // Fetched row by row because QImage may pad its lines.
    const uchar* line = rgb.constScanLine(y);
    for (int x = 0; x < rgb.width(); ++x) histogram[(line[x * 3] << 16) | (line[x * 3 + 1] << 8) | line[x * 3 + 2]] += 1;
  }
  if (histogram.isEmpty()) return out;
  std::vector<Entry> colors;
  colors.reserve(static_cast<size_t>(histogram.size()));
  for (auto it = histogram.constBegin(); it != histogram.constEnd(); ++it)
    colors.push_back({{(it.key() >> 16) & 0xFF, (it.key() >> 8) & 0xFF, it.key() & 0xFF}, it.value()});
  // A fixed start order, whatever the hash's.
  std::sort(colors.begin(), colors.end(), [](const Entry& a, const Entry& b) { return a.c < b.c; });
  int total = 0;
  for (const Entry& e : colors) total += e.count;
  std::vector<Box> boxes{{0, static_cast<int>(colors.size()), total}};
  while (static_cast<int>(boxes.size()) < max_colors) {
    // The most populous box of more than one colour is cut where half its pixels lie on
    // either side along its widest channel; its upper part joins the palette's end.
    int pick = -1;
    for (int i = 0; i < static_cast<int>(boxes.size()); ++i)
      if (boxes[i].colors() > 1 && (pick < 0 || boxes[i].pixels > boxes[pick].pixels)) pick = i;
    // Every box is down to a single colour, so nothing is left to cut.
    if (pick < 0) break;
    Box& box = boxes[pick];
    const int channel = widest_channel(colors, box);
    // Sorts within this box's range, so the other boxes stay valid. The stable sort keeps ties in
    // their earlier order and the result repeatable.
    std::stable_sort(colors.begin() + box.begin, colors.begin() + box.end,
                     [channel](const Entry& a, const Entry& b) { return a.c[channel] < b.c[channel]; });
    int acc = 0, cut = box.begin + 1;
    // Stops one short of the end so both parts get at least one colour. Counts 10, 1, 1 cut after
    // the first colour; 1, 1, 10 cut after the second.
    for (int i = box.begin; i < box.end - 1; ++i) {
      acc += colors[i].count;
      cut = i + 1;
      if (acc * 2 >= box.pixels) break;
    }
    int lower_pixels = 0;
    for (int i = box.begin; i < cut; ++i) lower_pixels += colors[i].count;
    // Built before the box shrinks, as it needs the old end and pixel count. The push comes last
    // because it may move the vector and leave the reference dangling.
    const Box upper{cut, box.end, box.pixels - lower_pixels};
    box.end = cut;
    box.pixels = lower_pixels;
    boxes.push_back(upper);
  }
  for (const Box& box : boxes) {
    if (box.pixels == 0) continue;
    long long sum[3] = {0, 0, 0};
    for (int i = box.begin; i < box.end; ++i)
      for (int c = 0; c < 3; ++c) sum[c] += static_cast<long long>(colors[i].c[c]) * colors[i].count;
    const long long n = box.pixels;
    // Averages weighted by pixel count; adding n / 2 rounds to nearest, so a sum of 5 over 2
    // pixels gives 3.
    out.push_back(make_swatch(static_cast<int>((sum[0] + n / 2) / n), static_cast<int>((sum[1] + n / 2) / n),
                              static_cast<int>((sum[2] + n / 2) / n), box.pixels));
  }
  return out;
}

// Outside the target's ranges the score is -1; the limits themselves are inside. Population counts
// relative to the largest swatch, so image size has no effect.
double _score_swatch(double sat, double lum, int population, int max_population, const SwatchTarget& t) {
  if (lum < t.min_l || lum > t.max_l || sat < t.min_s || sat > t.max_s) return -1.0;
  const double pop = max_population > 0 ? static_cast<double>(population) / max_population : 0.0;
  return _SWATCH_W_SAT * (1.0 - std::fabs(sat - t.target_s)) + _SWATCH_W_LUM * (1.0 - std::fabs(lum - t.target_l)) +
         _SWATCH_W_POP * pop;
}

std::optional<Swatch> _pick_swatch(const std::vector<Swatch>& swatches, const SwatchTarget& target) {
  int max_pop = 0;
  for (const Swatch& s : swatches) max_pop = std::max(max_pop, s.population);
  std::optional<Swatch> best;
  // Starting at 0 with a strict comparison shuts out the -1 scores and lets the earlier swatch win
  // a tie. With no swatch in range the result is empty.
  double best_score = 0.0;
  for (const Swatch& s : swatches) {
    const double score = _score_swatch(s.s, s.l, s.population, max_pop, target);
    if (score > best_score) {
      best_score = score;
      best = s;
    }
  }
  return best;
}

QString _extract_dominant_color(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
  QHash<int, int> counts;
  std::vector<int> order;  // buckets as first met
  // Every 20th pixel both ways: a 640 x 640 cover gives 32 x 32 = 1024 samples.
  for (int y = 0; y < rgb.height(); y += 20) {
    for (int x = 0; x < rgb.width(); x += 20) {
      int h, s, v;
      QColor(rgb.pixel(x, y)).getHsv(&h, &s, &v);
      if (s < 30 || v < 40 || v > 240) continue;
      // Packs three bucket numbers into decimal digits: h 147, s 200, v 130 give 14, 8 and 5, so
      // 140805. Saturation and value buckets stay at 10 or below and fit their two digits.
      const int key = (std::max(h, 0) / 10) * 10000 + (s / 25) * 100 + v / 25;
      if (!counts.contains(key)) order.push_back(key);
      counts[key] += 1;
    }
  }
  if (order.empty()) return QStringLiteral("#1DB954");
  int best = order.front();
  // Goes through the buckets as first met, so a tie doesn't depend on hash order.
  for (int key : order)
    if (counts[key] > counts[best]) best = key;
  const int hb = best / 10000, sb = (best / 100) % 100, vb = best % 100;
  // Rebuilds the middle of the bucket: 140805 becomes hue 145, saturation 212, value 137.
  // Saturation bucket 10 would give 262, hence the limit.
  return QColor::fromHsv(hb * 10 + 5, std::min(sb * 25 + 12, 255), std::min(vb * 25 + 12, 255)).name();
}

// Takes the colour with or without "#" and returns it without.
QString _dim_color(const QString& color) {
  QColor c(color.startsWith(QLatin1Char('#')) ? color : QStringLiteral("#") + color);
  int h, s, l;
  c.getHsl(&h, &s, &l);
  return QColor::fromHsl(h, static_cast<int>(s * 0.7), static_cast<int>(l * 0.35)).name().mid(1);
}

// The first colour of the pair carries a "#", the second doesn't.
std::pair<QString, QString> _extract_spotify_palette(const QImage& image, const QString& mode) {
  auto fallback = [&image] {
    const QString accent = _extract_dominant_color(image);
    return std::make_pair(accent, _dim_color(accent));
  };
  if (image.isNull() || image.width() < 1 || image.height() < 1) return fallback();
  QImage small = image.convertToFormat(QImage::Format_RGB888);
  // Caps the work at 4096 pixels; smaller images are not enlarged.
  if (small.width() > 64 || small.height() > 64)
    small = small.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  const std::vector<Swatch> swatches = _median_cut(small, 16);
  if (swatches.empty()) return {QStringLiteral("#1DB954"), QStringLiteral("0A4A24")};

  std::optional<Swatch> accent;
  // The order is a ranking: the first target with any matching swatch decides, even if a later one
  // would score higher.
  for (const char* name : {"Vibrant", "DarkVibrant", "Muted", "DarkMuted", "LightVibrant", "LightMuted"}) {
    accent = _pick_swatch(swatches, swatch_target(name));
    if (accent) break;
  }
  if (!accent) {
    accent = swatches.front();
    for (const Swatch& s : swatches)
      if (s.population > accent->population) accent = s;
  }

  if (mode == QLatin1String("ACCENT")) {
    const double h = accent->h, l = accent->l, s = accent->s;
    const bool gray = s < 0.02;
    double bar_l = l, bar_s = s;
    // Very light or dark accents move to a middle lightness and get a minimum saturation: l 0.85,
    // s 0.2 becomes 0.55 and 0.35. Grays stay at 0, since their hue of 0 would turn them red.
    if (l > 0.75) {
      bar_l = 0.55;
      bar_s = gray ? 0.0 : std::max(s, 0.35);
    } else if (l < 0.22) {
      bar_l = 0.45;
      bar_s = gray ? 0.0 : std::max(s, 0.4);
    }
    return {hls_hex(h, bar_l, bar_s), hls_hex(h, 0.18, gray ? 0.0 : bar_s * 0.7).mid(1)};
  }

  std::optional<Swatch> flow;
  double flow_score = -1.0;
  for (const Swatch& s : swatches) {
    if (s.l < 0.08 || s.l > 0.92) continue;
    // Area times saturation, with a base so gray areas still count: 1000 gray pixels score 350,
    // while 400 pixels at saturation 0.8 score 460 and win.
    const double score = s.population * (0.35 + (s.s < 0.12 ? 0.0 : s.s));
    if (!flow || score > flow_score) {
      flow = s;
      flow_score = score;
    }
  }
  // Every swatch was nearly black or white, so the accent, set by now, steps in.
  if (!flow) flow = accent;
  const bool gray = flow->s < 0.02;
  const double bg_l = std::clamp(flow->l, 0.13, 0.3);
  const double bg_s = gray ? 0.0 : std::min(flow->s, 0.7);
  // The first colour is 0.1 darker than the second but not below 0.08: lightness 0.3 pairs with
  // 0.2, and 0.13 with 0.08.
  return {hls_hex(flow->h, std::max(0.08, bg_l - 0.1), bg_s), hls_hex(flow->h, bg_l, bg_s).mid(1)};
}

// Fits the whole image into the square without cropping, enlarging small ones: 350 x 200 becomes
// 175 x 100.
QImage _fit_cover(const QImage& image) {
  if (image.isNull()) return image;
  return image.scaled(175, 175, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QByteArray _album_art_rgb565(const QImage& cover, int w, int h) {
  if (cover.isNull() || w < 1 || h < 1) return QByteArray();
  // Fills the area and trims the overhang evenly: 400 x 200 for a 100 x 100 target scales to 200 x
  // 100 and is cut from x = 50.
  const QImage scaled = cover.scaled(w, h, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QImage cut = scaled.copy((scaled.width() - w) / 2, (scaled.height() - h) / 2, w, h)
                         .convertToFormat(QImage::Format_RGB888);
  return _pack_rgb565(cut);
}

}  // namespace ostrel
