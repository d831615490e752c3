/*
 * Carries a folder from first sight in the plugins directory to a loaded plugin. A
 * directory-change signal enters new names in a pending map, and a timer has each pending folder
 * walked off the window's thread. Once successive walks agree, the package is read into a
 * snapshot, and the gate and the loader work from those bytes. A package the gate leaves open goes
 * to the maker service and, if vouched for, takes the same load path again.
 */
#include "plugins/plugin_folder_watcher.h"

#include "core/log.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "plugins/package_digest.h"
#include "plugins/plugin_guard.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_manifest.h"
#include "plugins/trust_gate.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>

namespace ostrel {

PluginFolderWatcher::PluginFolderWatcher(QSettings* settings, QObject* parent)
    : PluginFolderWatcher(settings, Timing(), parent) {}

// Folders already present count as known, so only later arrivals are hot-loaded. The timer is set
// up but not started; the first pending folder does that.
PluginFolderWatcher::PluginFolderWatcher(QSettings* settings, Timing timing, QObject* parent)
    : QObject(parent), _settings(settings), _timing(std::move(timing)) {
  // Must come before addPath, which cannot watch a directory that does not exist.
  QDir().mkpath(PLUGINS_DIR());
  const QStringList names = folder_names();
  _known_plugin_dirs = QSet<QString>(names.begin(), names.end());
  _plug_watcher.addPath(PLUGINS_DIR());
  connect(&_plug_watcher, &QFileSystemWatcher::directoryChanged, this, &PluginFolderWatcher::_on_plugins_dir_changed);
  _plug_drop_timer.setInterval(_timing.poll_ms);
  connect(&_plug_drop_timer, &QTimer::timeout, this, &PluginFolderWatcher::_plug_drop_tick);
}

double PluginFolderWatcher::now() const {
  if (_timing.now) return _timing.now();
  return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

QStringList PluginFolderWatcher::folder_names() const {
  return QDir(PLUGINS_DIR()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The signal does not say which entry changed, so the listing is compared with the known and
// pending names. A known folder that is gone is forgotten, which makes copying it back count as
// new.
void PluginFolderWatcher::_on_plugins_dir_changed(const QString&) {
  // With the whole directory missing, the empty listing would erase every known name, and all
  // packages would look new if it came back.
  if (!QFileInfo(PLUGINS_DIR()).isDir()) return;
  const QStringList names = folder_names();
  for (const QString& name : names) {
    if (_known_plugin_dirs.contains(name) || _plug_drop_pending.count(name)) continue;
    qInfo().noquote() << QStringLiteral("[PLUGDROP] new folder detected: %1").arg(name);
    _plug_drop_pending[name] = Pending{std::nullopt, 0, now()};
  }
  const QSet<QString> present(names.begin(), names.end());
  for (auto it = _known_plugin_dirs.begin(); it != _known_plugin_dirs.end();) {
    if (!present.contains(*it)) {
      it = _known_plugin_dirs.erase(it);
    } else {
      ++it;
    }
  }
  // Calling start() on a running timer restarts its interval, so a burst of change signals during
  // a long copy would keep postponing the tick.
  if (!_plug_drop_pending.empty() && !_plug_drop_timer.isActive()) _plug_drop_timer.start();
}

void PluginFolderWatcher::_plug_drop_tick() {
  for (auto it = _plug_drop_pending.begin(); it != _plug_drop_pending.end();) {
    const QString name = it->first;
    Pending& p = it->second;
    const QString folder = QDir(PLUGINS_DIR()).filePath(name);
    if (!QFileInfo(folder).isDir()) {
      it = _plug_drop_pending.erase(it);
      continue;
    }
    // Measured from detection, not from the last change: by default a copy still changing after 60
    // seconds is dropped. The name does not become known, so a later directory change begins a new
    // wait.
    if (now() - p.started > _timing.give_up_s) {
      qWarning().noquote() << QStringLiteral("[PLUGDROP] %1 never stabilized — ignoring (loads on next restart)").arg(name);
      it = _plug_drop_pending.erase(it);
      continue;
    }
    // Moves on while the entry is surely there; _plug_drop_seen may erase it once the walk
    // answers.
    ++it;
    // One walk per folder at a time: a walk can outlast the poll interval, and overlapping ones
    // would count as separate agreeing looks.
    if (p.looking) continue;
    p.looking = true;
    ++_plug_drop_looks;
    run_off_gui<PackageFolderScan>(
        this, [folder] { return _scan_package_folder(folder); },
        [this, name](PackageFolderScan scan) {
          --_plug_drop_looks;
          PlugDirStat stat;
          stat.files = scan.files;
          stat.bytes = scan.bytes;
          stat.latest_ms = scan.latest_ms;
          _plug_drop_seen(name, stat, scan.refusal.value_or(QString()));
        });
  }
  if (_plug_drop_pending.empty()) _plug_drop_timer.stop();
}

// Counts agreeing walks. The first stores its figures with stable 0, an equal second makes 1, an
// equal third makes 2 and the manifest is tried. Any difference in file count, bytes or latest
// time starts again from 0.
void PluginFolderWatcher::_plug_drop_seen(const QString& name, const PlugDirStat& stat, const QString& refusal) {
  const auto it = _plug_drop_pending.find(name);
  if (it == _plug_drop_pending.end()) return;  // gone or given up meanwhile
  Pending& p = it->second;
  p.looking = false;
  if (!refusal.isEmpty()) {
    // Told once: the folder stays unloaded until it is taken out and copied in again.
    qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: %2").arg(name, refusal);
    _known_plugin_dirs.insert(name);
    _plug_drop_pending.erase(it);
  } else if (!p.stat || *p.stat != stat) {
    p.stat = stat;
    p.stable = 0;
    return;
  } else if (++p.stable < 2) {
    return;
  } else {
    const QString folder = QDir(PLUGINS_DIR()).filePath(name);
    const auto [manifest, reason] = _read_plugin_manifest(folder);
    if (!manifest) {
      // An unreadable manifest may still be on its way, so counts 2 and 3 keep waiting and only 4,
      // the fifth equal walk, gives up.
      if (p.stable >= 4) {
        qInfo().noquote() << QStringLiteral("[PLUGDROP] %1 is not a plugin package: %2").arg(name, reason);
        _plug_drop_pending.erase(it);
      }
      return;
    }
    // Ends the life of p and it; neither may be used below.
    _plug_drop_pending.erase(it);
    // Loading may take a while (the trust gate may ask the web service): the map is settled first.
    _known_plugin_dirs.insert(name);
    // Every file is read and hashed off the window's thread; the gate and the loader take those
    // bytes.
    ++_plug_drop_looks;
    run_off_gui<PackageSnapshotPtr>(
        this, [folder] { return _read_package_snapshot(folder); },
        [this, name, folder](PackageSnapshotPtr snap) {
          --_plug_drop_looks;
          if (!snap) return;
          // Parsed again from the snapshot, since the folder may have changed after the first
          // read.
          const auto [checked, why] = _read_plugin_manifest(*snap);
          if (!checked) {
            qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: %2").arg(name, why);
            return;
          }
          run_contained([&] { _hot_load_plugin(folder, *checked, true, snap); }, QStringLiteral("plugin load"));
        });
  }
  if (_plug_drop_pending.empty()) _plug_drop_timer.stop();
}

void PluginFolderWatcher::rebuild_installed() {
  if (!_hooks.rebuild_installed) return;
  try {
    _hooks.rebuild_installed();
  } catch (...) {
  }
}

// Reports the refused packages and redraws the list before loading the trusted ones. Those pass no
// snapshot, so _hot_load_plugin has the package read afresh.
void PluginFolderWatcher::_ask_maker_service(std::vector<std::pair<QString, QString>> asking, bool offer_widgets) {
  if (asking.empty()) return;
  const QStringList digests = _asking_digests(asking);
  ++_maker_questions;
  run_off_gui<OnlineVerdict>(
      this, [digests] { return _verify_plugins_online(digests); },
      [this, asking, offer_widgets](OnlineVerdict verdict) {
        --_maker_questions;
        const QSet<QString> trusted = _gate_answer(asking, verdict);
        for (const auto& [folder, digest] : asking) {
          if (trusted.contains(folder)) continue;
          qInfo().noquote() << QStringLiteral("[PLUGDROP] user skipped unverified package %1").arg(QFileInfo(folder).fileName());
        }
        rebuild_installed();
        for (const auto& [folder, digest] : asking) {
          if (!trusted.contains(folder)) continue;
          const auto manifest = _read_plugin_manifest(folder).first;
          if (manifest) run_contained([&] { _hot_load_plugin(folder, *manifest, offer_widgets); }, QStringLiteral("plugin load"));
        }
      });
}

// Cheap refusals come first, then the gate, then the permissions, and only then the package's
// code. False can also mean that the maker service is being asked and the load may still follow.
bool PluginFolderWatcher::_hot_load_plugin(const QString& package_dir, const Json& given_manifest, bool offer_widgets,
                                           PackageSnapshotPtr read) {
  // Without cleanPath a trailing slash, as in "plugins/clock/", would give an empty name, and the
  // disabled list and the guard go by this name.
  const QString name = QFileInfo(QDir::cleanPath(package_dir)).fileName();
  const QString id = json_string(given_manifest, "id");
  if (PluginRegistry::instance().get_macro_plugin(QStringLiteral("plugin:") + id)) {
    qInfo().noquote() << QStringLiteral("[PLUGDROP] plugin id '%1' already loaded — restart to replace").arg(id);
    return false;
  }
  if (_plugins_disabled_files(_settings).contains(name)) return false;
  GateRun gate = _gate_single_package_without_asking(package_dir, std::move(read));
  if (!gate.asking.empty()) {
    qInfo().noquote() << QStringLiteral("[PLUGDROP] %1 waits for the maker service's answer").arg(name);
    _ask_maker_service(std::move(gate.asking), offer_widgets);
    return false;
  }
  if (gate.skip.contains(package_dir)) {
    qInfo().noquote() << QStringLiteral("[PLUGDROP] user skipped unverified package %1").arg(name);
    // The package now waits for review: the installed list shows it.
    rebuild_installed();
    return false;
  }
  // From here on the package is the one the gate read: its manifest and code are those bytes.
  const PackageSnapshotPtr snap = _kept_package_snapshot(package_dir);
  const std::optional<Json> checked = snap ? _read_plugin_manifest(*snap).first : std::nullopt;
  // The already-loaded check used the caller's id; a different id in the gated bytes would have
  // slipped past it.
  if (!checked || json_string(*checked, "id") != id) {
    qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: it changed while it was checked").arg(name);
    return false;
  }
  const Json& manifest = *checked;
  if (const QString conflict = _plugin_id_conflict(id, package_dir); !conflict.isEmpty()) {
    qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: %2").arg(name, conflict);
    return false;
  }
  try {
    const Json* perms = json_member(manifest, "permissions");
    plugin_guard().set_declared(name, perms ? *perms : Json());
  } catch (const std::exception& e) {
    // Without its ceiling the package would run with more than it declared.
    qWarning().noquote() << QStringLiteral("Plugin package '%1' rejected: declaring its permissions failed: %2")
                                .arg(name, QString::fromUtf8(e.what()));
    return false;
  }
  const QString entry = QDir(package_dir).filePath(json_string(manifest, "entry"));
  QSettings* settings = _settings;
  std::unique_ptr<QSettings> own;
  if (!settings) {
    own = std::make_unique<QSettings>();
    settings = own.get();
  }
  const std::vector<PythonPluginPtr> plugins = _load_plugin_module(entry, *settings, id, snap.get());
  if (plugins.empty()) {
    qWarning().noquote() << QStringLiteral("[PLUGDROP] %1: entry loaded but no OstrelPlugin subclass found").arg(name);
    return false;
  }
  bool any = false;
  for (const PythonPluginPtr& plugin : plugins) {
    try {
      // The call stands left of ||; the other way round, the first success would keep the
      // remaining plugins from being attached.
      any = _attach_plugin(plugin, manifest, package_dir, entry) || any;
    } catch (const std::exception& e) {
      qWarning().noquote() << QStringLiteral("[PLUGDROP] register failed for %1\n%2").arg(id, QString::fromUtf8(e.what()));
    }
  }
  qInfo().noquote() << QStringLiteral("[PLUGDROP] hot-loaded plugin '%1' v%2").arg(id, json_text(manifest, "version"));
  rebuild_installed();
  const Json* widgets = json_member(manifest, "widgets");
  // Asked once per package, with its first plugin standing for the rest.
  if (offer_widgets && widgets && widgets->is_array() && !widgets->empty()) _prompt_plugin_drop(plugins.front(), manifest);
  emit plugin_hot_loaded(package_dir);
  return any;
}

// A true answer from the page ends it here. Otherwise the widgets go in at once: a widget "cpu"
// loses its "wskip_cpu" setting, and the sync runs only while a reader is active.
void PluginFolderWatcher::_prompt_plugin_drop(const PythonPluginPtr& plugin, const Json& manifest) {
  if (_hooks.install_prompt) {
    try {
      if (_hooks.install_prompt(plugin, manifest)) return;
    } catch (...) {
      // A page that went away while asking counts as no page.
    }
  }
  if (const Json* widgets = json_member(manifest, "widgets"); widgets && widgets->is_array()) {
    for (const Json& w : *widgets) {
      const QString wid = json_string(w, "id");
      if (!wid.isEmpty() && _settings) _settings->remove(QStringLiteral("wskip_") + wid);
    }
  }
  if (_hooks.sync_plugin_widgets && _hooks.reader_active && _hooks.reader_active()) _hooks.sync_plugin_widgets(plugin);
}

}  // namespace ostrel
