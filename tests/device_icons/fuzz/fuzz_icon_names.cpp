// libFuzzer target: the deck's icon list reply and the file-name rules that turn outside
// names (a device listing, a dropped file, a pack manifest, a plugin id) into file names.
// Beyond "no crash": a listed name is never empty nor carries the list's separator, a name the
// deck's rule accepts cannot leave its folder, every name the program suggests or makes passes
// the rule it is made for, a name on the deck's drive is one it can hold, and a name never
// resolves to a file outside the icon folders.
#include "core/icon_files.h"
#include "core/paths.h"
#include "device/device_text.h"
#include "device_icons/edit_icons_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_packs.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace ostrel;
using ostrel::fuzz::require;

namespace {

bool inside(const QString& path, const QString& dir) {
  const QString root = QDir::cleanPath(dir) + QLatin1Char('/');
  return QDir::cleanPath(path).startsWith(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
  const QString line = _frame_device_line(bytes);
  const QString text = QString::fromUtf8(bytes);

  // The device's listing, as the reader hands it over (with and without its own prefix).
  for (const QString& reply : {line, QStringLiteral("ICON_LIST,") + line}) {
    const std::optional<QStringList> names = _parse_icon_list(reply);
    if (!names) continue;
    for (int i = 0; i < names->size(); ++i) {
      const QString& n = names->at(i);
      require(!n.isEmpty() && !n.contains(QLatin1Char('|')), "a listed icon name that is empty or holds a separator");
      if (i > 0) require(names->at(i - 1).compare(n, Qt::CaseInsensitive) <= 0, "the icon list out of order");
      if (_is_valid_stream_filename(n)) {
        require(!n.contains(QLatin1Char('/')) && !n.contains(QLatin1Char('\\')) && n != QLatin1String("..") &&
                    !n.startsWith(QLatin1Char('.')),
                "the deck's name rule let a path through");
      }
      (void)_friendly_error(n);
    }
  }

  // Names the program makes out of outside text.
  const QString suggested = _suggest_stream_filename(text, QStringLiteral("icon"));
  require(_is_valid_png_stream_filename(suggested), "a suggested stream name that breaks the deck's rule");
  require(_validate_icon_name(_suggest_icon_name(text)), "a suggested icon name that breaks the icon rule");
  static const QRegularExpression safe(QStringLiteral("^[a-z0-9_]{1,30}\\.png$"));
  const QString made = _safe_icon_filename(text, {QStringLiteral("icon.png"), _safe_icon_filename(text, {})});
  require(safe.match(made).hasMatch(), "a safe icon file name that is not one");
  static const QRegularExpression prefix(QStringLiteral("^([a-z0-9]+_)?$"));
  require(prefix.match(PluginIconPrefix(text)).hasMatch(), "a plugin icon prefix that is not one");

  // The name an icon gets on the deck's drive (and in the deck's lines): one the drive can
  // hold, with no ";" to end a macro row's icon field, the icon's own when it already was one,
  // and the same every time.
  const QString on_drive = _drive_icon_filename(text);
  if (!text.isEmpty()) {
    require(_drive_can_hold_filename(on_drive) && !on_drive.contains(QLatin1Char(';')),
            "a drive name the deck's drive cannot hold");
    require(on_drive == _drive_icon_filename(text), "a drive name that changes");
    if (_drive_can_hold_filename(text) && !text.contains(QLatin1Char(';')))
      require(on_drive == text, "a name the drive can hold was changed");
  }

  // A name (from a macro, a profile, a plugin) never reaches a file outside the icon folders.
  const QString resolved = _resolve_icon_path(text);
  require(resolved.isEmpty() || inside(resolved, USER_ICONS_DIR()) || inside(resolved, ICONS_DIR()),
          "an icon name resolved outside the icon folders");

  // The pack manifest from the web.
  try {
    (void)_parse_icon_packs(bytes);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
