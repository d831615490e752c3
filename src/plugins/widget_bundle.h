#pragma once
// One widget of one plugin as it is uploaded to the deck: the bundle folder's .json, .png and
// .txt files in code-point order of name, then a tile picture drawn from the plugin's icon,
// each stored on the deck as "<widget id>/<file name>". The digest says whether the deck
// already holds this exact bundle; the version whether the deck's copy is older.
//
// Widget ids and file names end up inside device lines, so a bundle whose widget id breaks
// the manifest rule, or with a file name the deck's stream-name rule refuses, is not read.
#include "core/json_fwd.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace ostrel {

struct WidgetBundle {
  QString widget_id;
  // (device name, bytes), the tile last when it could be drawn.
  std::vector<std::pair<QString, QByteArray>> files;
  QString digest;   // lowercase hexadecimal SHA-256
  QString version;  // "" when none is declared
};

// The 26 x 26 PNG tile of an icon name ("fa5s.puzzle-piece" when empty) in a colour
// ("#F0A030" when empty); empty when it cannot be drawn. GUI thread.
QByteArray _widget_tile_png(const QString& icon, const QString& colour);

// Reads the bundle of `widget_id` from `folder`; `manifest_widgets` is the manifest's widgets
// array (or null). Nothing, with the reason in `error`, when it cannot be read.
std::optional<WidgetBundle> _read_widget_bundle(const QString& widget_id, const QString& folder,
                                                const Json& manifest_widgets, const QByteArray& tile,
                                                QString* error = nullptr);

}  // namespace ostrel
