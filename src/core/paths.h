#pragma once
// Where the program keeps its files: the per-user configuration root with its config
// folder, and the read-only resource folder beside the program.
#include <QPixmap>
#include <QString>

namespace ostrel {

// The configuration root for this platform, from the environment as it is now.
QString _platform_config_root();

// Computed once (first use) and fixed for the life of the process.
QString CONFIG_ROOT();
QString CONFIG_DIR();       // <root>/config
QString MACROS_DIR();       // <root>/config/macros
QString PLUGINS_DIR();      // <root>/config/plugins
QString USER_ICONS_DIR();   // <root>/config/icons
QString ICON_CACHE_DIR();   // <root>/config/icon_cache
QString ART_CACHE_DIR();    // <root>/config/art_cache
QString PLUGIN_CACHE_DIR(); // <root>/config/plugin_cache
QString SCREENSHOTS_DIR();  // ~/Pictures/Ostrel Screenshots

// The resource folder: "resources" beside the executable when it exists, else the
// executable's own folder.
QString _BASE_DIR();
QString IMAGES_DIR();
QString ICONS_DIR();

// The one-time copy of an older configuration folder into an empty or missing config folder.
void _migrate_config();

QString _logo_path(const QString& mode = QStringLiteral("dark"));
QString _fav_path(const QString& mode = QStringLiteral("dark"));
// GUI thread only.
QPixmap _ostrel_hero_pix();

// Forget the computed paths so the next call reads the environment again (tests, which give
// every case its own HOME and XDG_CONFIG_HOME). `base_dir` overrides the resource folder.
void _reset_paths_for_tests(const QString& base_dir = QString());

}  // namespace ostrel
