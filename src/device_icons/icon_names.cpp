/*
 * Turns the deck's text replies into usable values: an error line into a readable sentence, a list
 * reply into sorted names. Checking and suggesting names is passed on to the shared stream-name
 * helpers, so icons follow the same rule as streams.
 */
#include "device_icons/icon_names.h"

#include "core/icon_files.h"

#include <QList>
#include <QPair>

#include <algorithm>

namespace ostrel {

bool _validate_icon_name(const QString& name) { return _is_valid_png_stream_filename(name); }

QString _suggest_icon_name(const QString& path) { return _suggest_stream_filename(path, QStringLiteral("icon")); }

QString _friendly_error(const QString& line) {
  const int comma = line.indexOf(QLatin1Char(','));
  // Only the first comma cuts: "ERR,BUSY" gives "BUSY" and finds its text, while "ERR,BUSY,1"
  // gives "BUSY,1", matches nothing and comes back as the whole line.
  const QString reason = comma < 0 ? line : line.mid(comma + 1);
  static const QList<QPair<QString, QString>> table = {
      {QStringLiteral("BUSY"), QStringLiteral("The device is busy with another transfer. Try again in a moment.")},
      {QStringLiteral("MOUNT"), QStringLiteral("Could not access device storage.")},
      {QStringLiteral("BAD_NAME"), QStringLiteral("The device rejected the filename.")},
      {QStringLiteral("NOT_FOUND"), QStringLiteral("That icon no longer exists on the device.")},
      {QStringLiteral("EXISTS"), QStringLiteral("An icon with that name already exists on the device.")},
      {QStringLiteral("PARSE"), QStringLiteral("The device could not parse the command.")},
  };
  for (const auto& [key, text] : table)
    if (reason == key) return text;
  return line;
}

std::optional<QStringList> _parse_icon_list(const QString& reply) {
  if (!reply.startsWith(QLatin1String("ICON_LIST,"))) return std::nullopt;
  const QStringList fields = reply.mid(int(qstrlen("ICON_LIST,"))).split(QLatin1Char('|'));
  bool ok = false;
  // The leading number must parse but is not compared with the names that follow: "ICON_LIST,0"
  // gives an empty list, a bare "ICON_LIST," gives nullopt.
  fields.value(0).trimmed().toInt(&ok);
  if (!ok) return std::nullopt;
  QStringList names;
  for (int i = 1; i < fields.size(); ++i)
    if (!fields[i].isEmpty()) names << fields[i];
  std::sort(names.begin(), names.end(),
            [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
  return names;
}

}  // namespace ostrel
