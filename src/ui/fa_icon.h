#pragma once
// Icons by name from the embedded Font Awesome 5 Free font: "fa5s.<name>" for the solid
// style, "fa5b.<name>" for brands. GUI thread only.
#include <QIcon>
#include <QString>

namespace ostrel {

// A cached icon of the glyph tinted to `color` ("#ffffff" when empty). Unknown names, a glyph
// the font lacks, or no icon font at all give an empty icon (cached like any other result).
// The returned icons are shared: never modify them.
QIcon _fa(const QString& name, const QString& color = QString());

// Code point of a "fa5s.x" / "fa5b.x" name, 0 when the table has no such name.
uint _fa_codepoint(const QString& name);

// True when the embedded font files and name table are present (usable before the
// application object exists).
bool _icon_font_resources_present();

// Loads the two icon fonts into the application's font database once; sets HAS_ICON_FONT to
// the outcome. Needs a QGuiApplication; returns the outcome (false without one).
bool _load_icon_fonts();

// Drops every cached icon (tests).
void _fa_clear_cache();
// Number of icons held by the cache (tests).
int _fa_cache_size();
inline constexpr int FA_CACHE_SIZE = 512;

}  // namespace ostrel
