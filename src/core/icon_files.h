#pragma once
// Icon files: the deck draws 32x32 PNGs, the desktop keeps icons in two folders (the user's
// folder in the configuration wins over the one beside the program). Shared by the icon
// manager, the icon library, the macro tiles and the plugin loader. GUI thread (the image
// helpers use QImage only, so a worker may call them too).
#include <QSet>
#include <QString>

#include <cstddef>
#include <utility>
#include <vector>

namespace ostrel {

inline constexpr int DEVICE_ICON_SIZE = 32;

// Writes `src_path` as a 32x32 PNG to `dst_path` (aspect kept, centred on transparency),
// replacing a file of that name. False when the source does not decode or the write fails.
// Creates no folder.
bool _resize_icon_for_device(const QString& src_path, const QString& dst_path);

// "<stem>.png" made of a-z, 0-9 and "_" (at most 30 stem characters), not in `existing`.
QString _safe_icon_filename(const QString& name, const QSet<QString>& existing);

// The local file of an icon name ("vol", "vol.png", "pack/vol"), or "" when neither icon
// folder holds it. Never a path outside the two folders.
QString _resolve_icon_path(const QString& name);

// The device's rule for names of files streamed to it (icons and widget files).
bool _is_valid_stream_filename(const QString& name);
// The same rule for a picture file, which must also end in ".png".
bool _is_valid_png_stream_filename(const QString& name);
// A ".png" stream name derived from a file's name: lower case, odd runs folded to "_",
// leading and trailing "_", "-" and "." dropped, at most 28 stem characters, `fallback_stem`
// when nothing is left.
QString _suggest_stream_filename(const QString& path, const QString& fallback_stem);
// A device refusal in words: the row whose answer equals `message`, else the first row whose
// answer `message` begins with, else `message` itself.
QString _stream_reason_text(const std::vector<std::pair<QString, QString>>& table, const QString& message);

// The deck's drive is a FAT volume: true when it can hold a file of this name unchanged (no
// control character nor any of " * / : < > ? \ |, no trailing dot or blank, not a reserved
// device name such as "con.png", at most 255 UTF-16 units).
bool _drive_can_hold_filename(const QString& name);
// The name an icon has on the deck's drive, and so in the deck's lines that name it: its own
// name whenever the drive can hold it and the lines can carry it (";" ends the icon field of a
// macro row); otherwise a name that works (each such character "_", a reserved name followed
// by "_"), with "~" and four hexadecimal digits of the lower-cased original added before the
// extension, so that two changed names never meet and one name always gives the same result.
QString _drive_icon_filename(const QString& name);

// Every local icon once: (full path, file name), user icons replacing resource icons of the
// same name in any letter case, sorted by lower-cased name. Each folder is read for its first
// kMaxLibraryIcons icons by name.
inline constexpr std::size_t kMaxLibraryIcons = 10000;
std::vector<std::pair<QString, QString>> _collect_all_icons();
// Why `count` new icons cannot be added to the icon folder `dir` (the user's words: the folder
// is full, and what to remove), or empty when they fit: one more than kMaxLibraryIcons would
// push an icon out of the library. A replaced file is no new icon.
QString _icon_folder_refusal(const QString& dir, std::size_t count);

}  // namespace ostrel
