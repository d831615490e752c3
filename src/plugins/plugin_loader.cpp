/*
 * Scans the plugins folder and turns package folders into registered plugin objects; a separate
 * path puts a package's ready-made macros on a free macro page. For each folder the scan takes a
 * snapshot, checks the manifest from it, settles who owns the id and declares the permissions, and
 * after that runs the entry file. The instances that come back get the manifest laid over them and
 * go to the registry. That order matters, since the entry's top-level code already runs during
 * loading. A package that fails is logged and passed over, and the scan goes on with the next.
 */
#include <Python.h>

#include "plugins/plugin_loader.h"

#include "core/file_config.h"
#include "core/icon_files.h"
#include "core/icon_ref.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "macros/macro_config_manager.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_manifest.h"
#include "plugins/trust_gate.h"
#include "ui/palette.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace ostrel {

using py::Gil;
using py::Ref;

namespace {

// Filled by load_plugins and read through _ignored_legacy_plugins. Being a function-local static,
// it is built on first use and keeps its content between scans until the next one clears it.
QStringList& legacy_list() {
  static QStringList l;
  return l;
}

// QString's own comparison goes by UTF-16 units, which puts a character above U+FFFF (stored as
// surrogates from D800 up) before one such as U+FF5E. Comparing the UCS-4 form gives true code
// point order.
QStringList sorted_by_code_point(QStringList names) {
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
  return names;
}

// The SDK names every plugin module starts with; palette values as they are now.
Ref module_names() {
  Ref names = Ref::steal(PyDict_New());
  if (!names) py::throw_pending();
  for (const char* n : {"OstrelPlugin", "_fa", "_EDITOR_COMBO_STYLE", "_style_combo_view"}) {
    Ref v = py::host_attr(n);
    // The dictionary takes its own reference, so v can let go of its one at the end of each turn.
    // A name the host does not supply is left out of the dictionary, not treated as an error.
    if (v && PyDict_SetItemString(names.get(), n, v.get()) != 0) py::throw_pending();
  }
  const std::pair<const char*, QString> palette[] = {
      {"ACCENT", ACCENT}, {"GREEN", GREEN}, {"ORANGE", ORANGE}, {"PURPLE", PURPLE}, {"WHITE", WHITE}, {"GRAY", GRAY},
      {"SEP", SEP},       {"CARD", CARD},   {"CARD2", CARD2},   {"RED", RED},       {"FONT", FONT()},
  };
  for (const auto& [n, v] : palette) {
    Ref s = py::to_py(v);
    if (PyDict_SetItemString(names.get(), n, s.get()) != 0) py::throw_pending();
  }
  return names;
}

// "main.py" gives "ostrel_plugin_main", and "a.b.py" gives "ostrel_plugin_a.b" because the cut is
// at the last dot. With the dot in first place the whole file name is kept. Two packages with the
// same entry name get the same module name, which is harmless to the import table because
// run_entry does not enter modules there.
QString module_name_for(const QString& entry_file) {
  const QString file = QFileInfo(entry_file).fileName();
  const int dot = file.lastIndexOf(QLatin1Char('.'));
  return QStringLiteral("ostrel_plugin_") + (dot > 0 ? file.left(dot) : file);
}

}  // namespace

QStringList _ignored_legacy_plugins() { return legacy_list(); }

// "acme_clock" gives "acme", and an id without an underscore is its own prefix.
QString _plugin_icon_prefix(const QString& plugin_id) { return plugin_id.section(QLatin1Char('_'), 0, 0); }

QString _plugin_id_conflict(const QString& plugin_id, const QString& package_dir) {
  const QString owner = _claim_plugin_id(plugin_id, package_dir);
  // The owner is compared with the cleaned absolute form of the folder, so a trailing slash or a
  // "./" in package_dir does not make a package look like a stranger to its own id.
  if (owner != QDir::cleanPath(QFileInfo(package_dir).absoluteFilePath()))
    return QStringLiteral("plugin id '%1' belongs to package '%2'").arg(plugin_id, QFileInfo(owner).fileName());
  // The registry is asked under the key "plugin:" plus the id, so this catches a second load of an
  // id even when the package does own it.
  if (PluginRegistry::instance().get_macro_plugin(QStringLiteral("plugin:") + plugin_id))
    return QStringLiteral("plugin id '%1' is already loaded").arg(plugin_id);
  return QString();
}

namespace {

// The entry's bytes: those the trust gate read, else (a module loaded from elsewhere) the file's.
QByteArray entry_source(const QString& path, const PackageSnapshot* snapshot) {
  if (snapshot) {
    // The lookup uses the bare file name because the manifest check allows only an entry at the
    // top of the package. A miss throws and does not fall back to the disk, which would run bytes
    // the gate had not read.
    const QByteArray* kept = snapshot->bytes(QFileInfo(path).fileName());
    if (!kept) throw py::PythonError(QStringLiteral("%1: not among the files the trust gate read").arg(path).toStdString());
    return *kept;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) throw py::PythonError(QStringLiteral("%1: %2").arg(path, f.errorString()).toStdString());
  return f.readAll();
}

// Compiles the entry and runs it in a fresh module. Done here, not by Python code that a
// plugin loaded earlier could have replaced: the code objects made here are the ones the
// guard counts as the package's.
Ref run_entry(const QString& path, const QByteArray& source, const QString& module_name, PyObject* names) {
  // The compile call below takes a C string and would stop at the first null byte, silently
  // dropping the rest of the source.
  if (source.contains('\0')) throw py::PythonError("source code string cannot contain null bytes");
  Ref file = py::to_py(path);
  PyCompilerFlags flags;
  flags.cf_flags = 0;  // nothing inherited from the host's own code
  flags.cf_feature_version = PY_MINOR_VERSION;
  // The file path given here is what tracebacks show; -1 takes the interpreter's own optimisation
  // level.
  Ref code = Ref::steal(Py_CompileStringObject(source.constData(), file.get(), Py_file_input, &flags, -1));
  if (!code) py::throw_pending();
  // This has to come before PyEval_EvalCode, so that the guard already knows the code as the
  // package's when its first top-level statement runs.
  plugin_guard()._own_package_code(code.get(), path);
  Ref module = Ref::steal(PyModule_New(module_name.toUtf8().constData()));
  if (!module) py::throw_pending();
  // A borrowed reference: the dictionary lives as long as the module does, so it must not be
  // released here.
  PyObject* globals = PyModule_GetDict(module.get());
  // A namespace of built-ins of its own: what the module writes into it changes no other code.
  Ref builtins = Ref::steal(PyDict_Copy(PyEval_GetBuiltins()));
  // "__builtins__" has to be in place before the code is evaluated, because Python otherwise puts
  // the shared built-ins into a globals dictionary that lacks them.
  if (!builtins || PyDict_SetItemString(globals, "__file__", file.get()) != 0 || PyDict_Update(globals, names) != 0 ||
      PyDict_SetItemString(globals, "__builtins__", builtins.get()) != 0)
    py::throw_pending();
  // The same dictionary serves as globals and locals, as for a module body, so top-level names
  // land where the module's functions look them up. The result is checked only for failure.
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
  if (!done) py::throw_pending();
  return module;
}

}  // namespace

// A failure in the module itself gives an empty result, while a failure in one class drops that
// class and the loop goes on to the next. Both end in a log line, not an exception.
std::vector<PythonPluginPtr> _load_plugin_module(const QString& entry_file, QSettings& settings,
                                                 const QString& plugin_id, const PackageSnapshot* snapshot) {
  std::vector<PythonPluginPtr> out;
  if (!py::ensure_started()) {
    qWarning().noquote() << QStringLiteral("Failed to load plugin module '%1'\nthe Python interpreter is not available")
                                .arg(entry_file);
    return out;
  }
  const QString module_name = module_name_for(entry_file);
  const QString path = QFileInfo(entry_file).absoluteFilePath();
  // The order of these locals matters: they are destroyed in reverse, so the module and class
  // references are dropped while the mark is still set and the interpreter lock is still held.
  Gil gil;
  if (!gil.ok()) return out;
  // Everything the module's code and its classes do while they load is the package's.
  const QString identity = plugin_guard()._package_identity(path);
  PackageMark mark(identity);
  Ref module;
  Ref classes;
  try {
    Ref names = module_names();
    module = run_entry(path, entry_source(path, snapshot), module_name, names.get());
    Ref find = py::host_attr("_plugin_classes");
    // The null pointer after the module ends the argument list. When the helper is missing,
    // nothing is called and the empty result takes the same failure path as a call that raised.
    classes = Ref::steal(find ? PyObject_CallFunctionObjArgs(find.get(), module.get(), nullptr) : nullptr);
    if (!classes) py::throw_pending();
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Failed to load plugin module '%1'\n%2")
                                .arg(entry_file, QString::fromUtf8(e.what()));
    return out;
  }

  const Py_ssize_t n = PyList_Size(classes.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // This and the tuple items below are borrowed references, kept alive by the list in classes
    // for the whole loop.
    PyObject* item = PyList_GetItem(classes.get(), i);  // (name, class)
    const QString class_name = py::to_qstring(PyTuple_GetItem(item, 0));
    PythonPluginPtr plugin;
    try {
      Ref inst = Ref::steal(PyObject_CallNoArgs(PyTuple_GetItem(item, 1)));
      if (!inst) py::throw_pending();
      plugin = std::make_shared<PythonPlugin>(std::move(inst), module_name, class_name, identity);
      // Set before on_load so that the hook can already see it; _plugin_disable_key also reads it
      // back for a plugin without a package folder.
      plugin->set_attr("_ostrel_source", to_std(QFileInfo(entry_file).absoluteFilePath()));
      plugin->on_load(settings, plugin_id);
      // Reached only after on_load has returned, so a class whose hook throws is left out. The
      // icon step comes afterwards, and an exception from it leaves the plugin in the result.
      out.push_back(plugin);
      _install_plugin_icons(*plugin, entry_file);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("Failed to instantiate plugin '%1.%2'\n%3")
                                  .arg(module_name, class_name, QString::fromUtf8(e.what()));
    }
  }
  return out;
}

// Runs twice for a packaged plugin: after on_load with the values of the class, and again from
// _attach_plugin once the manifest may have changed the id or the icons folder. A plugin without
// an id or an icons folder, or whose folder does not exist, is passed over silently.
void _install_plugin_icons(PythonPlugin& plugin, const QString& entry_file) {
  const QString icons_dir = plugin.plugin_icons_dir();
  const QString plugin_id = plugin.plugin_id();
  if (icons_dir.isEmpty() || plugin_id.isEmpty()) return;
  const QString package = QFileInfo(entry_file).absolutePath();
  const QString folder = QDir(package).filePath(icons_dir);
  if (!QFileInfo(folder).isDir()) return;
  // The icons folder is part of the package, never a way to read files from elsewhere.
  if (!_is_strictly_inside(folder, package)) {
    qWarning().noquote() << QStringLiteral("Plugin '%1': icons folder '%2' lies outside its package — ignored")
                                .arg(plugin_id, icons_dir);
    return;
  }
  // The icons are pictures from outside, decoded and written on a thread of their own: the
  // window's thread, which loads plugins, never waits for them. One installation at a time, so
  // a second pass over the same package sees what the first wrote.
  const QString icons_path = ICONS_DIR();
  // The captures are plain strings held by value, so the work neither touches the Python object
  // nor depends on how long the plugin lives.
  _start_off_gui([folder, plugin_id, icons_path] {
    static std::mutex one_at_a_time;
    std::lock_guard<std::mutex> lock(one_at_a_time);
    QStringList pngs;
    for (const QFileInfo& fi : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
      if (fi.fileName().endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) pngs << fi.fileName();
    if (pngs.isEmpty()) return;

    const QString prefix = _plugin_icon_prefix(plugin_id);
    QDir icons(icons_path);
    icons.mkpath(QStringLiteral("."));
    // Names are kept in lower case so that two names differing only in case count as one, as they
    // do on a case-insensitive disk. Folders are listed too, so a folder bearing a target's name
    // also blocks it.
    QSet<QString> existing;
    for (const QString& name : icons.entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
      existing.insert(name.toLower());
    // All of them or none: a part of a plugin's icons that the library would still list is no
    // help, and icons past its bound would push others out of it.
    std::size_t adding = 0;
    // For the id "acme_clock", the picture "Play.PNG" is looked up as "acme_play.png" and counts
    // only if that is absent. When two pictures differ only in case both are counted here but the
    // loop below writes one, so the count can be above the real need.
    for (const QString& png : pngs)
      if (!existing.contains((prefix + QLatin1Char('_') + png).toLower())) ++adding;
    if (const QString full = _icon_folder_refusal(icons.absolutePath(), adding); !full.isEmpty()) {
      qWarning().noquote() << QStringLiteral("Plugin '%1': its %2 icons were not installed: %3").arg(plugin_id).arg(adding).arg(full);
      return;
    }
    int attempted = 0, installed = 0;
    for (const QString& png : sorted_by_code_point(pngs)) {
      // Pictures written before a cancellation stay, and a later pass skips them because it finds
      // them in the folder.
      if (_current_work_cancelled()) break;
      const QString target = prefix + QLatin1Char('_') + png;
      if (existing.contains(target.toLower())) continue;
      ++attempted;
      if (_resize_icon_for_device(QDir(folder).filePath(png), icons.filePath(target))) {
        // Only a picture that was written is added to the known names; one that could not be
        // converted is tried again on the next pass.
        ++installed;
        existing.insert(target.toLower());
      }
    }
    if (attempted > 0)
      qInfo().noquote() << QStringLiteral("Installed %1 icons for plugin '%2' (prefix: %3_)").arg(installed).arg(plugin_id, prefix);
  });
}

// The overlay goes first because the icon step, the id check and the registration all read values
// the manifest may replace. The identity is frozen before the registry receives the plugin.
bool _attach_plugin(const PythonPluginPtr& plugin, const Json& manifest, const QString& package_dir,
                    const QString& entry_file) {
  _apply_manifest_to_instance(*plugin, manifest, package_dir);
  _install_plugin_icons(*plugin, entry_file);
  const QString id = plugin->plugin_id();
  if (!_is_valid_plugin_id(id)) throw std::runtime_error("the plugin id is not a single name");
  plugin->freeze_identity();
  if (!PluginRegistry::instance().register_plugin(plugin)) return false;
  if (plugin->bad_slider_mode_answer()) throw std::runtime_error("get_slider_mode did not answer a (mode id, name) pair");
  return true;
}

void load_plugins(QSettings& settings, const QSet<QString>& skip) {
  QDir dir(PLUGINS_DIR());
  dir.mkpath(QStringLiteral("."));
  const QSet<QString> disabled = _plugins_disabled_files(&settings);
  // Cleared ahead of the exists check, so a missing plugins folder leaves an empty list and not
  // the names from the previous scan.
  legacy_list().clear();
  if (!dir.exists()) return;
  // Sorting makes the load order independent of the order in which the file system lists its
  // entries.
  const QStringList names =
      sorted_by_code_point(dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System));

  for (const QString& name : names) {
    const QString path = dir.filePath(name);
    const QFileInfo fi(path);
    // Only files are meant: a folder called "x.py" goes on to the package checks, and a file with
    // a leading underscore is ignored without being listed.
    if (name.endsWith(QLatin1String(".py")) && !name.startsWith(QLatin1Char('_')) && !fi.isDir()) {
      legacy_list() << name;
      qInfo().noquote() << QStringLiteral("Ignoring legacy single-file plugin: %1").arg(name);
      continue;
    }
    if (!fi.isDir()) continue;
    // A folder without a manifest is listed as legacy if it has an __init__.py; any other such
    // folder is ignored without a message.
    if (!QFileInfo(QDir(path).filePath(QStringLiteral("plugin.json"))).isFile()) {
      if (QFileInfo(QDir(path).filePath(QStringLiteral("__init__.py"))).isFile()) {
        legacy_list() << name;
        qInfo().noquote() << QStringLiteral("Ignoring legacy __init__.py plugin: %1").arg(name);
      }
      continue;
    }
    // Disabled entries go by bare folder name, the key _plugin_disable_key gives for a packaged
    // plugin, whereas the skip set below holds full paths. Those are compared as text and so must
    // be spelled as dir.filePath spells them.
    if (disabled.contains(name)) {
      qInfo().noquote() << QStringLiteral("Skipping disabled plugin: %1").arg(name);
      continue;
    }
    if (skip.contains(path)) {
      qInfo().noquote() << QStringLiteral("Skipping unverified plugin: %1").arg(name);
      continue;
    }
    // The package as the trust gate read it (or, without a gate, as read now): its manifest
    // and code are these bytes, whatever the folder holds by now.
    PackageSnapshotPtr snap = _kept_package_snapshot(path);
    if (!snap) {
      snap = _read_package_snapshot(path);
      _keep_package_snapshot(snap);
    }
    // A snapshot that carries a refusal comes back from here without a manifest, its refusal being
    // the reason logged.
    const auto [manifest, reason] = _read_plugin_manifest(*snap);
    if (!manifest) {
      qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: %2").arg(name, reason);
      continue;
    }
    const QString id = json_string(*manifest, "id");
    // A package never borrows the identity (and so the trust) of another: no code of it runs.
    if (const QString conflict = _plugin_id_conflict(id, path); !conflict.isEmpty()) {
      qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: %2").arg(name, conflict);
      continue;
    }
    try {
      const Json* perms = json_member(*manifest, "permissions");
      // Keyed by the folder name, not the manifest id. A manifest without a permissions member
      // declares a null value. This must stay ahead of _load_plugin_module, which runs the
      // package's code.
      plugin_guard().set_declared(name, perms ? *perms : Json());
    } catch (const std::exception& e) {
      // Without its ceiling the package would run with more than it declared.
      qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: declaring its permissions failed: %2")
                                  .arg(name, QString::fromUtf8(e.what()));
      continue;
    }
    const QString entry = QDir(path).filePath(json_string(*manifest, "entry"));
    for (const PythonPluginPtr& plugin : _load_plugin_module(entry, settings, id, snap.get())) {
      try {
        // Each instance is attached in its own try block, so one that fails does not keep its
        // siblings from registering.
        if (!_attach_plugin(plugin, *manifest, path, entry)) continue;
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("Failed to register plugin from '%1'\n%2").arg(name, QString::fromUtf8(e.what()));
      }
    }
  }
}

// Everything that can refuse the page as a whole (unreadable file, no free page, no room) is
// checked before the first macro is saved. The button settings are collected and written together
// at the end.
std::pair<int, int> _install_plugin_macro_page(const QString& package_dir) {
  QFile f(QDir(package_dir).filePath(QStringLiteral("macro_page.json")));
  if (!f.open(QIODevice::ReadOnly))
    throw std::runtime_error(QStringLiteral("macro_page.json: %1").arg(f.errorString()).toStdString());
  const QByteArray bytes = f.readAll();
  bool ok = false;
  std::string why;
  const Json page = json_parse_range(bytes.constData(), bytes.constData() + bytes.size(), &ok, &why);
  if (!ok) throw std::runtime_error("macro_page.json: " + why);
  std::vector<Json> entries;
  // A page has six buttons, so entries after the sixth are dropped.
  if (const Json* macros = json_member(page, "macros"); macros && macros->is_array())
    for (size_t i = 0; i < macros->size() && i < 6; ++i) entries.push_back((*macros)[i]);
  if (entries.empty()) throw std::runtime_error("macro_page.json has no macros");

  _mac_load();
  // A button counts as taken when it has a label or its action starts with "macro:". An unlabelled
  // button with some other action is therefore free and may be overwritten.
  auto slot_free = [](int g) {
    const QString label = json_to_qstring(_mac_get("mac_label_" + std::to_string(g)));
    const QString action = json_to_qstring(_mac_get("mac_action_" + std::to_string(g), Json("none")));
    return label.isEmpty() && !action.startsWith(QLatin1String("macro:"));
  };
  int page_no = -1;
  // Page p owns buttons p * 6 to p * 6 + 5, so page 2 is buttons 12 to 17. The first page whose
  // six buttons are all free wins.
  for (int p = 0; p < 4 && page_no < 0; ++p) {
    bool free = true;
    for (int b = 0; b < 6 && free; ++b) free = slot_free(p * 6 + b);
    if (free) page_no = p;
  }
  if (page_no < 0) throw std::runtime_error("all 4 macro pages have content — clear one first");

  MacroConfigManager manager;
  // The page goes in whole or not at all: room for every macro it brings is checked first.
  std::size_t bringing = 0;
  for (const Json& entry : entries) {
    const Json* macro = json_member(entry, "macro");
    const Json* steps = macro ? json_member(*macro, "steps") : nullptr;
    // This condition must match the one that skips entries in the saving loop, or the room check
    // would be made for a different number of macros than gets saved.
    if (macro && macro->is_object() && steps && (steps->is_array() ? !steps->empty() : !steps->is_null())) ++bringing;
  }
  if (const QString why = manager.refusal_for_new(bringing); bringing > 0 && !why.isEmpty())
    throw std::runtime_error(why.toStdString());
  Json updates = Json::object();
  int saved = 0;
  for (size_t j = 0; j < entries.size(); ++j) {
    const Json& entry = entries[j];
    const Json* macro = json_member(entry, "macro");
    const Json* steps = macro ? json_member(*macro, "steps") : nullptr;
    if (!macro || !macro->is_object() || !steps || !(steps->is_array() ? !steps->empty() : !steps->is_null()))
      continue;
    // The position in the file decides the button, and a skipped entry leaves its button as it
    // was. On page 1 the third entry (j = 2) goes to button 8 even if the second had no steps.
    const int g = page_no * 6 + static_cast<int>(j);
    MacroRecord record = *macro;
    // The id in the file is dropped; the button below refers to the id save_macro returns.
    record.erase("id");
    const bool has_label = entry.is_object() && entry.contains("label");
    const QString label = json_text(entry, "label");
    // The macro's own name comes first, then the entry's label, then "Macro 3" for the third
    // entry. A label member that is present is used even if its text is empty.
    if (json_text(record, "name").isEmpty())
      record["name"] = to_std(has_label ? label : QStringLiteral("Macro %1").arg(j + 1));
    // The macro falls back to the accent colour, while the button's own colour setting below
    // receives this text as it is, even when empty.
    const QString colour = json_text(entry, "color");
    if (json_text(record, "color").isEmpty()) record["color"] = to_std(colour.isEmpty() ? ACCENT : colour);
    const QString id = manager.save_macro(record);
    ++saved;
    const std::string gs = std::to_string(g);
    updates["mac_label_" + gs] = to_std(has_label ? label : json_text(record, "name"));
    updates["mac_action_" + gs] = to_std(QStringLiteral("macro:") + id);
    updates["mac_color_" + gs] = to_std(colour);
    QString icon = json_text(entry, "icon");
    if (const QString sym = _symbol_ref_for_icon(icon); !sym.isEmpty()) icon = sym;
    updates["mac_icon_" + gs] = to_std(icon);
  }
  // Thrown before the button settings are written, so a page without usable macros changes no
  // button.
  if (saved == 0) throw std::runtime_error("macro_page.json macros carry no steps");
  _mac_set_many(updates);
  return {page_no, saved};
}

}  // namespace ostrel
