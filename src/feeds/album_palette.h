#pragma once
// The two colours the deck's music screen takes from a cover (an accent for the progress bar
// and a background for the panel) and the cover itself sized for the deck. Pure functions of
// an image; any thread.
#include <QByteArray>
#include <QImage>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

// One colour of the quantised cover: 0-255 channels, HLS in 0..1, and its pixel count.
struct Swatch {
  int r = 0, g = 0, b = 0;
  double h = 0, l = 0, s = 0;
  int population = 0;
};

struct SwatchTarget {
  const char* name;
  double target_l, min_l, max_l;
  double target_s, min_s, max_s;
};

inline constexpr double _SWATCH_W_SAT = 0.24;
inline constexpr double _SWATCH_W_LUM = 0.52;
inline constexpr double _SWATCH_W_POP = 0.24;

// Vibrant, LightVibrant, DarkVibrant, Muted, LightMuted, DarkMuted.
const std::vector<SwatchTarget>& _SWATCH_TARGETS();
const SwatchTarget& swatch_target(const char* name);

// The standard HLS model, channels in 0..1.
void rgb_to_hls(double r, double g, double b, double& h, double& l, double& s);
void hls_to_rgb(double h, double l, double s, double& r, double& g, double& b);

// Median cut of an RGB image into at most `max_colors` entries with their pixel counts, in
// palette order.
std::vector<Swatch> _median_cut(const QImage& image, int max_colors = 16);

double _score_swatch(double sat, double lum, int population, int max_population, const SwatchTarget& target);
std::optional<Swatch> _pick_swatch(const std::vector<Swatch>& swatches, const SwatchTarget& target);

// (accent "#RRGGBB", background "RRGGBB"), upper case; mode "ACCENT" or anything else
// (BLEND). Falls back to the dominant colour when the palette cannot be made.
std::pair<QString, QString> _extract_spotify_palette(const QImage& image, const QString& mode);
// "#rrggbb" (lower case) of the most common saturated hue bucket, "#1DB954" without one.
QString _extract_dominant_color(const QImage& image);
// "rrggbb": the colour with saturation x 0.7 and lightness x 0.35.
QString _dim_color(const QString& color);

// The cover as the deck shows it: scaled to cover w x h keeping its aspect, the centre cut
// out, packed as Rgb565Image. Empty for a null image.
QByteArray _album_art_rgb565(const QImage& cover, int w, int h);
// A decoded cover scaled to fit within 175 x 175 (the art cache's form).
QImage _fit_cover(const QImage& image);

}  // namespace ostrel
