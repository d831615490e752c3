#include "core/icon_files.h"

#include "core/paths.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

#include <map>

namespace ostrel {

bool _resize_icon_for_device(const QString& src_path, const QString& dst_path) {
  QImageReader reader(src_path);
  QImage src = reader.read();
  if (src.isNull()) return false;
  const QImage scaled = src.scaled(DEVICE_ICON_SIZE, DEVICE_ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage out;
  if (scaled.width() == DEVICE_ICON_SIZE && scaled.height() == DEVICE_ICON_SIZE) {
    out = scaled;
  } else {
    out = QImage(DEVICE_ICON_SIZE, DEVICE_ICON_SIZE, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawImage((DEVICE_ICON_SIZE - scaled.width()) / 2, (DEVICE_ICON_SIZE - scaled.height()) / 2, scaled);
  }
  return out.save(dst_path, "PNG");
}

QString _safe_icon_filename(const QString& name, const QSet<QString>& existing) {
  // Leading dots never start an extension: ".png" alone is a stem.
  int lead = 0;
  while (lead < name.size() && name[lead] == QLatin1Char('.')) ++lead;
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString base = dot > lead ? name.left(dot) : name;

  QString mapped;
  for (const QChar ch : base.toLower()) {
    const ushort u = ch.unicode();
    const bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_';
    mapped += keep ? ch : QLatin1Char('_');
  }
  QString stem;
  for (const QChar ch : mapped) {
    if (ch == QLatin1Char('_') && stem.endsWith(QLatin1Char('_'))) continue;
    stem += ch;
  }
  while (stem.startsWith(QLatin1Char('_'))) stem.remove(0, 1);
  while (stem.endsWith(QLatin1Char('_'))) stem.chop(1);
  if (stem.isEmpty()) stem = QStringLiteral("icon");
  stem = stem.left(30);

  QString candidate = stem + QStringLiteral(".png");
  for (int i = 1; existing.contains(candidate); ++i) {
    const QString suffix = QStringLiteral("_%1").arg(i);
    candidate = stem.left(30 - suffix.size()) + suffix + QStringLiteral(".png");
  }
  return candidate;
}

QString _resolve_icon_path(const QString& name) {
  QString file = name;
  const int slash = file.indexOf(QLatin1Char('/'));
  if (slash >= 0) file = file.mid(slash + 1);
  // Whatever is left is one file name inside the icon folders, never a way out of them.
  if (file.isEmpty() || file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\')) ||
      file.contains(QLatin1String("..")))
    return QString();
  if (!file.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) file += QLatin1String(".png");
  for (const QString& dir : {USER_ICONS_DIR(), ICONS_DIR()}) {
    const QString path = QDir(dir).filePath(file);
    if (QFileInfo(path).isFile()) return path;
  }
  return QString();
}

bool _is_valid_stream_filename(const QString& name) {
  if (name.size() < 5 || name.size() > 32) return false;
  if (!name.endsWith(QLatin1String(".png")) && !name.endsWith(QLatin1String(".json")) &&
      !name.endsWith(QLatin1String(".txt")))
    return false;
  if (name[0] == QLatin1Char('.') || name[0] == QLatin1Char('-')) return false;
  for (const QChar ch : name) {
    const ushort u = ch.unicode();
    const bool ok = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '.' || u == '-';
    if (!ok) return false;
  }
  return true;
}

bool _is_valid_png_stream_filename(const QString& name) {
  return _is_valid_stream_filename(name) && name.endsWith(QLatin1String(".png"));
}

QString _suggest_stream_filename(const QString& path, const QString& fallback_stem) {
  QString stem = QFileInfo(path).fileName();
  const int dot = stem.lastIndexOf(QLatin1Char('.'));
  if (dot > 0) stem = stem.left(dot);
  stem = stem.toLower();
  static const QRegularExpression odd(QStringLiteral("[^a-z0-9_.\\-]+"));
  stem.replace(odd, QStringLiteral("_"));
  int b = 0, e = stem.size();
  auto trim_char = [](QChar c) { return c == QLatin1Char('_') || c == QLatin1Char('-') || c == QLatin1Char('.'); };
  while (b < e && trim_char(stem[b])) ++b;
  while (e > b && trim_char(stem[e - 1])) --e;
  stem = stem.mid(b, e - b);
  if (stem.isEmpty()) stem = fallback_stem;
  return stem.left(28) + QStringLiteral(".png");
}

QString _stream_reason_text(const std::vector<std::pair<QString, QString>>& table, const QString& message) {
  for (const auto& [answer, text] : table)
    if (answer == message) return text;
  for (const auto& [answer, text] : table)
    if (message.startsWith(answer)) return text;
  return message;
}

std::vector<std::pair<QString, QString>> _collect_all_icons() {
  std::map<QString, std::pair<QString, QString>> by_name;  // lower-cased name -> pair
  for (const QString& dir : {ICONS_DIR(), USER_ICONS_DIR()}) {
    QDir d(dir);
    if (!d.exists()) continue;
    const QFileInfoList entries = d.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo& fi : entries) {
      if (!fi.fileName().endsWith(QLatin1String(".png"), Qt::CaseInsensitive) || !fi.isFile()) continue;
      by_name[fi.fileName().toLower()] = {fi.absoluteFilePath(), fi.fileName()};
    }
  }
  std::vector<std::pair<QString, QString>> out;
  out.reserve(by_name.size());
  for (auto& kv : by_name) out.push_back(kv.second);
  return out;
}

}  // namespace ostrel
