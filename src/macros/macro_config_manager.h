#pragma once
// The macro library: one JSON file per macro in the macros folder, named after the macro's id.
// GUI thread only; runner threads receive steps already loaded.
#include "core/json_fwd.h"

#include <QString>
#include <cstddef>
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

// The most macro files the library is read for, the first by file name: each press looks its
// macro up through the listing, and the library lists every one.
inline constexpr std::size_t kMaxMacroFiles = 10000;

class MacroConfigManager {
 public:
  // An empty folder means MACROS_DIR. The folder is created when missing.
  explicit MacroConfigManager(const QString& macros_dir = QString());

  std::vector<MacroListEntry> list_macros() const;
  std::optional<MacroRecord> load_macro(const QString& macro_id) const;
  // Fills id, created and modified into `record` itself and returns the id. Throws when the
  // file cannot be written, and (FileWriteError, told like a failed write) when the library
  // would not read it back: a new macro once the folder holds kMaxMacroFiles, a macro whose
  // text expands beyond what a load reads.
  QString save_macro(MacroRecord& record) const;
  // Why `count` new macros cannot be added (the user's words, with what to remove), or empty
  // when they fit. A caller adding several checks them all before saving any.
  QString refusal_for_new(std::size_t count) const;
  void delete_macro(const QString& macro_id) const;

  QString _dir;
};

// Keeps only A-Z, a-z, 0-9, "_" and "-".
QString _sanitize_macro_id(const QString& id);
// Local date and time as YYYY-MM-DDTHH:MM:SS, with ".ffffff" when the microseconds are not 0.
QString _macro_timestamp_now();
// Eight lower-case hexadecimal digits from a random UUID.
QString _new_macro_id();

}  // namespace ostrel
