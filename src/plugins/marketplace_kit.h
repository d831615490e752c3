#pragma once
// What the Discover page's pieces (the page, its carousel, tiles and install flow) share: the
// properties that mark a card or tile, catalog-entry reading, fonts and labels, the card and
// tile frame, and the download overlay laid over a card or tile while its install runs.
#include "plugins/marketplace_catalog.h"

#include <QFont>
#include <QSet>
#include <QString>

class QFrame;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QVBoxLayout;
class QWidget;

namespace ostrel {
namespace discover {

inline constexpr const char* kKind = "mb_kind";  // "card" or "tile"
inline constexpr const char* kId = "mb_id";
inline constexpr const char* kBasePos = "mb_base_pos";
// On a card or tile while its download overlay covers it, and on each of its words hidden then.
inline constexpr const char* kCovered = "mb_covered";

// Text of a member when it counts as true, else the fallback.
QString truthy_text(const Json& e, const char* key, const QString& def = QString());
bool truthy(const Json& e, const char* key);

QFont disp_font(double points, int weight = QFont::Normal);
QFont mono_font(double points, bool bold);
QString release_badge_qss();
QLabel* label(const QString& text, const QFont& font, const QString& color, QWidget* parent = nullptr);
// Publisher, then a green check.
QHBoxLayout* publisher_row(const CatalogEntry& entry, const QString& color, int check_px);
// A card or tile: its kind and entry id for the page's event filter, a faint ground that
// brightens under the pointer, and a bare vertical layout.
QVBoxLayout* discover_frame(QFrame* f, const QString& object_name, const QString& kind, const QString& id, int radius);
// The names in the plugins folder now.
QSet<QString> plugins_folder_names();

// The download overlay over a card or tile: "Downloading…" above a thin bar.
QFrame* make_overlay(QFrame* owner, const QString& bg, int radius, int margin, int spacing, double text_points);
QFrame* overlay_of(QWidget* frame);
QProgressBar* bar_of(QWidget* frame);
// Shows the overlay over its owner, fully opaque, bar at `value`.
void show_overlay(QWidget* frame, int value);
// The owner's own words (name, publisher, badges) step back while the overlay covers them,
// which darkens them past reading; they come back when it goes. Its shape stays.
void cover_words(QWidget* frame, bool covered);

}  // namespace discover
}  // namespace ostrel
