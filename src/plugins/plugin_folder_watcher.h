#pragma once
// Hot load: a watcher on the plugins folder notices a package folder the user copies in,
// waits until the copy has stopped changing, and loads it through the trust gate and the
// loader. The Plugins page uses the same hot load to trust or re-enable a package.
// GUI thread; lives as long as the main window.
#include "core/json_fwd.h"
#include "plugins/package_digest.h"
#include "plugins/python_plugin.h"

#include <QFileSystemWatcher>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QSettings;

namespace ostrel {

// (number of files, total bytes, latest modification in ms) over a folder at any depth, as
// far as the walk went.
struct PlugDirStat {
  qint64 files = 0;
  qint64 bytes = 0;
  qint64 latest_ms = 0;
  bool operator==(const PlugDirStat& o) const { return files == o.files && bytes == o.bytes && latest_ms == o.latest_ms; }
  bool operator!=(const PlugDirStat& o) const { return !(*this == o); }
};

class PluginFolderWatcher : public QObject {
  Q_OBJECT
 public:
  // What the Plugins page and the widget bundle sync add when they exist; each may be empty.
  struct Hooks {
    // Redraw the list of installed plugins.
    std::function<void()> rebuild_installed;
    // Ask inline whether to put a new package's widgets on the deck; false when the page is
    // not there (then the widgets are installed at once).
    std::function<bool(const PythonPluginPtr&, const Json& manifest)> install_prompt;
    // The forced widget bundle sync of one plugin, while a reader is active.
    std::function<void(const PythonPluginPtr&)> sync_plugin_widgets;
    std::function<bool()> reader_active;
  };
  struct Timing {
    int poll_ms = 1000;
    double give_up_s = 60.0;
    std::function<double()> now;  // wall-clock seconds; empty: the system clock
  };

  explicit PluginFolderWatcher(QSettings* settings, QObject* parent = nullptr);
  PluginFolderWatcher(QSettings* settings, Timing timing, QObject* parent = nullptr);

  void set_hooks(Hooks hooks) { _hooks = std::move(hooks); }
  const Hooks& hooks() const { return _hooks; }

  void _on_plugins_dir_changed(const QString& path);
  // Each tick walks every waiting folder off the window's thread (a folder copied in by hand
  // may hold anything); the walk's answer comes back to _plug_drop_seen.
  void _plug_drop_tick();
  // Walks and reads of waiting folders not yet answered (tests).
  int plug_drop_looks() const { return _plug_drop_looks; }
  // Loads one package now (the Plugins page calls it with a manifest it validated). True
  // when at least one plugin of it was registered. A package only the maker service can vouch
  // for is not loaded now: the service is asked off the window's thread, and the package loads
  // when it vouches for it. `offer_widgets`: a package new to the user is offered for the deck.
  // `read`: the package as already read off the window's thread (else it is read now).
  bool _hot_load_plugin(const QString& package_dir, const Json& manifest, bool offer_widgets = true,
                        PackageSnapshotPtr read = nullptr);
  // Asks the maker service, off the window's thread, about packages a gate left waiting (folder,
  // digest); those it vouches for load, the rest wait among the pending packages.
  void _ask_maker_service(std::vector<std::pair<QString, QString>> asking, bool offer_widgets);
  // Questions to the maker service not yet answered (tests).
  int maker_questions() const { return _maker_questions; }
  void _prompt_plugin_drop(const PythonPluginPtr& plugin, const Json& manifest);

  QSet<QString> _known_plugin_dirs;
  struct Pending {
    std::optional<PlugDirStat> stat;
    int stable = 0;
    double started = 0;
    bool looking = false;  // a walk of it is out
  };
  std::map<QString, Pending> _plug_drop_pending;
  QFileSystemWatcher _plug_watcher;
  QTimer _plug_drop_timer;

 signals:
  // A package was hot-loaded (its folder).
  void plugin_hot_loaded(const QString& package_dir);

 private:
  double now() const;
  QStringList folder_names() const;

  void rebuild_installed();
  void _plug_drop_seen(const QString& name, const PlugDirStat& stat, const QString& refusal);

  QSettings* _settings;
  Timing _timing;
  Hooks _hooks;
  int _maker_questions = 0;
  int _plug_drop_looks = 0;
};

}  // namespace ostrel
