#pragma once
// Putting one marketplace entry into the plugins folder on a worker thread: a copy of a
// first-party package, or a downloaded archive unpacked member by member, validated and moved
// into place. A downloaded package is trusted nowhere here: it loads only once it passes the
// trust gate. Runs no package code.
#include "core/archive_caps.h"
#include "plugins/market_workers.h"
#include "plugins/marketplace_catalog.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ostrel {

inline constexpr qint64 _PLUGIN_ZIP_MAX = 8388608;
// Staging folders in the configuration folder: an install unpacks or copies into
// ".dl_<random>"; an update moves the installed package aside, under its own folder name, into
// ".dl_aside_<random>" until the new one is in place. Start-up clears what a crash left
// (install_leftovers.h).
inline constexpr char kPluginStagingPrefix[] = ".dl_";
inline constexpr char kPluginAsidePrefix[] = ".dl_aside_";
// What an archive may unpack to: a small archive must not fill the disk.
inline constexpr qint64 _PLUGIN_UNPACKED_MAX = kArchiveUnpackedMax;
inline constexpr int _PLUGIN_MEMBERS_MAX = kArchiveMembersMax;

struct ExtractResult {
  std::optional<QString> package;  // the folder holding plugin.json
  std::optional<QString> staging;  // made in the destination root; the caller removes it
  std::optional<QString> reason;   // why it failed
};

// Unpacks an archive into a fresh ".dl_<random>" folder of `dest_root`. Every member becomes
// a regular file (never a link) inside that folder; the unpacked size and the member count
// are capped.
ExtractResult _extract_plugin_zip(const QByteArray& content, const QString& dest_root);

class _PluginInstallWorker : public MarketWorker {
  Q_OBJECT
 public:
  explicit _PluginInstallWorker(CatalogEntry entry, QObject* parent = nullptr);
  ~_PluginInstallWorker() override;

 signals:
  void finished(const QString& package_dir);
  void error(const QString& text);

 protected:
  void run() override;

 private:
  QString install();  // the destination, or throws InstallFailure

  CatalogEntry _entry;
};

}  // namespace ostrel
