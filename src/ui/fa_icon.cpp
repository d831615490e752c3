/*
 * Turns an icon name and a colour into a QIcon that draws a glyph from an embedded font. The first
 * request made once a GUI application exists loads the name table and both fonts into one shared
 * state, and the outcome decides whether later requests get icons at all. Each request then goes
 * through a least-recently-used cache, and only a miss looks up the code point and builds a new
 * engine. The shared state and the cache have no lock.
 */
#include "ui/fa_icon.h"

#include "core/capabilities.h"
#include "ui/fa_icon_engine.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHash>
#include <QTextStream>

#include <list>
#include <utility>

// The fonts live in a static library's resources, which the linker would otherwise drop.
static void ostrel_init_ui_fonts_resource() { Q_INIT_RESOURCE(ui_fonts); }

namespace ostrel {

namespace {

const char* kSolidPath = ":/ostrel/fonts/fa-solid-900.ttf";
const char* kBrandsPath = ":/ostrel/fonts/fa-brands-400.ttf";
const char* kTablePath = ":/ostrel/fonts/fa5-codepoints.txt";

struct FontState {
  bool attempted = false;
  bool ok = false;
  QString solid_family;
  QString brands_family;
  QHash<QString, uint> codes;
  bool table_loaded = false;
};

FontState& state() {
  static FontState s;
  return s;
}

void ensure_resources() {
  static bool done = [] {
    ostrel_init_ui_fonts_resource();
    return true;
  }();
  (void)done;
}

// Fills the name table without needing the fonts or an application. The flag is set before the
// file is opened, so a failed open is not tried again and the table stays empty.
void load_table() {
  FontState& s = state();
  if (s.table_loaded) return;
  s.table_loaded = true;
  ensure_resources();
  QFile f(QString::fromLatin1(kTablePath));
  if (!f.open(QIODevice::ReadOnly)) return;
  QTextStream in(&f);
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    // A line is a name, a space and a hexadecimal code: "fa5s.x f0a1" stores 61601 under "fa5s.x".
    // Lines with no space or a bad number are skipped.
    const int sp = line.indexOf(QLatin1Char(' '));
    if (sp <= 0) continue;
    bool ok = false;
    const uint code = line.mid(sp + 1).trimmed().toUInt(&ok, 16);
    if (ok) s.codes.insert(line.left(sp), code);
  }
}

// Least-recently-used cache of (name, colour) -> icon.
struct IconCache {
  using Entry = std::pair<QString, QIcon>;
  std::list<Entry> order;  // front = most recent
  QHash<QString, std::list<Entry>::iterator> index;

  bool get(const QString& key, QIcon* out) {
    auto it = index.find(key);
    if (it == index.end()) return false;
    // splice moves the node without copying it and keeps its iterator valid, so the index needs no
    // update.
    if (it.value() != order.begin()) order.splice(order.begin(), order, it.value());
    *out = it.value()->second;
    return true;
  }
  // The key must not be in the cache yet: a second node for it would take over the index entry,
  // and evicting the older node would then remove that entry. The 513th icon pushes out the one at
  // the back.
  void put(const QString& key, const QIcon& icon) {
    order.emplace_front(key, icon);
    index.insert(key, order.begin());
    while (int(order.size()) > FA_CACHE_SIZE) {
      index.remove(order.back().first);
      order.pop_back();
    }
  }
  void clear() {
    order.clear();
    index.clear();
  }
};

IconCache& cache() {
  static IconCache c;
  return c;
}

QIcon render_icon(const QString& name, const QString& color) {
  FontState& s = state();
  const bool solid = name.startsWith(QLatin1String("fa5s."));
  const bool brands = name.startsWith(QLatin1String("fa5b."));
  if (!solid && !brands) return QIcon();
  const uint code = s.codes.value(name, 0);
  // 0 doubles as "no such name", here and in _fa_codepoint.
  if (code == 0) return QIcon();
  const QString family = solid ? s.solid_family : s.brands_family;
  if (family.isEmpty()) return QIcon();
  QFont f(family);
  f.setStyleName(solid ? QStringLiteral("Solid") : QStringLiteral("Regular"));
  if (!QFontMetrics(f).inFontUcs4(code)) return QIcon();
  QColor c(color);
  if (!c.isValid()) c = QColor(Qt::white);
  // The QIcon takes ownership of the engine.
  return QIcon(new FaIconEngine(family, f.styleName(), code, c));
}

}  // namespace

bool _icon_font_resources_present() {
  ensure_resources();
  return QFile::exists(QString::fromLatin1(kSolidPath)) && QFile::exists(QString::fromLatin1(kBrandsPath)) &&
         QFile::exists(QString::fromLatin1(kTablePath));
}

bool _load_icon_fonts() {
  FontState& s = state();
  if (s.attempted) return s.ok;
  // Returns before the attempt is recorded, so a call made too early does not stop a later one
  // from loading the fonts.
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
  s.attempted = true;
  ensure_resources();
  load_table();
  const int solid_id = QFontDatabase::addApplicationFont(QString::fromLatin1(kSolidPath));
  const int brands_id = QFontDatabase::addApplicationFont(QString::fromLatin1(kBrandsPath));
  if (solid_id >= 0) s.solid_family = QFontDatabase::applicationFontFamilies(solid_id).value(0);
  if (brands_id >= 0) s.brands_family = QFontDatabase::applicationFontFamilies(brands_id).value(0);
  // Both fonts and a non-empty table are required: one missing font turns off the icons of the
  // other style too.
  s.ok = !s.solid_family.isEmpty() && !s.brands_family.isEmpty() && !s.codes.isEmpty();
  if (!s.ok) qWarning("[ICONS] icon font could not be loaded; icons stay empty");
  HAS_ICON_FONT = s.ok;
  return s.ok;
}

uint _fa_codepoint(const QString& name) {
  load_table();
  return state().codes.value(name, 0);
}

QIcon _fa(const QString& name, const QString& color) {
  // Before the GUI application exists nothing can be drawn; don't cache that.
  if (!state().attempted && !_load_icon_fonts()) return QIcon();
  if (!HAS_ICON_FONT) return QIcon();
  const QString col = color.isEmpty() ? QStringLiteral("#ffffff") : color;
  QString key;
  key.reserve(name.size() + col.size() + 1);
  key += name;
  // The line break keeps name and colour apart in the key. An empty colour has already become
  // "#ffffff", so both spellings share one entry.
  key += QLatin1Char('\n');
  key += col;
  QIcon icon;
  if (cache().get(key, &icon)) return icon;
  icon = render_icon(name, col);
  cache().put(key, icon);
  return icon;
}

void _fa_clear_cache() { cache().clear(); }
int _fa_cache_size() { return int(cache().order.size()); }

}  // namespace ostrel
