#pragma once
// The Plugins page's decisions, without widgets: which packages the Installed view lists
// (loaded, quarantined and kept, dormant, downloading, held back for review, old-format),
// enabling and disabling them live, Trust & Load and removal of a held-back package, removal
// of a plugin, the catalog's answer (updates and remote quarantine), updates, the widget
// install answer and the macro page install. Whatever shows them is reached through
// InstalledPluginsView. GUI thread only; the update workers answer through queued signals.
#include "core/json_fwd.h"
#include "core/plugin_registry.h"
#include "plugins/marketplace_catalog.h"
#include "plugins/package_installer.h"
#include "plugins/trust_gate.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QSettings;
class QWidget;

namespace ostrel {

class CDCReader;

// What the page reaches of the window and the mixer page; each may be empty (the action
// then does what it does without a window).
struct PluginsPageHooks {
  // Loads a package now through the trust gate and the loader; true when it registered.
  std::function<bool(const QString& package_dir, const Json& manifest)> hot_load;
  // The active device reader, or null.
  std::function<std::shared_ptr<CDCReader>()> reader;
  // The forced widget sync of one plugin, and the manual send (false without a link).
  std::function<void(const PluginPtr& plugin)> sync_plugin_widgets;
  std::function<bool(const PluginPtr& plugin)> send_plugin_widgets_now;
  // The mixer page's plugin-update toast for `count` updates (0 clears it).
  std::function<void(int count)> update_toast;
  // Redraws the six macro tiles of a page from the macro store; false without a mixer page.
  std::function<bool(int page)> refresh_macro_page;
  // The modal maker-account sign-in; true when it was accepted. Empty: the sign-in dialog.
  std::function<bool(QWidget* parent)> sign_in;
};

// What the decisions need of the page that shows them.
class InstalledPluginsView {
 public:
  virtual ~InstalledPluginsView() = default;
  // The list changed: the Installed view draws it again.
  virtual void _s5_rebuild_installed_plugins() = 0;
  virtual void _s5_plug_notify(const QString& text) = 0;
  // The modal maker-account sign-in; true when it was accepted.
  virtual bool sign_in() = 0;
  // A plugin left the disk: the Discover view's tiles and carousel are built again.
  virtual void plugins_folder_changed() = 0;
};

// Every probe of a plugin may fail; a failure answers `def`.
template <class T, class F>
T probe(F f, T def) {
  try {
    return f();
  } catch (...) {
    return def;
  }
}
// The plugin's widget ids from its bundles; `failed` is set when the plugin failed to say.
QStringList _plugin_bundle_ids(const PluginPtr& plugin, bool* failed = nullptr);
// The widget ids a manifest declares.
QStringList _manifest_widget_ids(const Json& manifest);

class InstalledPlugins : public QObject {
  Q_OBJECT

 public:
  // What a card shows of one plugin: read from a loaded plugin (every probe contained), or
  // kept from one that quarantine unloaded.
  struct CardFacts {
    QString id, name, version, author, description, icon, icon_color, folder;
    bool macros = false, slider = false, widget = false;
    bool has_settings = false, has_macro_page = false;
    QString package_dir;
  };
  struct QuarantineEntry {
    QString reason;
    std::optional<QString> safe;
    bool operator==(const QuarantineEntry& o) const { return reason == o.reason && safe == o.safe; }
  };
  // The Installed view's list, in the order it shows it.
  struct Listing {
    struct Card {
      CardFacts facts;
      PluginPtr plugin;  // null for a card quarantine keeps
      bool verified = false;
      bool enabled = false;
      std::optional<QuarantineEntry> quarantine;
    };
    int active = 0;            // loaded plugins
    QStringList installing;    // downloads in progress
    std::vector<Card> cards;   // loaded by name, then the ones quarantine keeps
    QStringList dormant;       // disabled packages on disk, by name
    QStringList legacy;        // old-format plugins, by name
    bool empty() const { return cards.empty() && dormant.isEmpty() && installing.isEmpty(); }
  };
  // Durations (tests shorten them).
  struct Timings {
    int installing_ms = 12000;
  };

  InstalledPlugins(std::function<QSettings*()> settings, PluginsPageHooks hooks, QObject* parent = nullptr);

  void set_view(InstalledPluginsView* view) { _view = view; }
  const PluginsPageHooks& hooks() const { return _hooks; }
  Timings& timings() { return _timings; }

  static CardFacts _card_facts(const PluginPtr& plugin, const QString& folder);
  // The plugin's package folder name (its disable key), or its id.
  static QString folder_of(const PluginPtr& plugin);
  PluginPtr _find_plugin_by_folder(const QString& folder) const;

  // The list as it is now; a download whose plugin has loaded is no longer in progress.
  Listing listing();

  // --- Downloads -----------------------------------------------------------------------------
  void _s5_note_installing(const QString& name, bool on);
  void _s5_installing_timeout(const QString& name);

  // --- Held back for review ------------------------------------------------------------------
  // Approves an unsigned package once the account is signed in (asking to sign in first).
  void _s5_trust_and_load(const QString& digest, const PendingPackage& info);
  void _s5_remove_pending(const QString& digest, const PendingPackage& info);

  // --- Installed plugins ---------------------------------------------------------------------
  void _send_widget_hide(const QStringList& widget_ids, bool hide);
  void _on_s5_toggle_plugin(const QString& folder, bool enabled);
  void _quarantine_disable(const QString& name);
  void _on_s5_remove_plugin(const QString& id_or_folder);
  void _s5_install_macro_page(const QString& package_dir, const PluginPtr& plugin);
  // The widget install question answered: remembered per widget, and synced when installed.
  void install_answer(const PluginPtr& plugin, const Json& manifest, bool install);

  // --- The catalog ---------------------------------------------------------------------------
  // The catalog's answer against the installed versions (lower-case name -> version): the
  // updates it offers, in catalog order; a changed quarantine disables what it flags and
  // redraws the list.
  std::vector<std::pair<QString, CatalogEntry>> catalog_answer(const CatalogList& entries,
                                                                 const std::map<QString, QString>& installed);
  // The catalog's updates still offered for these installed versions.
  std::vector<std::pair<QString, CatalogEntry>> offered_updates(const std::map<QString, QString>& installed) const;
  // Installs a catalog update, signing in first when needed (whether the account is signed in
  // comes from the keyring, which the window does not wait for). `started` runs once the
  // download began (not when the sign-in was declined); `done` or `failed` follows. GUI thread.
  void start_update(const CatalogEntry& entry, std::function<void()> started, std::function<void()> done,
                    std::function<void(const QString&)> failed);

  const std::map<QString, QuarantineEntry>& quarantine() const { return _quarantine; }
  int catalog_answers() const { return _catalog_answers; }

 private:
  void rebuild();
  void notify(const QString& text);
  void _trust_and_load_as(const QString& digest, const PendingPackage& info, const QString& user);
  void _start_update_worker(const CatalogEntry& entry, std::function<void()> done,
                            std::function<void(const QString&)> failed);

  std::function<QSettings*()> _settings;
  PluginsPageHooks _hooks;
  InstalledPluginsView* _view = nullptr;
  Timings _timings;
  std::map<QString, QuarantineEntry> _quarantine;
  // Plugins quarantine unloaded in this run: their cards stay, dimmed, from these facts
  // (keyed by lower-case display name).
  std::map<QString, CardFacts> _quarantined_cards;
  std::set<QString> _installing;
  std::map<QString, int> _installing_serial;
  // The last catalog answer's updates (lower-case name -> entry), offered again after every
  // rebuild, and the names updated on disk in this run (no longer offered).
  std::map<QString, CatalogEntry> _catalog_updates;
  std::set<QString> _updated_names;
  int _catalog_answers = 0;
};

}  // namespace ostrel
