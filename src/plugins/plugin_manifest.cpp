/*
 * Reads and checks a package's plugin.json, and lays the accepted manifest over a loaded plugin's
 * attributes. The manifest can come from a folder on disk or from a snapshot in memory; both ways
 * end in the same checker, which stops at the first problem and returns its reason. The rest keeps
 * the list of disabled plugins in the settings, finds the folder that belongs to a plugin id, and
 * tells whether a path really lies inside a folder. The key computed for disabling is the name the
 * start-up scan compares against that list.
 */
#include "plugins/plugin_manifest.h"

#include "core/app_info.h"
#include "core/json.h"
#include "core/json_truth.h"
#include "core/paths.h"
#include "core/version_compare.h"
#include "plugins/canonical_json.h"
#include "plugins/package_digest.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <system_error>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

const char* const kDisabledKey = "plugins_disabled_files";

// True for a missing member, a value that is not a string and a string of white space alike, so
// "name": 5 is reported as a missing field.
bool is_blank_text(const Json* v) {
  return !v || !v->is_string() || QString::fromStdString(v->get<std::string>()).trimmed().isEmpty();
}


QString literal_of(const Json* v) { return v ? _py_literal(*v) : QStringLiteral("None"); }

}  // namespace

// The pattern allows dots, so "." and ".." would match it. They are refused separately because an
// id is joined to the plugins folder as a folder name, where they would mean that folder itself or
// its parent.
bool _is_valid_plugin_id(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_.\\-]+$"));
  return id != QLatin1String(".") && id != QLatin1String("..") && re.match(id).hasMatch();
}

// "clock-2" passes; "Clock" (a capital) and "c" (too short) do not. An empty text fails as well,
// which check_manifest relies on for widgets that are not objects.
bool _is_valid_widget_id(const QString& id) {
  static const QRegularExpression re(QStringLiteral("^[a-z0-9_\\-]{2,24}$"));
  return re.match(id).hasMatch();
}

namespace {

// What validation needs of the package besides the manifest's bytes.
struct PackageFiles {
  // Paths are relative to the package's top folder and use "/". The two callbacks let one checker
  // serve both the disk and a snapshot.
  std::function<bool(const QString& rel)> is_file;
  // An empty optional means the file could not be read.
  std::function<std::optional<QByteArray>(const QString& rel)> read;
};

// Gives either the manifest with an empty reason, or no manifest and the reason. Callers should
// test the first part.
std::pair<std::optional<Json>, QString> check_manifest(const QByteArray& bytes, const PackageFiles& files) {
  auto fail = [](const QString& reason) { return std::make_pair(std::optional<Json>(), reason); };
  if (bytes.startsWith("\xEF\xBB\xBF")) return fail(QStringLiteral("plugin.json unreadable: Unexpected UTF-8 BOM"));
  bool parsed = false;
  std::string why;
  Json m = json_parse_range(bytes.constData(), bytes.constData() + bytes.size(), &parsed, &why);
  if (!parsed) return fail(QStringLiteral("plugin.json unreadable: ") + QString::fromStdString(why));
  if (!m.is_object()) return fail(QStringLiteral("plugin.json is not an object"));

  const Json* version_field = json_member(m, "manifest");
  // The number is compared as a double, so both 1 and 1.0 are accepted, while the string "1" is
  // not.
  const bool manifest_one = version_field && version_field->is_number() && version_field->get<double>() == 1.0;
  if (!manifest_one) return fail(QStringLiteral("unsupported manifest version: ") + literal_of(version_field));

  for (const char* field : {"id", "name", "version", "entry"}) {
    if (is_blank_text(json_member(m, field)))
      return fail(QStringLiteral("missing required field: ") + QString::fromLatin1(field));
  }
  const QString id = json_string(m, "id");
  if (!_is_valid_plugin_id(id)) return fail(QStringLiteral("invalid plugin id: ") + _py_literal(id));

  const QString version = json_string(m, "version");
  if (!_is_release_version(version)) return fail(QStringLiteral("invalid semver version: ") + _py_literal(version));

  const QString entry = json_string(m, "entry");
  // The entry must be a plain file name at the top of the package, which is what lets the loader
  // look it up in a snapshot by file name alone. "main.py" passes; "src/main.py" and "a..py" do
  // not.
  if (entry.contains(QLatin1Char('/')) || entry.contains(QLatin1Char('\\')) || entry.contains(QLatin1String("..")) ||
      !entry.endsWith(QLatin1String(".py")))
    return fail(QStringLiteral("invalid entry filename: ") + _py_literal(entry));
  if (!files.is_file(entry)) return fail(QStringLiteral("entry file not found: ") + entry);

  // An absent or falsy value sets no requirement.
  if (const Json* mav = json_member(m, "min_app_version"); mav && json_truthy(*mav)) {
    const QString need = json_to_qstring(*mav);
    if (_version_newer(need, QString::fromLatin1(APP_VERSION)))
      return fail(QStringLiteral("requires app %1+ (this is %2)").arg(need, QString::fromLatin1(APP_VERSION)));
  }

  const Json* widgets = json_member(m, "widgets");
  // A null value counts as no widgets at all, while any other value that is not a list refuses the
  // whole manifest.
  if (widgets && !widgets->is_null()) {
    if (!widgets->is_array()) return fail(QStringLiteral("widgets must be a list"));
    for (const Json& w : *widgets) {
      // An element that is not an object gets an empty id and fails the check below. That check
      // must come before the path is built, since the id becomes a folder name in it.
      const QString wid = w.is_object() ? json_string(w, "id") : QString();
      if (!_is_valid_widget_id(wid)) return fail(QStringLiteral("invalid widget id: ") + _py_literal(wid));
      const QString rel = QStringLiteral("widgets/%1/widget.json").arg(wid);
      if (!files.is_file(rel)) return fail(QStringLiteral("declared widget bundle missing: ") + rel);
      const QString declared = json_text(w, "version");
      // From here on nothing refuses the package: a widget.json that cannot be read or parsed is
      // passed over, and differing versions only cause a warning.
      if (declared.isEmpty()) continue;
      const std::optional<QByteArray> spec = files.read(rel);
      if (!spec) continue;
      bool ok = false;
      const Json parsed = json_parse(spec->toStdString(), &ok);
      if (!ok) continue;
      const QString file_version = json_text(parsed, "version");
      if (!file_version.isEmpty() && file_version != declared) {
        qWarning().noquote() << QStringLiteral("Plugin '%1': manifest widget %2 v%3 != widget.json v%4 (manifest wins)")
                                    .arg(id, wid, declared, file_version);
      }
    }
  }
  return {std::move(m), QString()};
}

}  // namespace

// Looks at the folder as it is at this moment. The callbacks refer to the local dir, so they must
// not outlive this call.
std::pair<std::optional<Json>, QString> _read_plugin_manifest(const QString& package_dir) {
  const QDir dir(package_dir);
  QFile f(dir.filePath(QStringLiteral("plugin.json")));
  if (!f.open(QIODevice::ReadOnly))
    return {std::nullopt, QStringLiteral("plugin.json unreadable: ") + f.errorString()};
  const QByteArray bytes = f.readAll();
  f.close();
  PackageFiles files;
  files.is_file = [&dir](const QString& rel) { return QFileInfo(dir.filePath(rel)).isFile(); };
  files.read = [&dir](const QString& rel) -> std::optional<QByteArray> {
    QFile spec(dir.filePath(rel));
    if (!spec.open(QIODevice::ReadOnly)) return std::nullopt;
    return spec.readAll();
  };
  return check_manifest(bytes, files);
}

// Works from the snapshot's bytes alone, without going to the disk. If the snapshot carries a
// refusal, that becomes the reason before any content is looked at.
std::pair<std::optional<Json>, QString> _read_plugin_manifest(const PackageSnapshot& snapshot) {
  if (snapshot.refusal) return {std::nullopt, *snapshot.refusal};
  const QByteArray* bytes = snapshot.bytes(QStringLiteral("plugin.json"));
  if (!bytes) return {std::nullopt, QStringLiteral("plugin.json unreadable")};
  PackageFiles files;
  files.is_file = [&snapshot](const QString& rel) { return snapshot.has_file(rel); };
  files.read = [&snapshot](const QString& rel) -> std::optional<QByteArray> {
    const QByteArray* b = snapshot.bytes(rel);
    return b ? std::optional<QByteArray>(*b) : std::nullopt;
  };
  return check_manifest(*bytes, files);
}

// Only string members are laid over the instance; where one is missing or of another type, the
// value from the plugin's class stays.
void _apply_manifest_to_instance(PluginAttributes& instance, const Json& manifest, const QString& package_dir) {
  static const std::pair<const char*, const char*> kPairs[] = {
      {"id", "plugin_id"},          {"name", "plugin_name"},
      {"version", "plugin_version"}, {"author", "plugin_author"},
      {"description", "plugin_description"}, {"icon", "plugin_icon"},
      {"icon_color", "plugin_icon_color"},   {"icons_dir", "plugin_icons_dir"},
  };
  const QString manifest_id = json_text(manifest, "id");
  for (const auto& [field, attr] : kPairs) {
    const Json* v = json_member(manifest, field);
    if (!v || !v->is_string()) continue;
    // Only a differing id or version is worth a warning; the other attributes are replaced
    // silently. A class that left the attribute empty does not disagree.
    if (std::strcmp(field, "id") == 0 || std::strcmp(field, "version") == 0) {
      const Json old = instance.attr(attr);
      if (json_truthy(old) && old != *v) {
        qWarning().noquote() << QStringLiteral("Plugin '%1': .py %2=%3 disagrees with plugin.json %4 (manifest wins)")
                                    .arg(manifest_id, QString::fromLatin1(attr), _py_literal(old), _py_literal(*v));
      }
    }
    instance.set_attr(attr, *v);
  }
  instance.set_attr("_manifest", manifest);
  const Json* widgets = json_member(manifest, "widgets");
  // Readers of this attribute get a list in every case, empty if the manifest has none; the screen
  // attribute below is null when the manifest gives no usable value.
  instance.set_attr("_manifest_widgets", widgets && widgets->is_array() ? *widgets : Json::array());
  const Json* screen = json_member(manifest, "screen");
  instance.set_attr("_manifest_screen", screen && json_truthy(*screen) ? *screen : Json());
  // Read back by _plugin_disable_key, which takes the folder's name as the plugin's key.
  instance.set_attr("_pkg_dir", to_std(package_dir));
}

// Missing settings, text that does not parse and a value that is not an array all give an empty
// set, meaning nothing is disabled. Elements that are not strings are dropped: ["a", 3] gives just
// "a".
QSet<QString> _plugins_disabled_files(const QSettings* settings) {
  QSet<QString> out;
  if (!settings) return out;
  const QVariant raw = settings->value(QString::fromLatin1(kDisabledKey), QStringLiteral("[]"));
  Json parsed;
  bool ok = false;
  if (raw.type() == QVariant::StringList || raw.type() == QVariant::List) {
    // Some settings back-ends hand the array back as a list: taken as it is.
    for (const QVariant& v : raw.toList())
      if (v.type() == QVariant::String) out.insert(v.toString());
    return out;
  }
  parsed = json_parse(raw.toString().toStdString(), &ok);
  if (!ok || !parsed.is_array()) return out;
  for (const Json& e : parsed)
    if (e.is_string()) out.insert(QString::fromStdString(e.get<std::string>()));
  return out;
}

void _set_plugins_disabled_files(QSettings& settings, const QSet<QString>& names) {
  // A QSet has no fixed order, so sorting makes the same set produce the same stored text each
  // time.
  QStringList sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  Json arr = Json::array();
  for (const QString& n : sorted) arr.push_back(to_std(n));
  // The form Python's json.dumps writes: ", " between elements.
  std::string text = "[";
  for (size_t i = 0; i < arr.size(); ++i) {
    if (i) text += ", ";
    // Dumping each element by itself quotes and escapes the name; the names b and a end up as
    // ["a", "b"].
    text += arr[i].dump();
  }
  text += "]";
  settings.setValue(QString::fromLatin1(kDisabledKey), QString::fromStdString(text));
}

QString _plugin_disable_key(const QString& pkg_dir, const QString& ostrel_source, const QString& plugin_id) {
  // Cleaning removes a trailing slash, without which "plugins/acme/" would give an empty file name
  // and not "acme".
  if (!pkg_dir.isEmpty()) return QFileInfo(QDir::cleanPath(pkg_dir)).fileName();
  if (!ostrel_source.isEmpty()) {
    const QFileInfo src(ostrel_source);
    const QDir folder = src.absoluteDir();
    // Without a package folder the source path decides: a file beside a plugin.json, or one called
    // __init__.py, goes by its folder's name, and a single-file plugin by its file name, such as
    // "clock.py". The plugin id is the last resort.
    if (QFileInfo(folder.filePath(QStringLiteral("plugin.json"))).isFile()) return folder.dirName();
    if (src.fileName() == QLatin1String("__init__.py")) return folder.dirName();
    return src.fileName();
  }
  return plugin_id;
}

QString _plugin_disable_key(const PluginAttributes& plugin, const QString& plugin_id) {
  return _plugin_disable_key(json_string_value(plugin.attr("_pkg_dir")), json_string_value(plugin.attr("_ostrel_source")),
                             plugin_id);
}

QString _BUNDLED_PLUGINS_DIR() { return QDir(_BASE_DIR()).filePath(QStringLiteral("Plugin Examples")); }

QString _plugin_pkg_dir(const QString& plugin_id) {
  // The id is checked first because it is about to become part of a path.
  if (!_is_valid_plugin_id(plugin_id)) return QString();
  // In the user's plugins folder the folder name itself must equal the id. The bundled folders may
  // have other names, so there each manifest is opened and its id compared, and the first match in
  // name order wins.
  const QString own = QDir(PLUGINS_DIR()).filePath(plugin_id);
  if (QFileInfo(QDir(own).filePath(QStringLiteral("plugin.json"))).isFile()) return own;
  QDir bundled(_BUNDLED_PLUGINS_DIR());
  const QStringList names = bundled.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
  for (const QString& name : names) {
    QFile f(bundled.filePath(name + QStringLiteral("/plugin.json")));
    if (!f.open(QIODevice::ReadOnly)) continue;
    bool ok = false;
    const Json m = json_parse(f.readAll().toStdString(), &ok);
    if (ok && json_string(m, "id") == plugin_id) return bundled.filePath(name);
  }
  return QString();
}

bool _is_strictly_inside(const QString& path, const QString& root) {
  if (path.isEmpty() || root.isEmpty()) return false;
  auto resolved = [](const QString& p, bool* ok) {
    std::error_code ec;
    fs::path abs = fs::absolute(_fs_path(p), ec);
    // Resolves symbolic links in the part of the path that exists and accepts a tail that does
    // not, so a link inside the folder that points elsewhere is judged by its target.
    if (!ec) abs = fs::weakly_canonical(abs, ec);
    *ok = !ec;
    std::string s = abs.lexically_normal().generic_string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  bool ok_root = false, ok_path = false;
  const std::string r = resolved(root, &ok_root), p = resolved(path, &ok_path);
  // A path that cannot be resolved counts as outside.
  if (!ok_root || !ok_path) return false;
  // The slash at the end keeps a sibling with a longer name out: "/p/acme-old" does not start with
  // "/p/acme/". The root "/" already ends in one and gets no second.
  const std::string prefix = r == "/" ? r : r + "/";
  // The path must be longer than the prefix, so the folder itself is not inside itself: "/p/acme"
  // has 7 characters against 8 in "/p/acme/", while "/p/acme/icons" passes.
  return p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0;
}

bool _is_inside_plugins_dir(const QString& path) { return _is_strictly_inside(path, PLUGINS_DIR()); }

}  // namespace ostrel
