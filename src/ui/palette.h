#pragma once
// The named colours and font families every painter and style sheet reads.
//
// The six theme colours (BG, CARD, CARD2, WHITE, GRAY, SEP) are rebound by apply_theme;
// everything else is fixed. Values are read when used: a style sheet built earlier keeps the
// colours of the moment it was built. GUI thread only.
//
// In the light theme WHITE and GRAY are both "#000000": WHITE names the foreground colour,
// not a hue.
//
// The names live in an inline namespace so that both `ostrel::BG` and `ostrel::Palette::BG`
// work; fonts are functions because they depend on the platform.
#include <QString>

namespace ostrel {
inline namespace Palette {

// Theme-switched (dark values until the first apply_theme).
extern QString BG;
extern QString CARD;
extern QString CARD2;
extern QString WHITE;
extern QString GRAY;
extern QString SEP;

// Fixed in both themes.
extern const QString ACCENT;
// Text and glyphs on an accent fill, in both themes: white reads only 3.3:1 on the accent,
// this dark ink 5.8:1.
extern const QString ON_ACCENT;
// An accent fill under the pointer and pressed: ON_ACCENT still reads 6.8:1 and 4.9:1 on them.
extern const QString ACCENT_HOVER;
extern const QString ACCENT_PRESSED;
extern const QString GREEN;
extern const QString ORANGE;
extern const QString RED;
extern const QString PURPLE;

// The flat "5A" look: never switched by the theme.
extern const QString S5_BG;
extern const QString S5_CARD;
extern const QString S5_CARD2;
extern const QString S5_SEP;
extern const QString S5_ORANGE;
extern const QString S5_WHITE;
extern const QString S5_GREY;
extern const QString S5_DIM;
extern const QString S5_WIRE;
extern const QString S5_RED;
extern const QString S5_GREEN;
extern const QString S5_KNOB;
extern const QString S5_TABTXT;  // ON_ACCENT: the panels' accent ink

// Font families.
QString FONT();     // interface font
QString MONO();     // monospace
QString S5_DISP();  // 5A display font
QString S5_MONO();  // 5A monospace

}  // namespace Palette
}  // namespace ostrel
