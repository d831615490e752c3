#pragma once
// Dark and light themes: the two colour tables, the application-wide style sheet and the
// switch between them. GUI thread only.
#include "ui/palette.h"

#include <QList>
#include <QMap>
#include <QString>
#include <functional>

class QWidget;

namespace ostrel {

// Keyed by the six switched names: BG, CARD, CARD2, WHITE, GRAY, SEP.
using ThemeTable = QMap<QString, QString>;

class ThemeManager {
 public:
  static const ThemeTable DARK;
  static const ThemeTable LIGHT;
  // DARK for exactly "dark", LIGHT for anything else.
  static const ThemeTable& palette(const QString& mode);
};

// The application-wide style sheet; empty until the first apply_theme.
extern QString STYLE;

// Builds the global style sheet from the current palette values.
QString _build_global_style();

// Rebinds the switched colours from the mode's table, rebuilds STYLE, applies it when the
// application object exists and stores the mode, unchanged, as `theme_mode`.
void apply_theme(const QString& mode);

// True when the current BG is a light colour (HSL lightness above 0.5).
bool _is_light_mode();

// Asks the Windows desktop window manager for a dark native title bar; no-op elsewhere.
void _enable_dark_titlebar(QWidget* widget);

// The attribute sequence of the dark title bar: immersive dark mode (20), and when that is
// refused (a non-zero result) the number older Windows 10 builds use (19). `set_attr` makes
// one window-manager call; errors it throws are swallowed. Returns the attributes tried.
QList<unsigned> _dark_titlebar_attempts(const std::function<long(unsigned)>& set_attr);

}  // namespace ostrel
