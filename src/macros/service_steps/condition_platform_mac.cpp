/*
 * Lists process names through libproc, in one call for the count and a second for the ids; the
 * window and audio questions have fixed answers here.
 */
#include "macros/service_steps/condition_platform.h"

#include <libproc.h>
#include <sys/proc_info.h>

namespace ostrel::condition_platform {

std::vector<QString> process_names() {
  std::vector<QString> names;
  const int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return names;
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(count) + 64);
  const int got = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  // The second call's own count bounds the loop, so spare slots are not read and a failure gives
  // an empty list.
  for (int i = 0; i < got; ++i) {
    char name[2 * MAXCOMLEN + 1] = {0};
    if (proc_name(pids[static_cast<size_t>(i)], name, sizeof name) <= 0) continue;
    names.push_back(QString::fromUtf8(name));
  }
  return names;
}

std::optional<QString> foreground_window_title() { return std::nullopt; }
bool master_muted() { return false; }
bool mic_muted() { return false; }
bool audio_playing() { return false; }

}  // namespace ostrel::condition_platform
