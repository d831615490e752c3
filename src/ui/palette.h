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
// The accent and the green as text on the theme's grounds (BG, CARD, CARD2): the fixed hues
// themselves read under 4.5:1 on the light theme's greys (and the accent on the dark CARD2),
// so text takes these shades, moved just far enough to read on the hardest of those grounds.
extern QString ACCENT_TEXT;
extern QString GREEN_TEXT;

// Fixed in both themes.
extern const QString ACCENT;
// Text and glyphs on an accent fill, in both themes: white reads only 3.3:1 on the accent,
// this dark ink 5.8:1.
extern const QString ON_ACCENT;
// An accent fill under the pointer and pressed: ON_ACCENT still reads 6.8:1 and 4.9:1 on them.
extern const QString ACCENT_HOVER;
extern const QString ACCENT_PRESSED;
extern const QString GREEN;
// Text and glyphs on a green fill (and its hover shades), in both themes: white reads only
// 2:1 on the greens, this dark ink 6.5:1 or more.
extern const QString ON_GREEN;
extern const QString ORANGE;
extern const QString RED;
// The fill of a button that destroys or arms something, under white text: the red itself
// holds white at 3.4:1, these at 5.1:1 (idle), 4.8:1 (under the pointer), 6.4:1 (pressed).
extern const QString DANGER_FILL;
extern const QString DANGER_FILL_HOVER;
extern const QString DANGER_FILL_PRESSED;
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
// The lightest ground text on the flat look's panels can have (the dark glass at its lightest
// under a raised fill): what its coloured texts are made to read on.
extern const QString S5_PANEL_LIGHTEST;
extern const QString S5_WIRE;
extern const QString S5_RED;
// The failure red as words (and the signs beside them) on the flat look's panels: S5_RED moved
// to read on S5_PANEL_LIGHTEST (bare, it reads 3.1:1 there and 3.9:1 on the glass alone).
QString S5_RED_TEXT();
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
