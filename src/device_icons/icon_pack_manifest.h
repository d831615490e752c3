#pragma once
// The icon pack manifest the maker publishes, as the program reads it: no network, no window.
#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <cstddef>

namespace ostrel {

struct IconPack {
  QString id;
  QString name;
  QString description;
  long long icon_count = 0;
  long long size_bytes = 0;
  QString version;
  QString download_url;
  QString plugin_id;
  bool has_name = false;
};
using IconPacks = QVector<IconPack>;

// The file-name prefix of a plugin's icons: its id up to the first "_", followed by "_";
// only [a-z0-9] characters are kept, and nothing is left when none remain.
QString PluginIconPrefix(const QString& plugin_id);
// The manifest's packs: an array of objects, the first kMaxIconPacks; anything else is no packs.
inline constexpr size_t kMaxIconPacks = 500;
IconPacks _parse_icon_packs(const QByteArray& body);

}  // namespace ostrel

Q_DECLARE_METATYPE(ostrel::IconPack)
Q_DECLARE_METATYPE(ostrel::IconPacks)
