#pragma once
// The macro library: one JSON file per macro in the macros folder, named after the macro's id,
// found through the folder's index (macro_index.h). Its operations may be used from any
// thread; runner threads receive steps already loaded.
#include "core/json_fwd.h"

#include <QString>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

// A macro is kept as the JSON object read from its file, so fields this program does not
// know survive a load and a save.
using MacroRecord = Json;

struct MacroListEntry {
  QString id;
  QString name;
  QString path;
};

// The most macro files the library is read for, the first by file name.
inline constexpr std::size_t kMaxMacroFiles = 10000;
// The largest macro file a press reads on the window's thread: one parsed within a millisecond
// or two. A larger one (a long recording) is read off the window's thread.
inline constexpr qint64 kPressReadBytes = 32 * 1024;

class MacroIndex;

class MacroConfigManager {
 public:
  // An empty folder means MACROS_DIR. The folder is created when missing.
  explicit MacroConfigManager(const QString& macros_dir = QString());

  // Every macro, in file-name order (each file looked at, the changed ones read again).
  std::vector<MacroListEntry> list_macros() const;
  // The macro file whose id is `macro_id` (the first in file-name order), read as it is now.
  std::optional<MacroRecord> load_macro(const QString& macro_id) const;
  // The macro a named run asks for: the first file whose id is `name` exactly or whose name is
  // `name` in any letter case, surrounding blanks aside.
  std::optional<MacroRecord> load_named_macro(const QString& name) const;
  // Fills id, created and modified into `record` itself and returns the id. Throws when the
  // file cannot be written, and (FileWriteError, told like a failed write) when the library
  // would not read it back: a new macro once the folder holds kMaxMacroFiles, a macro whose
  // text expands beyond what a load reads.
  QString save_macro(MacroRecord& record) const;
  // Why `count` new macros cannot be added (the user's words, with what to remove), or empty
  // when they fit. A caller adding several checks them all before saving any.
  QString refusal_for_new(std::size_t count) const;
  void delete_macro(const QString& macro_id) const;

  // For a press on the window's thread, within the press's goal: true, with the macro in
  // `record` (or nothing when there is none), when the index can tell where it is without
  // reading the folder and its file is at most kPressReadBytes; false when only a read off the
  // window's thread can tell (load_macro or load_named_macro there).
  bool load_macro_quick(const QString& macro_id, std::optional<MacroRecord>* record) const;
  bool load_named_macro_quick(const QString& name, std::optional<MacroRecord>* record) const;

  // The folder's index, shared with every manager of the folder.
  const std::shared_ptr<MacroIndex>& index() const { return _index; }

  QString _dir;

 private:
  std::shared_ptr<MacroIndex> _index;
};

// Keeps only A-Z, a-z, 0-9, "_" and "-".
QString _sanitize_macro_id(const QString& id);
// Local date and time as YYYY-MM-DDTHH:MM:SS, with ".ffffff" when the microseconds are not 0.
QString _macro_timestamp_now();
// Eight lower-case hexadecimal digits from a random UUID.
QString _new_macro_id();

}  // namespace ostrel
