// The Plugins page's decisions: the Installed view's list, live enable and disable, Trust &
// Load, removal, remote quarantine and updates from the catalog's answer, the widget install
// answer and the macro page install.
#include "settings/installed_plugins.h"

#include "core/account_token.h"
#include "core/log.h"
#include "core/maker_api.h"
#include "core/paths.h"
#include "core/version_compare.h"
#include "device/cdc_reader.h"
#include "plugins/marketplace_kit.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_plugin.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <filesystem>

namespace ostrel {

namespace {

namespace fs = std::filesystem;

// Empty for a plugin that is not a Python one. Callers take an empty source as "cannot be matched
// to a folder".
QString source_of(const PluginPtr& plugin) {
  auto py = std::dynamic_pointer_cast<PythonPlugin>(plugin);
  return py ? probe<QString>([&] { return py->source(); }, QString()) : QString();
}

// Is the item itself (a link as a link, not where it points) inside the plugins folder?
// A link is judged by the folder it sits in; anything else by where it resolves.
bool item_inside_plugins_dir(const QString& path) {
  const QFileInfo fi(path);
  if (!fi.isSymLink()) return _is_inside_plugins_dir(path);
  const QString name = fi.fileName();
  // These names stand for the folder itself or the one above it, not for an item inside it.
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return false;
  std::error_code ec;
  // The folder holding the link is resolved, the link is not. Example: plugins/demo is a link to a
  // folder elsewhere; its parent resolves to the plugins folder, so the item counts as inside
  // although its target is not.
  const fs::path parent = fs::weakly_canonical(fs::absolute(_fs_path(fi.absolutePath()), ec), ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(_fs_path(PLUGINS_DIR()), ec), ec);
  if (ec) return false;
  return parent.lexically_normal() == root.lexically_normal() ||
         _is_inside_plugins_dir(QString::fromStdString(parent.string()));
}

// Removes a file, a link (never what it points to) or a folder tree (links inside it are
// removed as links). Throws std::runtime_error.
void remove_item(const QString& path) {
  std::error_code ec;
  const fs::path p = _fs_path(path);
  // symlink_status does not follow links, so a link to a folder is not reported as a directory. It
  // takes the plain remove below, and the folder it points to keeps its contents.
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec) throw std::runtime_error(ec.message());
  if (fs::is_directory(st)) {
    fs::remove_all(p, ec);
  } else {
    fs::remove(p, ec);
  }
  if (ec) throw std::runtime_error(ec.message());
}

}  // namespace

// Reads the ids from the manifest's "widgets" array. Entries that are not objects or have no id
// are skipped: [{"id":"clock"}, 5, {}] gives just "clock". A missing or differently typed member
// gives an empty list.
QStringList _manifest_widget_ids(const Json& manifest) {
  QStringList out;
  if (const Json* widgets = json_member(manifest, "widgets"); widgets && widgets->is_array()) {
    for (const Json& w : *widgets) {
      if (!w.is_object()) continue;
      const QString id = json_text(w, "id");
      if (!id.isEmpty()) out << id;
    }
  }
  return out;
}

// Asks the running plugin, where _manifest_widget_ids() reads the file. The flag is set on an
// exception and not cleared otherwise, so the caller has to start it at false.
QStringList _plugin_bundle_ids(const PluginPtr& plugin, bool* failed) {
  QStringList out;
  try {
    for (const auto& [wid, folder] : plugin->widget_bundle_dirs()) {
      (void)folder;
      if (!wid.isEmpty()) out << wid;
    }
  } catch (...) {
    if (failed) *failed = true;
  }
  return out;
}

// The settings come through a function that is asked at each use and may return null, which the
// writing methods check. The hooks may be empty as well and are tested before they are called.
InstalledPlugins::InstalledPlugins(std::function<QSettings*()> settings, PluginsPageHooks hooks, QObject* parent)
    : QObject(parent), _settings(std::move(settings)), _hooks(std::move(hooks)) {}

// Does nothing without a view, so the decisions in this class work without a page to show them.
void InstalledPlugins::rebuild() {
  if (_view) _view->_s5_rebuild_installed_plugins();
}

void InstalledPlugins::notify(const QString& text) {
  if (_view) _view->_s5_plug_notify(text);
}

// Gives the key under which a plugin is listed as disabled, which the listing, the kept quarantine
// cards and the removal use as well. A plugin that is not a Python one uses its id, and null gives
// an empty string.
QString InstalledPlugins::folder_of(const PluginPtr& plugin) {
  auto py = std::dynamic_pointer_cast<PythonPlugin>(plugin);
  if (!py) return plugin ? plugin->plugin_id() : QString();
  return probe<QString>([&] { return _plugin_disable_key(*py, py->plugin_id()); }, py->plugin_id());
}

// Collects what the Installed view shows: loaded plugins first, then those kept after a
// quarantine, plus the names that are disabled, installing or legacy. It is put together anew on
// each call; the one thing it changes is _installing.
InstalledPlugins::Listing InstalledPlugins::listing() {
  Listing out;
  const QSet<QString> disabled = _plugins_disabled_files(_settings());
  QSet<QString> verified;
  try {
    const Json cache = _load_trusted_hashes();
    for (const auto& [folder, digest] : _compute_plugin_hashes()) {
      // A folder counts as verified when the digest of its present files is in the trusted cache,
      // so changed files lose the mark.
      if (cache.contains(to_std(digest))) verified.insert(QFileInfo(folder).fileName());
    }
  } catch (...) {
    // A failure halfway drops the partial result: no card shows as verified on incomplete data.
    verified.clear();
  }

  auto loaded = PluginRegistry::instance().plugins();
  std::vector<std::pair<QString, PluginPtr>> plugins;
  for (const auto& p : loaded) plugins.emplace_back(probe<QString>([&] { return p.second->plugin_name(); }, p.first), p.second);
  // Sorted without regard to case; the stable sort keeps plugins of the same name in the
  // registry's order.
  std::stable_sort(plugins.begin(), plugins.end(),
                   [](const auto& a, const auto& b) { return a.first.toLower() < b.first.toLower(); });
  // A plugin that is loaded has finished installing. This has to come before out.installing is
  // filled, or the plugin would appear twice.
  for (const auto& p : plugins) _installing.erase(p.first);

  QSet<QString> loaded_folders;
  // Runs parallel to plugins: folders[i] belongs to plugins[i], and the card loop relies on it.
  std::vector<QString> folders;
  for (const auto& p : plugins) {
    folders.push_back(folder_of(p.second));
    loaded_folders.insert(folders.back());
  }
  // Quarantine's kept cards: only while their plugin is not loaded again.
  std::vector<const CardFacts*> kept;
  QSet<QString> kept_folders;
  for (const auto& [key, facts] : _quarantined_cards) {
    if (loaded_folders.contains(facts.folder)) continue;
    // These pointers lead into _quarantined_cards, so that container must not change before the
    // last loop has copied the facts.
    kept.push_back(&facts);
    kept_folders.insert(facts.folder);
  }
  const QSet<QString> on_disk = discover::plugins_folder_names();
  for (const QString& name : disabled) {
    // Example: A, B and C are disabled, A and B are on disk, and B has a kept quarantine card.
    // Only A is dormant: B already has its card, and C is gone from the disk.
    if (on_disk.contains(name) && !loaded_folders.contains(name) && !kept_folders.contains(name)) out.dormant << name;
  }
  std::sort(out.dormant.begin(), out.dormant.end());

  // Counts loaded plugins alone; kept quarantine cards and dormant names are not part of it.
  out.active = static_cast<int>(plugins.size());
  for (const QString& name : _installing) out.installing << name;
  for (size_t i = 0; i < plugins.size(); ++i) {
    Listing::Card card;
    card.plugin = plugins[i].second;
    card.facts = _card_facts(card.plugin, folders[i]);
    card.verified = verified.contains(folders[i]);
    card.enabled = !disabled.contains(folders[i]);
    // _quarantine is keyed by lower-case display names, hence the conversion before the lookup.
    if (auto it = _quarantine.find(card.facts.name.toLower()); it != _quarantine.end()) card.quarantine = it->second;
    out.cards.push_back(std::move(card));
  }
  // These cards have facts but no plugin pointer, since the plugin has been unregistered. Whoever
  // uses the listing has to expect a null plugin here.
  for (const CardFacts* facts : kept) {
    Listing::Card card;
    card.facts = *facts;
    card.verified = verified.contains(facts->folder);
    if (auto it = _quarantine.find(facts->name.toLower()); it != _quarantine.end()) card.quarantine = it->second;
    // When the catalog no longer flags the plugin, an empty entry still marks the card, because
    // the plugin was stopped by a quarantine and has not been loaded since.
    if (!card.quarantine) card.quarantine = QuarantineEntry{};
    out.cards.push_back(std::move(card));
  }
  out.legacy = _ignored_legacy_plugins();
  std::sort(out.legacy.begin(), out.legacy.end());
  return out;
}

// Copies everything a card shows into plain values, so a card can outlive its plugin. Each getter
// is asked separately with its own fallback, so one bad answer does not cost the others.
InstalledPlugins::CardFacts InstalledPlugins::_card_facts(const PluginPtr& plugin, const QString& folder) {
  CardFacts f;
  f.folder = folder;
  // Read first because it is also the fallback for the name and the key for the package folder.
  f.id = probe<QString>([&] { return plugin->plugin_id(); }, QString());
  f.name = probe<QString>([&] { return plugin->plugin_name(); }, f.id);
  f.version = probe<QString>([&] { return plugin->plugin_version(); }, QString());
  f.author = probe<QString>([&] { return plugin->plugin_author(); }, QString());
  f.description = probe<QString>([&] { return plugin->plugin_description(); }, QString());
  f.icon = probe<QString>([&] { return plugin->plugin_icon(); }, QString());
  f.icon_color = probe<QString>([&] { return plugin->plugin_icon_color(); }, QString());
  f.macros = probe<bool>([&] { return !plugin->get_macro_actions().empty() || !plugin->get_macro_action_groups().empty(); },
                         false);
  f.slider = probe<bool>([&] { return plugin->get_slider_mode().has_value(); }, false);
  f.widget = probe<bool>([&] { return !plugin->widget_id().isEmpty(); }, false);
  f.has_settings = probe<bool>(
      [&] {
        auto form = _settings_form_plugin(plugin);
        return form && _plugin_has_settings(*form);
      },
      false);
  f.package_dir = probe<QString>([&] { return _plugin_pkg_dir(f.id); }, QString());
  // The macro page is offered when the package folder is known and macro_page.json is a file in
  // it.
  f.has_macro_page = !f.package_dir.isEmpty() && QFileInfo(QDir(f.package_dir).filePath(QStringLiteral("macro_page.json"))).isFile();
  return f;
}

PluginPtr InstalledPlugins::_find_plugin_by_folder(const QString& folder) const {
  for (const auto& [id, plugin] : PluginRegistry::instance().plugins()) {
    (void)id;
    const QString src = source_of(plugin);
    if (src.isEmpty()) continue;
    if (QFileInfo(QFileInfo(src).absolutePath()).fileName() == folder) return plugin;
  }
  return nullptr;
}

// Digest and package are captured by value, because the answer comes after the caller has
// returned.
void InstalledPlugins::_s5_trust_and_load(const QString& digest, const PendingPackage& info) {
  // The account token comes from the keyring, which the window does not wait for: the approval
  // follows its answer.
  _ostrel_login_later(this, [this, digest, info](const OstrelLogin& login) {
    if (login.logged_in) {
      _trust_and_load_as(digest, info, login.email);
      return;
    }
    notify(QStringLiteral("Sign in to approve unsigned plugins — approval is tied to your account"));
    try {
      if (_view) _view->sign_in();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("trust-load login failed:") << QString::fromUtf8(e.what());
    }
    // The sign-in's own result is not used; asking the store again decides. Someone who cancelled
    // is still signed out, so nothing happens and the package stays pending.
    _ostrel_login_later(this, [this, digest, info](const OstrelLogin& after) {
      if (after.logged_in) _trust_and_load_as(digest, info, after.email);
    });
  });
}

// The approval is stored first and the package is loaded afterwards. If storing fails, the method
// ends there: the package is not loaded and stays in the pending list.
void InstalledPlugins::_trust_and_load_as(const QString& digest, const PendingPackage& info, const QString& user) {
  try {
    TrustCache::update([&](Json& cache) {
      Json rec = Json::object();
      rec["name"] = to_std(info.name);
      rec["trusted_at"] = to_std(_iso_now());
      // A login without an e-mail is recorded as "account", so the record has an approver in any
      // case.
      rec["approved_by"] = to_std(user.isEmpty() ? QStringLiteral("account") : user);
      // The approval covers the files as they are now, as every other trust record does.
      if (!info.path.isEmpty()) rec["files"] = _package_file_pins(info.path);
      cache[to_std(digest)] = rec;
    });
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("Could not save trusted_plugins.json:") << QString::fromUtf8(e.what());
    notify(QStringLiteral("could not save the trusted list: %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  _remove_pending(digest);
  if (!info.path.isEmpty() && _hooks.hot_load) {
    try {
      // The manifest is read again from the folder, and without a readable one the loader is not
      // called. An exception from loading is logged and leaves the approval in place.
      const auto [manifest, reason] = _read_plugin_manifest(info.path);
      if (manifest) _hooks.hot_load(info.path, *manifest);
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("trust-load hot-load failed:") << QString::fromUtf8(e.what());
    }
  }
  rebuild();
  notify(QStringLiteral("'%1' trusted & loaded").arg(info.name.isEmpty() ? QStringLiteral("plugin") : info.name));
}

// Deletes the package from the disk if it lies in the plugins folder, then takes its entry off the
// pending list. With an empty path there is just the entry to remove.
void InstalledPlugins::_s5_remove_pending(const QString& digest, const PendingPackage& info) {
  if (!info.path.isEmpty()) {
    if (!item_inside_plugins_dir(info.path)) {
      qWarning().noquote() << QStringLiteral("Refusing to remove pending package outside the plugins folder: '%1'")
                                  .arg(info.path);
    } else {
      try {
        remove_item(info.path);
      } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("pending package removal failed:") << QString::fromUtf8(e.what());
      }
    }
  }
  auto& pending = _PENDING_UNVERIFIED();
  for (auto it = pending.begin(); it != pending.end(); ++it) {
    // The digest alone may not single out an entry, as two copies of one package can share it; the
    // path, name and id have to match too. The loop stops after the erase, which may invalidate
    // the iterator.
    if (it->first == digest && it->second.path == info.path && it->second.name == info.name &&
        it->second.id == info.id) {
      pending.erase(it);
      break;
    }
  }
  rebuild();
}

// Shows a name as installing until listing() finds it loaded or the timer runs out. Switching it
// off only redraws the list.
void InstalledPlugins::_s5_note_installing(const QString& name, bool on) {
  if (on) {
    _installing.insert(name);
    // Each start gets its own number. Example: an install is started twice, as 1 and 2; the first
    // timer finds 2 and does nothing, so the second start gets its full time.
    const int serial = ++_installing_serial[name];
    QPointer<InstalledPlugins> self(this);
    QTimer::singleShot(_timings.installing_ms, this, [self, name, serial] {
      if (self && self->_installing_serial[name] == serial) self->_s5_installing_timeout(name);
    });
  }
  rebuild();
}

void InstalledPlugins::_s5_installing_timeout(const QString& name) {
  // If listing() has already dropped the name, nothing is erased and no redraw follows.
  if (_installing.erase(name)) rebuild();
}

// Sends one line for each widget, such as "WIDGET_HIDE,clock,1" to hide it and 0 to show it again.
// Without a connected reader nothing is sent, and a failed line does not stop the following ones.
void InstalledPlugins::_send_widget_hide(const QStringList& widget_ids, bool hide) {
  std::shared_ptr<CDCReader> reader = _hooks.reader ? _hooks.reader() : nullptr;
  if (!reader) return;
  for (const QString& id : widget_ids) {
    bool ok = false;
    try {
      ok = reader->write_command(QStringLiteral("WIDGET_HIDE,%1,%2\n").arg(id, hide ? QStringLiteral("1") : QStringLiteral("0")));
    } catch (...) {
      ok = false;
    }
    if (!ok) qWarning().noquote() << QStringLiteral("WIDGET_HIDE send failed for %1").arg(id);
  }
}

// Switches a plugin on or off while the program runs. The choice is stored before anything is
// loaded or unloaded, so it holds even when that step fails or the plugin is not loaded.
void InstalledPlugins::_on_s5_toggle_plugin(const QString& folder, bool enabled) {
  QSettings* settings = _settings();
  QSet<QString> disabled = _plugins_disabled_files(settings);
  if (enabled) {
    disabled.remove(folder);
    if (settings) _set_plugins_disabled_files(*settings, disabled);
    const QString pkg = QDir(PLUGINS_DIR()).filePath(folder);
    const auto [manifest, reason] = _read_plugin_manifest(pkg);
    if (manifest && _hooks.hot_load) {
      try {
        _hooks.hot_load(pkg, *manifest);
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("hot-enable failed for %1:").arg(folder) << QString::fromUtf8(e.what());
      }
      // The plugin may not be registered yet or may have failed to load, so the ids come from the
      // manifest and not from the plugin.
      _send_widget_hide(_manifest_widget_ids(*manifest), false);
    }
  } else {
    disabled.insert(folder);
    if (settings) _set_plugins_disabled_files(*settings, disabled);
    if (PluginPtr plugin = _find_plugin_by_folder(folder)) {
      // The id and the widget ids are fetched while the plugin still runs, since on_unload may
      // take down what they come from. The id is needed afterwards to unregister it.
      const QString id = probe<QString>([&] { return plugin->plugin_id(); }, QString());
      _send_widget_hide(_plugin_bundle_ids(plugin), true);
      try {
        plugin->on_unload();
      } catch (const std::exception& e) {
        qWarning().noquote() << QStringLiteral("on_unload failed for %1:").arg(folder) << QString::fromUtf8(e.what());
      } catch (...) {
        // An exception from the plugin's own clean-up is logged and does not keep it in the
        // registry.
        qWarning().noquote() << QStringLiteral("on_unload failed for %1").arg(folder);
      }
      PluginRegistry::instance().unregister(id);
    }
  }
  rebuild();
}

// Stops each loaded plugin whose display name matches. The name has to arrive in lower case, as
// catalog_answer() builds its keys.
void InstalledPlugins::_quarantine_disable(const QString& name) {
  QSettings* settings = _settings();
  for (const auto& entry : PluginRegistry::instance().plugins()) {
    const QString id = entry.first;
    // This copy of the shared pointer keeps the plugin alive to the end of the pass, even after
    // the registry has let go of it.
    const PluginPtr plugin = entry.second;
    const QString display = probe<QString>([&] { return plugin->plugin_name(); }, id);
    if (display.toLower() != name) continue;
    const QString folder = folder_of(plugin);
    // The card stays, dimmed, so the user still sees why the plugin stopped.
    _quarantined_cards[name] = _card_facts(plugin, folder);
    // A failure to store the choice is swallowed on purpose of the steps below: the flagged plugin
    // has to stop in this session either way.
    try {
      QSet<QString> disabled = _plugins_disabled_files(settings);
      disabled.insert(folder);
      if (settings) _set_plugins_disabled_files(*settings, disabled);
    } catch (...) {
    }
    // A flagged plugin stops at once, as disabling stops it: its widgets leave the deck and
    // its slider mode, step type and widget hooks leave the registry.
    _send_widget_hide(_plugin_bundle_ids(plugin), true);
    try {
      plugin->on_unload();
    } catch (const std::exception& e) {
      qDebug().noquote() << QStringLiteral("quarantine on_unload failed:") << QString::fromUtf8(e.what());
    } catch (...) {
      qDebug().noquote() << QStringLiteral("quarantine on_unload failed");
    }
    PluginRegistry::instance().unregister(id);
  }
}

// Takes the id of a loaded plugin or, when none matches, the folder name of one that is not
// loaded. The files go first; if that fails, the method returns with the plugin still running and
// the settings unchanged.
void InstalledPlugins::_on_s5_remove_plugin(const QString& id_or_folder) {
  const QString id = id_or_folder;
  PluginPtr plugin;
  for (const auto& [pid, p] : PluginRegistry::instance().plugins()) {
    if (pid == id) plugin = p;
  }
  QString name = plugin ? probe<QString>([&] { return plugin->plugin_name(); }, id) : id;
  if (name.isEmpty()) name = id;
  const QString key = plugin ? folder_of(plugin) : id;
  const QDir dir(PLUGINS_DIR());
  // A plugin is either a single file or a folder. With id "demo" and key "demo.py" the candidates
  // are demo.py and the folder demo; with key "demo-pack" they are demo.py and the folder
  // demo-pack.
  const QString py_file = dir.filePath(key.endsWith(QLatin1String(".py")) ? key : id + QStringLiteral(".py"));
  const QString pkg = dir.filePath(key.endsWith(QLatin1String(".py")) ? id : key);

  // Collected before the deletion: afterwards there is neither a manifest to read nor a plugin to
  // ask, and the ids are still needed to hide the widgets and clear their settings.
  QStringList widget_ids;
  if (plugin) {
    bool failed = false;
    widget_ids = _plugin_bundle_ids(plugin, &failed);
    if (failed) qDebug().noquote() << QStringLiteral("widget_bundle_dirs failed for %1").arg(id);
  }
  // Covers a plugin that is not loaded and one that named no widgets.
  if (widget_ids.isEmpty() && QFileInfo(pkg).isDir()) {
    if (const auto m = _read_plugin_manifest(pkg).first) widget_ids = _manifest_widget_ids(*m);
  }

  // The id can come from the plugin itself, so a value such as "../other" would lead out of the
  // plugins folder. Both candidates are checked before either is touched.
  if (!_is_inside_plugins_dir(py_file) || !_is_inside_plugins_dir(pkg)) {
    qCritical().noquote() << QStringLiteral("Refusing to remove plugin %1: unsafe path (key='%2', py='%3', pkg='%4')")
                                 .arg(id, key, py_file, pkg);
    notify(QStringLiteral("'%1' has an invalid plugin id — not removed").arg(name));
    return;
  }
  try {
    // isFile follows a link, so a link whose target is gone would not count; the second test lets
    // such a link be removed as well.
    if (QFileInfo(py_file).isFile() || QFileInfo(py_file).isSymLink()) {
      remove_item(py_file);
    } else if (QFileInfo::exists(pkg)) {
      remove_item(pkg);
    } else {
      notify(QStringLiteral("plugin file for '%1' not found on disk — not removed").arg(name));
      return;
    }
  } catch (const std::exception& e) {
    notify(QStringLiteral("could not delete plugin file: %1").arg(QString::fromUtf8(e.what())));
    return;
  }

  // Only now that the files are gone is the running plugin stopped and unregistered.
  if (plugin) {
    try {
      plugin->on_unload();
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("on_unload failed for %1:").arg(id) << QString::fromUtf8(e.what());
    } catch (...) {
      qWarning().noquote() << QStringLiteral("on_unload failed for %1").arg(id);
    }
    PluginRegistry::instance().unregister(id);
  }
  // A card kept from a quarantine would otherwise stay in the list for a plugin that no longer
  // exists.
  for (auto it = _quarantined_cards.begin(); it != _quarantined_cards.end();) {
    it = it->second.folder == key ? _quarantined_cards.erase(it) : std::next(it);
  }
  QSettings* settings = _settings();
  if (settings) {
    QSet<QString> disabled = _plugins_disabled_files(settings);
    const int before = disabled.size();
    // The disabled list may hold the plugin by its id, its file name or its folder, so all three
    // are cleared and the list is written back only if it became shorter.
    disabled.remove(id);
    disabled.remove(id + QStringLiteral(".py"));
    disabled.remove(key);
    if (disabled.size() != before) _set_plugins_disabled_files(*settings, disabled);
  }
  _send_widget_hide(widget_ids, true);
  if (settings) {
    // Drops what was stored for each widget under its own key, so a later install does not meet
    // leftovers.
    for (const QString& wid : widget_ids) settings->remove(QStringLiteral("wbundle_") + wid);
    settings->sync();
  }
  rebuild();
  if (_view) _view->plugins_folder_changed();
  notify(QStringLiteral("'%1' removed").arg(name));
}

// Installs the plugin's macro page and then refreshes the grid. The two are guarded separately:
// when the refresh fails, the page is already installed and the success notice still appears.
void InstalledPlugins::_s5_install_macro_page(const QString& package_dir, const PluginPtr& plugin) {
  std::pair<int, int> result;
  try {
    result = _install_plugin_macro_page(package_dir);
  } catch (const std::exception& e) {
    notify(QStringLiteral("Macro page install failed — %1").arg(QString::fromUtf8(e.what())));
    return;
  }
  const auto [page, count] = result;
  try {
    if (!_hooks.refresh_macro_page || !_hooks.refresh_macro_page(page))
      qWarning().noquote() << QStringLiteral("macro page install: mixer page not found");
  } catch (const std::exception& e) {
    qWarning().noquote() << QStringLiteral("macro grid refresh after page install failed:") << QString::fromUtf8(e.what());
  }
  QString name = plugin ? probe<QString>([&] { return plugin->plugin_name(); }, QString()) : QString();
  if (name.isEmpty()) name = QStringLiteral("Plugin");
  // Pages count from 0 inside and from 1 for the user: page 2 is announced as page 3.
  notify(QStringLiteral("%1: %2 macros installed to page %3").arg(name).arg(count).arg(page + 1));
}

// Stores the answer to whether a plugin's widgets should be installed. Declining writes the
// declined version under wskip_ and the widget id, with 0.0.0 when the manifest names none;
// accepting removes that key.
void InstalledPlugins::install_answer(const PluginPtr& plugin, const Json& manifest, bool install) {
  QSettings* s = _settings();
  if (const Json* widgets = json_member(manifest, "widgets"); widgets && widgets->is_array()) {
    for (const Json& w : *widgets) {
      if (!w.is_object()) continue;
      const QString id = json_text(w, "id");
      if (id.isEmpty() || !s) continue;
      if (install) {
        s->remove(QStringLiteral("wskip_") + id);
      } else {
        s->setValue(QStringLiteral("wskip_") + id, json_text(w, "version", QStringLiteral("0.0.0")));
      }
    }
  }
  // Widgets are sent only when a device reader is there to take them; the skip keys are already
  // cleared by then.
  if (install && _hooks.sync_plugin_widgets && _hooks.reader && _hooks.reader()) _hooks.sync_plugin_widgets(plugin);
}

// Compares the catalog with the installed versions, whose keys have to be lower-case names. It
// returns the available updates, remembers them for offered_updates(), and stops plugins that are
// newly flagged.
std::vector<std::pair<QString, CatalogEntry>> InstalledPlugins::catalog_answer(
    const CatalogList& entries, const std::map<QString, QString>& installed_versions) {
  ++_catalog_answers;
  const std::map<QString, Json> overrides = _load_quarantine_overrides();
  std::map<QString, QuarantineEntry> quarantine;
  std::vector<std::pair<QString, CatalogEntry>> updates;
  for (const CatalogEntry& entry : entries) {
    const Json* name_v = json_member(entry, "name");
    if (!name_v || !name_v->is_string()) continue;
    const QString key = QString::fromStdString(name_v->get<std::string>()).toLower();
    auto slot = installed_versions.find(key);
    if (slot == installed_versions.end()) continue;
    const QString installed = slot->second;
    std::optional<Json> q;
    // The catalog's own entry comes before the local override. The override is consulted when the
    // member is missing or null; a value that is neither null nor an object gives no quarantine at
    // all.
    if (const Json* qe = json_member(entry, "quarantine"); qe && !qe->is_null()) {
      if (qe->is_object()) q = *qe;
    } else if (auto it = overrides.find(key); it != overrides.end()) {
      q = it->second;
    }
    if (q) {
      QString safe = json_text(*q, "safe_version");
      if (safe.isEmpty()) safe = json_text(*q, "safe");
      // Without a safe version every installed version is flagged. With safe version 1.3.0, an
      // installed 1.2.0 is flagged and an installed 1.3.0 is not.
      if (safe.isEmpty() || _version_newer(safe, installed)) {
        QuarantineEntry e;
        e.reason = json_text(*q, "reason");
        if (!safe.isEmpty()) e.safe = safe;
        quarantine[key] = e;
      }
    }
    const QString version = json_text(entry, "version", QStringLiteral("0"));
    // Independent of the quarantine, so a flagged plugin can still be offered the version that
    // replaces it.
    if (_version_newer(version, installed)) updates.emplace_back(key, entry);
  }
  _catalog_updates.clear();
  for (const auto& [key, entry] : updates) _catalog_updates[key] = entry;
  // The same verdict arriving again does nothing, so it does not stop a plugin the user has
  // switched back on. When a name drops out, its plugin is not started again here.
  if (quarantine != _quarantine) {
    // Stored before the rebuild, because listing() takes the reasons on the cards from it.
    _quarantine = quarantine;
    for (const auto& [name, e] : quarantine) {
      (void)e;
      _quarantine_disable(name);
    }
    rebuild();
  }
  return updates;
}

std::vector<std::pair<QString, CatalogEntry>> InstalledPlugins::offered_updates(
    const std::map<QString, QString>& installed_versions) const {
  // The catalog's offer stands until the next start, except for what was updated since (the
  // running plugin keeps its old version until then).
  std::vector<std::pair<QString, CatalogEntry>> out;
  for (const auto& [key, entry] : _catalog_updates) {
    auto slot = installed_versions.find(key);
    if (slot == installed_versions.end() || _updated_names.count(key)) continue;
    // Compared again with the versions passed in now, since they may have changed after the
    // catalog answered.
    if (_version_newer(json_text(entry, "version", QStringLiteral("0")), slot->second)) out.emplace_back(key, entry);
  }
  return out;
}

// Signs in if necessary and then starts the download. A sign-in that is cancelled or throws ends
// it quietly: none of the three callbacks is called.
void InstalledPlugins::start_update(const CatalogEntry& entry, std::function<void()> started, std::function<void()> done,
                                    std::function<void(const QString&)> failed) {
  // The account token comes from the keyring, which the window does not wait for.
  _ostrel_login_later(this, [this, entry, started, done, failed](const OstrelLogin& login) {
    if (!login.logged_in) {
      bool accepted = false;
      try {
        accepted = _view && _view->sign_in();
      } catch (...) {
        accepted = false;
      }
      if (!accepted) return;
    }
    _start_update_worker(entry, done, failed);
    if (started) started();
  });
}

void InstalledPlugins::_start_update_worker(const CatalogEntry& entry, std::function<void()> done,
                                            std::function<void(const QString&)> failed) {
  // Unowned, and deleted once its thread has ended: a page closed mid-update neither waits for
  // the download on the window's thread nor leaves the worker behind. Its answers go only to a
  // page still there; quit ends a worker still running.
  auto* worker = new _PluginInstallWorker(entry);
  // Lower case, like the keys of _catalog_updates, so that offered_updates() finds the name among
  // those already updated.
  const QString key = json_text(entry, "name").toLower();
  connect(worker, &_PluginInstallWorker::finished, this, [this, key, done](const QString&) {
    // Noted on success alone: after an error the update is still offered.
    _updated_names.insert(key);
    if (done) done();
  });
  connect(worker, &_PluginInstallWorker::error, this, [failed](const QString& message) {
    if (failed) failed(message);
  });
  // The worker has a finished signal of its own that carries a text and hides the thread's. Naming
  // QThread here picks the one sent when the thread ends; deleting the worker on its own signal
  // could hit a thread that is still running.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

}  // namespace ostrel
