#pragma once
// What the macro library holds, by file: each macro file's id and name, with the size and
// time it had when it was read. A deck press finds its macro here by id in constant time,
// without listing the folder or reading any other file.
//
// Kept current three ways: what this program writes or removes goes in at once (every manager
// of the folder shares its one index); a look at the folder's own time tells whether anything
// else made, removed or renamed a file since (then a press reads the folder again off the
// window's thread); and every full refresh looks at each file's size and time, and reads again
// only the files that changed. The file a press runs is always read as it is now: a macro
// changed behind the program's back runs its current content.
//
// Thread-safe.
#include "core/json_fwd.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace ostrel {

class MacroIndex {
 public:
  struct Entry {
    QString file;     // the file's name in the folder
    QString id;       // its `id`, or the file name when it has none
    QString name;     // its `name`, "" when it has none
    bool has_name = false;
    // The file as it was read: a change of its content or of its mode (one that can no longer
    // be opened is read again, and held) shows in one of these.
    qint64 size = 0;
    qint64 modified_ms = 0;
    qint64 changed_ms = 0;
  };
  // What a look without reading gives: `current` false when the index cannot tell (never read,
  // or the folder changed since); otherwise `path` is the macro's file, "" when there is none.
  struct Found {
    bool current = false;
    QString path;
    QString id;
  };

  // The one index of the folder `dir`, shared by every manager of that folder in the process.
  static std::shared_ptr<MacroIndex> of(const QString& dir);

  const QString& dir() const { return _dir; }

  // Looks at every file's size and time (the first kMaxMacroFiles by name, as the listing
  // does) and reads the id and name of those new or changed since. One refresh at a time; one
  // whose thread's work is cancelled (quit) stops and leaves the index as it was.
  void refresh();
  // Built, and the folder unchanged since it was read (one look at the folder's time).
  bool current() const;
  // refresh() unless the index is current.
  void refresh_if_changed();
  // The files that hold a macro, in file-name order, as the last refresh found them.
  std::vector<Entry> entries() const;

  // Without reading any file (one look at the folder's time): the first file in name order
  // whose id is `id`. `as_read`: from what the last refresh read, current or not (its
  // `current` then only says whether the index was ever built).
  Found find(const QString& id, bool as_read = false) const;
  // The same for a named run: the first file whose id is `name` exactly, or whose name
  // (trimmed, in any letter case) is `name` trimmed.
  Found find_named(const QString& name, bool as_read = false) const;

  // This program wrote `file` holding `record`, or removed it: the index follows at once, and
  // stays current when it was current just before (`was_current`, looked at before the change).
  void wrote(const QString& file, const Json& record, bool was_current);
  void removed(const QString& file, bool was_current);

  explicit MacroIndex(QString dir);

 private:
  struct Data {
    std::vector<Entry> entries;
    QHash<QString, int> by_file;
    QHash<QString, int> by_id;    // first in file-name order
    QHash<QString, int> by_name;  // name trimmed and lower-cased; first in file-name order
  };
  static void rebuild_lookups(Data& d);
  std::optional<qint64> folder_time() const;  // nothing when there is no folder
  Found found(const Data& d, int at) const;
  bool current_locked(const std::optional<qint64>& now) const;

  const QString _dir;
  std::mutex _refreshing;  // one refresh at a time
  mutable std::mutex _m;
  Data _data;
  bool _built = false;
  std::optional<qint64> _stamp;  // the folder's time when it was read; nothing: read it again
  quint64 _edits = 0;       // writes and removals of this program, counted
};

// The macro's id as the library reads it: its `id`, or the file name when it has none.
QString _macro_file_id(const Json& record, const QString& file);

}  // namespace ostrel
