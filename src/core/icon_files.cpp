/*
 * Turns pictures and arbitrary names into icon files that the desktop and the deck can both use.
 * One group of functions makes or checks names, each for its own destination: the local folders,
 * the stream to the device, or the deck's FAT drive. Another group works on the two icon folders,
 * finding one icon, gathering the whole library, or refusing additions that would overfill a
 * folder. No state is kept between calls, so results depend on the arguments and on what the disk
 * holds at that moment. Lookup and gathering must agree that the user's folder wins, although they
 * visit the folders in opposite order.
 */
#include "core/icon_files.h"

#include "core/folder_listing.h"
#include "core/paths.h"
#include "core/picture_decoder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>

#include <algorithm>
#include <map>

namespace ostrel {

bool _resize_icon_for_device(const QString& src_path, const QString& dst_path) {
  // Decoded no larger than the icon it becomes: a picture of any declared size costs the
  // memory of a 32 x 32 one (and one above the pixel limit is not decoded at all).
  const QImage src = _decode_picture_file(src_path, QSize(DEVICE_ICON_SIZE, DEVICE_ICON_SIZE));
  if (src.isNull()) return false;
  // Smaller pictures are enlarged too: the longer side always becomes 32, so 64x16 gives 32x8 and
  // 16x8 gives 32x16.
  const QImage scaled = src.scaled(DEVICE_ICON_SIZE, DEVICE_ICON_SIZE, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage out;
  if (scaled.width() == DEVICE_ICON_SIZE && scaled.height() == DEVICE_ICON_SIZE) {
    out = scaled;
  } else {
    out = QImage(DEVICE_ICON_SIZE, DEVICE_ICON_SIZE, QImage::Format_ARGB32);
    // A new QImage has uninitialised pixels, so without this fill the margins would show garbage.
    // For a 32x8 picture the margins are 12 rows above and 12 below.
    out.fill(Qt::transparent);
    // The painter ends with this block, so drawing is finished before the image is saved.
    QPainter p(&out);
    p.drawImage((DEVICE_ICON_SIZE - scaled.width()) / 2, (DEVICE_ICON_SIZE - scaled.height()) / 2, scaled);
  }
  return out.save(dst_path, "PNG");
}

// Works in passes: cut the extension, map to the allowed characters, fold and trim underscores,
// then number the result until it is free. "My Icon (2).PNG" becomes "my_icon__2_", then
// "my_icon_2_", then "my_icon_2.png".
QString _safe_icon_filename(const QString& name, const QSet<QString>& existing) {
  // Leading dots never start an extension: ".png" alone is a stem.
  int lead = 0;
  while (lead < name.size() && name[lead] == QLatin1Char('.')) ++lead;
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  // ".png" has one leading dot and its last dot at 0, so the whole name is the base and the result
  // is "png.png".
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
    // The stem gives way to the suffix, so the total stays within 30: "_1" leaves 28 characters of
    // the stem and "_10" leaves 27.
    candidate = stem.left(30 - suffix.size()) + suffix + QStringLiteral(".png");
  }
  return candidate;
}

QString _resolve_icon_path(const QString& name) {
  QString file = name;
  const int slash = file.indexOf(QLatin1Char('/'));
  // Only the part up to the first slash is dropped. "pack/vol" becomes "vol", while "a/b/c"
  // becomes "b/c" and is refused below for its remaining slash.
  if (slash >= 0) file = file.mid(slash + 1);
  // Whatever is left is one file name inside the icon folders, never a way out of them.
  if (file.isEmpty() || file.contains(QLatin1Char('/')) || file.contains(QLatin1Char('\\')) ||
      file.contains(QLatin1String("..")))
    return QString();
  if (!file.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) file += QLatin1String(".png");
  // The user's folder comes first, so its icon hides one of the same name in the other folder.
  for (const QString& dir : {USER_ICONS_DIR(), ICONS_DIR()}) {
    const QString path = QDir(dir).filePath(file);
    if (QFileInfo(path).isFile()) return path;
  }
  return QString();
}

bool _is_valid_stream_filename(const QString& name) {
  // The limits include the extension: 5 is one character plus ".png". This check also keeps
  // name[0] below from reading an empty string.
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

// Unlike _safe_icon_filename, this keeps "-" and "." inside the stem and does not look for names
// already taken. "My Photo (1).JPG" becomes "my_photo_1_" and, once trimmed, "my_photo_1.png".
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
  // The fallback is only cut to length, not cleaned, so the caller must pass a stem that already
  // follows the stream rule.
  if (stem.isEmpty()) stem = fallback_stem;
  // 28 characters plus ".png" make 32, the longest name _is_valid_stream_filename accepts.
  return stem.left(28) + QStringLiteral(".png");
}

QString _stream_reason_text(const std::vector<std::pair<QString, QString>>& table, const QString& message) {
  // Exact answers get a pass of their own, so a short row such as "ERR" cannot hide a later "ERR
  // full". In the prefix pass the table's order decides, so longer prefixes belong before shorter
  // ones.
  for (const auto& [answer, text] : table)
    if (answer == message) return text;
  for (const auto& [answer, text] : table)
    if (message.startsWith(answer)) return text;
  return message;
}

namespace {

bool fat_refuses(QChar ch) {
  const ushort u = ch.unicode();
  return u < 0x20 || QStringLiteral("\"*/:<>?\\|").contains(ch);
}

// Windows keeps these names for devices, whatever extension follows them.
bool reserved_device_stem(const QString& name) {
  // Only the text before the first dot counts, so "con.tar.png" is reserved as well. Of the
  // numbered names, "com1" to "com9" match, but "com0" and "com10" do not.
  const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
  static const QStringList fixed = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                    QStringLiteral("NUL")};
  if (fixed.contains(stem)) return true;
  return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
         stem[3] >= QLatin1Char('1') && stem[3] <= QLatin1Char('9');
}

constexpr int kFatNameMax = 255;

}  // namespace

bool _drive_can_hold_filename(const QString& name) {
  if (name.isEmpty() || name.size() > kFatNameMax) return false;
  for (const QChar ch : name)
    if (fat_refuses(ch)) return false;
  if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) return false;
  return !reserved_device_stem(name);
}

QString _drive_icon_filename(const QString& name) {
  if (_drive_can_hold_filename(name) && !name.contains(QLatin1Char(';'))) return name;
  QString whole = name;
  while (whole.endsWith(QLatin1Char('.')) || whole.endsWith(QLatin1Char(' '))) whole.chop(1);
  // An extension is short; a long tail after a dot is part of the name.
  const int dot = whole.lastIndexOf(QLatin1Char('.'));
  // The 16 units include the dot. The limit also ensures that the length cut below always has a
  // stem to shorten.
  const bool has_ext = dot > 0 && whole.size() - dot <= 16;
  QString stem = has_ext ? whole.left(dot) : whole;
  QString ext = has_ext ? whole.mid(dot) : QString();
  const auto refused = [](QChar ch) { return fat_refuses(ch) || ch == QLatin1Char(';'); };
  for (QChar& ch : stem)
    if (refused(ch)) ch = QLatin1Char('_');
  for (QChar& ch : ext)
    if (refused(ch)) ch = QLatin1Char('_');
  while (stem.endsWith(QLatin1Char('.')) || stem.endsWith(QLatin1Char(' '))) stem.chop(1);
  while (ext.endsWith(QLatin1Char('.')) || ext.endsWith(QLatin1Char(' '))) ext.chop(1);
  // Reached by names such as "..." or " .png", whose stem consists of nothing but dots and blanks.
  if (stem.isEmpty()) stem = QStringLiteral("icon");
  if (reserved_device_stem(stem + ext)) {
    const int first_dot = stem.indexOf(QLatin1Char('.'));
    // The underscore goes before the first dot because the reserved check reads no further:
    // "con.tar.png" gets the stem "con_.tar". Appending it at the end would leave "con" reserved.
    stem.insert(first_dot < 0 ? stem.size() : first_dot, QLatin1Char('_'));
  }
  // FAT compares names without regard to case: so does the mark.
  const QByteArray digest = QCryptographicHash::hash(name.toLower().toUtf8(), QCryptographicHash::Sha1).toHex();
  const QString mark = QLatin1Char('~') + QString::fromLatin1(digest.left(4));
  // With ".png" the mark and extension take 9 units, leaving 246 for the stem. The cut comes last
  // so that the inserted underscore is counted too.
  stem = stem.left(std::max(1, kFatNameMax - static_cast<int>(mark.size() + ext.size())));
  if (stem.size() > 1 && QChar(stem.back()).isHighSurrogate()) stem.chop(1);  // never half a character
  return stem + mark + ext;
}

QString _icon_folder_refusal(const QString& dir, std::size_t count) {
  if (count == 0) return QString();
  const FolderListing listing =
      _list_folder(dir, QDir::Files | QDir::Hidden | QDir::System, {QStringLiteral("*.png")}, kMaxLibraryIcons, "icons");
  // Names beyond the listing's limit are counted as well, so an overfull folder reports its real
  // number. With 9,999 held, one more fits and two are refused.
  const std::size_t held = static_cast<std::size_t>(listing.names.size()) + listing.left_out;
  if (held + count <= kMaxLibraryIcons) return QString();
  // The three-argument arg() substitutes in one pass, so a folder name containing "%2" is shown as
  // it is.
  return QStringLiteral("the icon folder %1 already holds %2 icons, and Ostrel Control reads %3 at most. Delete "
                        "icons or icon packs you no longer use, then try again")
      .arg(QDir::toNativeSeparators(dir), QLocale(QLocale::English).toString(static_cast<qulonglong>(held)),
           QLocale(QLocale::English).toString(static_cast<qulonglong>(kMaxLibraryIcons)));
}

std::vector<std::pair<QString, QString>> _collect_all_icons() {
  std::map<QString, std::pair<QString, QString>> by_name;  // lower-cased name -> pair
  // The user's folder is read last, so its entries overwrite those with the same lower-cased key.
  // Swapping the two would contradict _resolve_icon_path.
  for (const QString& dir : {ICONS_DIR(), USER_ICONS_DIR()}) {
    QDir d(dir);
    if (!d.exists()) continue;
    // A pack or a copy may fill a folder with any number of files: the library is read for
    // the first ones by name.
    const FolderListing listing =
        _list_folder(dir, QDir::Files | QDir::Hidden | QDir::System, {QStringLiteral("*.png")}, kMaxLibraryIcons, "icons");
    for (const QString& name : listing.names) {
      const QFileInfo fi(d.filePath(name));
      // On Unix, QDir::System also admits sockets, pipes and broken links; isFile() drops them.
      if (!fi.fileName().endsWith(QLatin1String(".png"), Qt::CaseInsensitive) || !fi.isFile()) continue;
      by_name[fi.fileName().toLower()] = {fi.absoluteFilePath(), fi.fileName()};
    }
  }
  // The map iterates in key order, which gives the sorting by lower-cased name without a separate
  // sort.
  std::vector<std::pair<QString, QString>> out;
  out.reserve(by_name.size());
  for (auto& kv : by_name) out.push_back(kv.second);
  return out;
}

}  // namespace ostrel
