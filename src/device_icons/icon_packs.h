#pragma once
// Icon packs: a small manifest the maker publishes lists ZIP archives of icons; a pack's PNG
// files are flattened into the program's icons folder and the settings remember which pack
// brought which files (and what it wrote into them), so it can be removed again. A pack never
// replaces or removes a file it did not write: its icon takes a name of its own instead.
#include "device_icons/icon_pack_manifest.h"
#include "ui/frameless_dialog.h"
#include "ui/slice_builder.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>
#include <QVector>

class QLabel;
class QSettings;
class QVBoxLayout;

namespace ostrel {

// The manifest's address (a setting, with the maker's address as its default).
QString _icon_packs_manifest_url(QSettings* settings);

// Largest pack archive taken: it is held whole in memory.
inline constexpr qint64 kMaxIconPackBytes = 32 * 1024 * 1024;

class _IconPackFetchWorker : public QThread {
  Q_OBJECT
 public:
  explicit _IconPackFetchWorker(const QString& url, QObject* parent = nullptr);
 signals:
  void finished(const ostrel::IconPacks& packs);
  void error(const QString& text);

 protected:
  void run() override;

 private:
  QString _url;
};

class _IconPackDownloadWorker : public QThread {
  Q_OBJECT
 public:
  _IconPackDownloadWorker(const QString& url, const QString& dest_dir, QObject* parent = nullptr,
                          const QString& prefix = QString());
  // The files an earlier install of this pack wrote (file name -> {"sha256": the digest of
  // their bytes, "member": the archive member's name}): only these may be replaced, and only
  // while they hold what the pack wrote; any other taken name gives the pack's icon a name of
  // its own.
  void set_own_files(const QVariantMap& own);
  // After `finished`: what each file written holds (in the form above), and the icons renamed
  // ("a.png → a_2.png").
  QVariantMap digests() const { return _digests; }
  QStringList renamed() const { return _renamed; }
 signals:
  void progress(int percent);
  void finished(int count, const QStringList& filenames);
  void error(const QString& text);

 protected:
  void run() override;

 private:
  QString _url, _dest, _prefix;
  QVariantMap _own, _digests;
  QStringList _renamed;
};

class _PacksPopup : public FramelessDialog {
  Q_OBJECT
 public:
  _PacksPopup(QSettings* settings, QWidget* parent = nullptr);
  ~_PacksPopup() override;

  void _build();
  void _load();
  void _on_loaded(const IconPacks& packs);
  QWidget* _card(const IconPack& pack, bool installed);
  void _download(const IconPack& pack);
  void _on_dl(const IconPack& pack, int count, const QStringList& filenames);
  void _on_dl(const IconPack& pack, int count, const QStringList& filenames, const QVariantMap& digests,
              const QStringList& renamed);
  void _uninstall(const IconPack& pack);

  QSettings* _settings = nullptr;
  QVBoxLayout* _list = nullptr;
  QLabel* _status = nullptr;
  QList<QWidget*> _cards;
  // The cards of a list, a slice at a time (a manifest may list many packs).
  SliceBuilder _card_slices;
  bool building() const { return _card_slices.running(); }
  QList<QThread*> _workers;
  QString _note_after_load;
  // Only the latest reload is shown: an earlier one that answers late holds an older list.
  int _load_serial = 0;
};

}  // namespace ostrel
