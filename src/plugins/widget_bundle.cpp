/*
 * Turns a plugin's icon into a small PNG, and a widget's folder into the ordered list of files to
 * upload with a digest and a version. Reading is all or nothing: one refused name or one
 * unreadable file gives up the whole bundle. The loop that collects the files also feeds the
 * digest, so both describe the same bytes. The version is looked up last, and a missing one is no
 * failure.
 */
#include "plugins/widget_bundle.h"

#include "core/icon_files.h"
#include "core/json.h"
#include "plugins/plugin_manifest.h"
#include "ui/fa_icon.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QPixmap>

#include <algorithm>

namespace ostrel {

QByteArray _widget_tile_png(const QString& icon, const QString& colour) {
  const QIcon i = _fa(icon.isEmpty() ? QStringLiteral("fa5s.puzzle-piece") : icon,
                      colour.isEmpty() ? QStringLiteral("#F0A030") : colour);
  if (i.isNull()) return QByteArray();
  const QPixmap pm = i.pixmap(26, 26);
  if (pm.isNull()) return QByteArray();
  QByteArray png;
  QBuffer buf(&png);
  buf.open(QIODevice::WriteOnly);
  QImage img = pm.toImage();
  // The pixmap can differ from the size asked for, for example 52 x 52 pixels on a screen scaled
  // by two.
  if (img.size() != QSize(26, 26)) img = img.scaled(26, 26, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  if (!img.save(&buf, "PNG")) return QByteArray();
  return png;
}

std::optional<WidgetBundle> _read_widget_bundle(const QString& widget_id, const QString& folder,
                                                const Json& manifest_widgets, const QByteArray& tile,
                                                QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!_is_valid_widget_id(widget_id)) return fail(QStringLiteral("widget id is not a device widget id"));
  QDir dir(folder);
  if (!dir.exists()) return fail(QStringLiteral("no bundle folder"));
  QStringList names;
  for (const QFileInfo& fi : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
    const QString low = fi.fileName().toLower();
    if (low.endsWith(QLatin1String(".json")) || low.endsWith(QLatin1String(".png")) ||
        low.endsWith(QLatin1String(".txt")))
      names << fi.fileName();
  }
  // The digest depends on the order of the files, and a folder listing promises no such order, so
  // the sort keeps an unchanged folder at an unchanged digest.
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });

  WidgetBundle b;
  b.widget_id = widget_id;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  for (const QString& name : names) {
    if (!_is_valid_stream_filename(name)) return fail(QStringLiteral("file name the device refuses: ") + name);
    QFile f(dir.filePath(name));
    if (!f.open(QIODevice::ReadOnly)) return fail(name + QStringLiteral(": ") + f.errorString());
    const QByteArray bytes = f.readAll();
    // The name is hashed along with the content, so a renamed file counts as a change.
    hash.addData(name.toUtf8());
    hash.addData(bytes);
    b.files.emplace_back(widget_id + QLatin1Char('/') + name, bytes);
  }
  // The tile is part of the digest, so a plugin that only changes its icon or colour gets a new
  // one too.
  hash.addData(QByteArrayLiteral("_tile.png"));
  hash.addData(tile);
  if (!tile.isEmpty()) b.files.emplace_back(widget_id + QStringLiteral("/_tile.png"), tile);
  b.digest = QString::fromLatin1(hash.result().toHex());

  if (manifest_widgets.is_array()) {
    for (const Json& w : manifest_widgets) {
      if (w.is_object() && json_to_qstring(w.value("id", Json())) == widget_id) {
        const Json* v = json_member(w, "version");
        if (v && !v->is_null()) b.version = json_to_qstring(*v);
        // The first entry with this id decides, even when it declares no version.
        break;
      }
    }
  }
  // The manifest's version wins; widget.json is asked only when that gave none, and a file that is
  // missing or does not parse leaves the version empty.
  if (b.version.isEmpty()) {
    QFile spec(dir.filePath(QStringLiteral("widget.json")));
    if (spec.open(QIODevice::ReadOnly)) {
      bool ok = false;
      const Json j = json_parse(spec.readAll().toStdString(), &ok);
      if (ok && j.is_object()) {
        const Json* v = json_member(j, "version");
        if (v && !v->is_null()) b.version = json_to_qstring(*v);
      }
    }
  }
  return b;
}

}  // namespace ostrel
