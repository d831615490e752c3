#pragma once
// The archive caps applied to an open libzip archive. Header only: the areas that open
// archives link libzip themselves.
#include "core/archive_caps.h"

#include <zip.h>

namespace ostrel {

// Why `archive` is refused (its member count, its members' names, or the sizes they declare), worded with
// `what`; nothing when it is within the caps.
inline std::optional<QString> _zip_caps_refusal(zip_t* archive, const QString& what) {
  const zip_int64_t members = zip_get_num_entries(archive, 0);
  return _archive_caps_refusal(
      members,
      [archive](qint64 i) {
        const char* raw = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        return raw ? QByteArray(raw) : QByteArray();
      },
      [archive](qint64 i) -> quint64 {
        zip_stat_t st;
        zip_stat_init(&st);
        const bool known = zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
        return known ? st.size : 0;
      },
      what);
}

}  // namespace ostrel
